// Random sequences of rule commands against the emulated driver and engine. After every command
// the driver's per-rule filter lists and the engine's filters must agree: each filter the driver
// names exists and carries that rule's provider data, each rule filter of the engine is named by
// the driver, and the library's exception store names exactly the engine's exception filters.
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "emu/machine.h"
#include "entry/entry.h"
#include "fuzz_common.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "rules/rules.h"

namespace {

using namespace os;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t next() { return p_ == end_ ? 0 : *p_++; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

constexpr const char* kMacros[] = {"HOSTS = 10.0.0.1, 10.2.0.0/16", "PORTS = 25, 465:470, !80",
                                   "BOTH = HOSTS, 172.16.0.0/12", "EMPTY = %LocalNetwork"};
constexpr const char* kAddresses[] = {"", "10.0.0.0/8", "!10.0.0.0/8", "HOSTS", "BOTH", "%LocalNetwork", "0.0.0.0"};
constexpr const char* kPorts[] = {"", "80", "1024:65535", "!0:1023", "PORTS", "9:3"};
constexpr const char* kProtocols[] = {"ANY", "TCP", "UDP", "ICMP", "TCPUDP", "47"};
constexpr const char* kDirections[] = {"IN", "OUT", "ANY"};

template <std::size_t N>
const char* pick(const char* const (&table)[N], Bytes& in) {
  return table[in.next() % N];
}

std::string gssLine(Bytes& in, bool exception) {
  std::string line = std::string(exception ? "ACCESS," : "STREAM,") + pick(kProtocols, in) + "," + pick(kAddresses, in) +
                     "," + pick(kAddresses, in) + "," + pick(kPorts, in) + "," + pick(kPorts, in) + "," +
                     pick(kDirections, in) + ",1,0,0," + (exception ? "ACCEPT,0," : "DROP,0,1:1:x,CONTENT");
  return line;
}

QZ_CFW_TEREDO_RULE aclLike(Bytes& in) {
  QZ_CFW_TEREDO_RULE r{};
  const std::uint8_t b = in.next();
  r.family = b & 1 ? QZ_CFW_ACL_FAMILY_V6 : QZ_CFW_ACL_FAMILY_V4;
  r.protocol = b & 2 ? QZ_CFW_ACL_PROTO_TCPUDP : 6;
  r.direction = 1 + (b >> 2) % 3;
  r.localAddress.kind = r.remoteAddress.kind = QZ_CFW_ACL_ADDR_ANY;
  r.localPort.kind = r.remotePort.kind = QZ_CFW_ACL_PORT_ANY;
  r.driverFlag = (b >> 4) & 1;
  return r;
}

bool isFlowEstablished(const GUID& layer) {
  return layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 || layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
}

// The (set, index, kind) a rule filter of the engine belongs to; kind 0 context, 1 GSS.
bool ruleOf(const FWPM_FILTER0& f, std::uint16_t* ruleSet, std::uint16_t* index, int* kind) {
  if (!(f.action.type & FWP_ACTION_FLAG_CALLOUT) || f.providerData.data == nullptr) return false;
  if (f.subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_ACL && f.providerData.size == sizeof(QZ_CFW_FILTER_CONTEXT)) {
    std::memcpy(ruleSet, f.providerData.data, 2);
    std::memcpy(index, f.providerData.data + 2, 2);
    *kind = 0;
    return true;
  }
  if (f.subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_GSS && isFlowEstablished(f.layerKey) &&
      f.providerData.size == sizeof(QZ_CFW_GSS_REQUEST)) {
    std::uint32_t s = 0, i = 0;
    std::memcpy(&s, f.providerData.data, 4);
    std::memcpy(&i, f.providerData.data + 4, 4);
    *ruleSet = static_cast<std::uint16_t>(s);
    *index = static_cast<std::uint16_t>(i);
    *kind = 1;
    return true;
  }
  return false;
}

void checkConsistent(emu::Machine& m) {
  std::map<UINT64, std::tuple<std::uint16_t, std::uint16_t, int>> engineRules;
  std::set<UINT64> permits;
  for (const auto& f : m.bfe().filters()) {
    std::uint16_t s = 0, i = 0;
    int kind = 0;
    if (ruleOf(*f.record, &s, &i, &kind)) engineRules[f.record->filterId] = {s, i, kind};
    if (f.record->subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_GSS && isFlowEstablished(f.record->layerKey) &&
        f.record->action.type == FWP_ACTION_PERMIT)
      permits.insert(f.record->filterId);
  }
  std::size_t named = 0;
  for (const auto& rule : m.qzwfpRules().rules()) {
    const int kind = rule.type == QZ_CFW_RULE_TYPE_ACL || rule.type == QZ_CFW_RULE_TYPE_TEREDO ? 0 : 1;
    for (UINT64 id : rule.filterIds) {
      auto it = engineRules.find(id);
      qzfuzz::check(it != engineRules.end());
      qzfuzz::check(it->second == std::make_tuple(rule.ruleSet, rule.index, kind));
      ++named;
    }
  }
  qzfuzz::check(named == engineRules.size());
  std::set<UINT64> stored;
  for (const auto& [index, ids] : rules::g_GssExcptRuleFilterId) {
    qzfuzz::check(index >= 1 && index <= channel::g_GssExceptLimit);
    qzfuzz::check(rules::g_GssExcptRuleStr.count(index) == 1);
    stored.insert(ids.begin(), ids.end());
  }
  qzfuzz::check(stored == permits);
  qzfuzz::check(rules::g_GssExcptRuleStr.size() == rules::g_GssExcptRuleFilterId.size());
}

void run(Bytes& in) {
  const std::uint16_t ruleSet = in.next() % 3;
  const std::uint16_t index = in.next() % 12;
  switch (in.next() % 11) {
    case 0: qzCfwAddRuleSet(ruleSet, in.next() % 13); break;
    case 1: qzCfwAddRule(1, index, QZ_CFW_RULE_TYPE_MACRO_GSS, pick(kMacros, in), nullptr, 0); break;
    case 2:
    case 3: {
      const bool exception = in.next() & 1;
      const std::string line = gssLine(in, exception);
      qzCfwAddRule(ruleSet, index, QZ_CFW_RULE_TYPE_GSS, line.c_str(), nullptr, 0);
      break;
    }
    case 4: {
      QZ_CFW_TEREDO_RULE t = aclLike(in);
      if (in.next() & 1) {
        qzCfwAddRuleEx(ruleSet, index, QZ_CFW_ADD_RULE_EX_TEREDO, &t);
      } else {
        QZ_CFW_ACL_RULE a{};
        std::memcpy(&a, &t, offsetof(QZ_CFW_TEREDO_RULE, driverFlag));
        qzCfwAddRuleEx(ruleSet, index, QZ_CFW_ADD_RULE_EX_ACL, &a);
      }
      break;
    }
    case 5: qzCfwDelRule(ruleSet, index, static_cast<std::uint16_t>(std::vector<int>{0, 2, 4, 8, 12}[in.next() % 5])); break;
    case 6: qzCfwDelRuleRange(ruleSet, index, static_cast<std::uint16_t>(index + in.next() % 8)); break;
    case 7: qzCfwInternalDelRuleRangeEx(ruleSet, index, static_cast<std::uint16_t>(index + in.next() % 8), in.next() % 13); break;
    case 8: qzCfwDelRuleSet(ruleSet, static_cast<std::uint16_t>(std::vector<int>{0, 4, 12}[in.next() % 3])); break;
    case 9: {
      alignas(8) QZ_CFW_RULE_REQUEST buffer{};
      QZ_CFW_RULE_REQUEST* out = &buffer;
      std::uint32_t cursor = 0;
      for (int i = 0; i < 64; ++i) {
        if (qzCfwShowRule(ruleSet, 0, 0, &cursor, &out) != 0 || buffer.cursor == 0) break;
        cursor = buffer.cursor;
      }
      break;
    }
    default: qzCfwDelRuleRangeEx(ruleSet, 0, 0xFFFF, in.next() & 1 ? 4 : 8); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto machine = std::make_unique<emu::Machine>();
  machine->installProduct();
  machine->registry().setDword("SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters", "MaxGssException", 4);
  machine->install();
  entry::attach();
  qzfuzz::check(qzCfwChannelInitialize() == 0);
  Bytes in(data, size);
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    run(in);
    checkConsistent(*machine);
  }
  qzCfwChannelFinalize();
  entry::detach();
  machine->uninstall();
  return 0;
}
