// An ACL or Teredo rule becomes callout filters of the ACL sublayer: one per combination of
// direction, family, protocol, local address and port, remote address and port, plus a listen
// filter beside each inbound TCP-capable one. The filters test only protocol and application;
// the rest of the rule reaches the driver in each filter's context. One transaction: every main
// filter is added or none is.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "common/debug_log.h"
#include "qzwfp_keys.h"
#include "rules/rules.h"
#include "wfp/convert.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

constexpr std::size_t kNameChars = 128;
constexpr AddressFamily kFamilies[] = {AddressFamily::V4, AddressFamily::V6};

// What the conversion makes of a rule before it touches the engine.
struct Expansion {
  std::vector<ProtocolAlternative> protocols;
  bool tcp = false;
  std::vector<AddressAlternative> localAddresses, remoteAddresses;
  std::vector<QZ_CFW_ACL_PORT_ITEM> localPorts, remotePorts;
  AppCondition app;
  bool hasApp = false, pathWithoutHash = false, hashOnly = false, hasPath = false;
  UINT32 direction = 0;
  UINT32 family = 0;
  UINT32 localPortKind = 0, remotePortKind = 0;
  QZ_CFW_FILTER_CONTEXT context{};  // the fields every filter of the rule shares
};

struct Outcome {
  bool ok = false;
  bool inboundAdded = false;  // a main filter of the inbound pass
  bool hasApp = false, hasPath = false, pathWithoutHash = false;
};

// The layer, sublayer and callout of one pass.
struct Keys {
  GUID layer, sublayer, callout;
};

bool lookupKey(int function, KeyDirection dir, int kind, AddressFamily family, int variant, GUID* out) {
  if (_get_guid(function, dir, kind, 0, family, out, variant)) return true;
  QZ_TRACE(DBG_LEVEL_ERROR,
           "ERROR: _get_guid() cannot find the GUID for this request (nGuidType=%d, nDir=%d, L3Proto=%d, nFunction=%d)\n",
           kind, static_cast<int>(dir), static_cast<int>(family), function);
  return false;
}

bool lookupKeys(int function, KeyDirection dir, AddressFamily family, int variant, Keys* keys) {
  return lookupKey(function, dir, kGuidLayer, family, variant, &keys->layer) &&
         lookupKey(function, dir, kGuidSublayer, family, kVariantNormal, &keys->sublayer) &&
         lookupKey(function, dir, kGuidCallout, family, variant, &keys->callout);
}

// Reads the rule's application path and hash, runs _parseAppFilter and writes the lower-cased
// path back into the record. False when the path fills its field without a terminator.
template <class Rule>
bool parseApplication(Rule& rule, Expansion& x) {
  auto* record = reinterpret_cast<unsigned char*>(&rule);
  char16_t path[QZ_CFW_ACL_PATH_CHARS];
  std::memcpy(path, record + offsetof(Rule, appPath), sizeof path);
  if (std::find(path, path + QZ_CFW_ACL_PATH_CHARS, u'\0') == path + QZ_CFW_ACL_PATH_CHARS) {
    QZ_TRACE(DBG_LEVEL_ERROR, "ConvertAndAdd2WFP: application path is not terminated");
    return false;
  }
  const UINT8* hash = record + offsetof(Rule, appHash);
  _parseAppFilter(path, hash, &x.app, &x.hasApp, &x.pathWithoutHash, &x.hashOnly, &x.hasPath);
  std::memcpy(record + offsetof(Rule, appPath), path, sizeof path);
  std::memcpy(x.context.appPath, path, sizeof path);
  std::memcpy(x.context.appHash, hash, QZ_CFW_ACL_HASH_SIZE);
  return true;
}

template <class Rule>
bool expand(const ConversionInput& input, Rule& rule, Expansion& x) {
  if (!parseApplication(rule, x)) return false;
  x.protocols = ProtocolAlternatives(rule.protocol, &x.tcp);
  x.localAddresses = AddressAlternatives(rule.localAddress, rule.family);
  x.remoteAddresses = AddressAlternatives(rule.remoteAddress, rule.family);
  x.localPorts = PortAlternatives(rule.localPort);
  x.remotePorts = PortAlternatives(rule.remotePort);
  x.direction = rule.direction;
  x.family = rule.family;

  QZ_CFW_FILTER_CONTEXT& c = x.context;
  c.ruleSet = input.ruleSet;
  c.ruleIndex = input.ruleIndex;
  c.direction = static_cast<UINT8>(rule.direction);
  c.family = rule.family;
  c.protocol = rule.protocol;
  c.option1 = static_cast<UINT8>(rule.option1);
  c.option2 = static_cast<UINT8>(rule.option2);
  c.value1 = rule.value1;
  c.value2 = rule.value2;
  std::memcpy(c.label, reinterpret_cast<const unsigned char*>(&rule) + offsetof(Rule, label), sizeof c.label);
  c.pathWithoutHash = x.pathWithoutHash;
  c.hasPath = x.hasPath;
  x.localPortKind = rule.localPort.kind;
  x.remotePortKind = rule.remotePort.kind;
  return true;
}

// Adds every filter of the expanded rule inside an open transaction. False when a main filter
// or a lookup failed: the caller aborts.
class FilterWriter {
 public:
  FilterWriter(const ConversionInput& input, Expansion& x, HANDLE engine, Outcome& outcome)
      : input_(input), x_(x), engine_(engine), outcome_(outcome) {
    filter_.providerKey = const_cast<GUID*>(&VESTRIX_KPL_PROVIDER);
    filter_.providerData.size = sizeof context_;
    filter_.providerData.data = reinterpret_cast<UINT8*>(&context_);
    filter_.weight.type = FWP_UINT64;
    filter_.weight.uint64 = &weight_;
    filter_.action.type = FWP_ACTION_CALLOUT_UNKNOWN;
    protocol_.fieldKey = FWPM_CONDITION_IP_PROTOCOL;
    protocol_.matchType = FWP_MATCH_EQUAL;
    protocol_.conditionValue.type = FWP_UINT8;
  }

  bool run() {
    const int function = x_.hasApp ? kFunctionApf : kFunctionAcl;
    for (KeyDirection dir : {KeyDirection::Inbound, KeyDirection::Outbound}) {
      if (!RuleHasPass(x_.direction, dir)) continue;
      for (AddressFamily family : kFamilies) {
        if (!RuleHasFamily(x_.family, family)) continue;
        weight_ = RuleWeight(input_.ruleSet, input_.ruleIndex);
        Keys main{}, listen{};
        if (!lookupKeys(function, dir, family, kVariantNormal, &main)) return false;
        const bool listens = dir == KeyDirection::Inbound && x_.tcp;
        if (listens && !lookupKeys(function, dir, family, kVariantListen, &listen)) return false;
        if (!pass(function, dir, family, main, listens ? &listen : nullptr)) return false;
      }
    }
    return true;
  }

 private:
  bool pass(int function, KeyDirection dir, AddressFamily family, const Keys& main, const Keys* listen) {
    const bool inbound = dir == KeyDirection::Inbound;
    const AddressFamily other = OtherFamily(family);
    for (const ProtocolAlternative& protocol : x_.protocols)
      for (const AddressAlternative& localAddress : x_.localAddresses) {
        if (IsFamily(localAddress.family, other)) continue;
        for (const QZ_CFW_ACL_PORT_ITEM& localPort : x_.localPorts)
          for (const AddressAlternative& remoteAddress : x_.remoteAddresses) {
            if (IsFamily(remoteAddress.family, other)) continue;
            for (const QZ_CFW_ACL_PORT_ITEM& remotePort : x_.remotePorts) {
              fillContext(dir, inbound ? remoteAddress : localAddress, inbound ? localAddress : remoteAddress,
                          inbound ? remotePort : localPort, inbound ? localPort : remotePort);
              if (!addMain(function, dir, protocol, main)) return false;
              if (listen != nullptr) addListen(main, *listen);
            }
          }
      }
    return true;
  }

  void fillContext(KeyDirection dir, const AddressAlternative& src, const AddressAlternative& dst,
                   const QZ_CFW_ACL_PORT_ITEM& srcPort, const QZ_CFW_ACL_PORT_ITEM& dstPort) {
    const bool inbound = dir == KeyDirection::Inbound;
    context_ = x_.context;
    context_.srcPortKind = inbound ? x_.remotePortKind : x_.localPortKind;
    context_.dstPortKind = inbound ? x_.localPortKind : x_.remotePortKind;
    context_.srcPortAny = context_.srcPortKind == QZ_CFW_ACL_PORT_ANY;
    context_.dstPortAny = context_.dstPortKind == QZ_CFW_ACL_PORT_ANY;
    context_.srcAddrKind = static_cast<UINT8>(src.kind);
    context_.srcAddrTag = src.tag;
    context_.dstAddrKind = static_cast<UINT8>(dst.kind);
    context_.dstAddrTag = dst.tag;
    context_.srcRange = src.range;
    context_.dstRange = dst.range;
    context_.srcPort = srcPort;
    context_.dstPort = dstPort;
    context_.filterNumber = ++filterNumber_;
    context_.directionPass = static_cast<UINT16>(ToContextPass(dir));
  }

  bool addMain(int function, KeyDirection dir, const ProtocolAlternative& protocol, const Keys& keys) {
    UINT32 n = 0;
    if (!protocol.any) {
      protocol_.conditionValue.uint8 = ProtocolNumber(protocol.protocol);
      conditions_[n++] = protocol_;
    }
    if (x_.hasApp && !x_.hashOnly) conditions_[n++] = x_.app.condition;
    setName(function, dir, protocol, n);
    setKeys(keys);
    filter_.numFilterConditions = n;
    filter_.filterCondition = n != 0 ? conditions_ : nullptr;
    UINT64 id = 0;
    if (!add(&id)) return false;
    if (dir == KeyDirection::Inbound) outcome_.inboundAdded = true;
    lastId_ = id;
    return true;
  }

  // Beside an inbound main filter: the same filter at the listen layer, testing the application
  // only (the listen layers offer no protocol). Its failure does not stop the conversion.
  void addListen(const Keys& main, const Keys& listen) {
    setKeys(listen);
    const bool app = x_.hasApp && !x_.hashOnly;
    filter_.numFilterConditions = app ? 1 : 0;
    filter_.filterCondition = app ? &x_.app.condition : nullptr;
    UINT64 id = 0;
    if (add(&id)) lastId_ = id;
    QZ_TRACEW(DBG_LEVEL_INFO, u"Add a filter on ALE-%s layer for incoming filter, rule:(%d-%d), filterID:%I64d",
              u"Listen", static_cast<int>(input_.ruleSet), static_cast<int>(input_.ruleIndex),
              static_cast<long long>(lastId_));
    setKeys(main);
  }

  bool add(UINT64* id) {
    const DWORD status = os::engine().FwpmFilterAdd0(engine_, &filter_, nullptr, id);
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "ConvertAndAdd2WFP()- FwpmFilterAdd0() failed - error = %d (0x%x)",
               static_cast<int>(status), status);
      return false;
    }
    QZ_TRACEW(DBG_LEVEL_INFO, u"Add filter(%I64d) success", static_cast<long long>(*id));
    if (input_.filterIds != nullptr) input_.filterIds->push_back(*id);
    return true;
  }

  void setKeys(const Keys& keys) {
    filter_.layerKey = keys.layer;
    filter_.subLayerKey = keys.sublayer;
    filter_.action.calloutKey = keys.callout;
  }

  // "~Vestrix KPL,%s,%d-%d,count:%d,cond:%d,weight:%d", put together piece by piece: a rule
  // can make thousands of filters, and a general formatter would cost more than the engine.
  void setName(int function, KeyDirection dir, const ProtocolAlternative& protocol, UINT32 conditions) {
    name_.assign(u"~Vestrix KPL,");
    name_ += function == kFunctionApf ? u"APF," : u"ACL,";
    appendNumber(input_.ruleSet);
    name_ += u'-';
    appendNumber(input_.ruleIndex);
    name_ += u",count:";
    appendNumber(filterNumber_);
    name_ += u",cond:";
    appendNumber(conditions);
    name_ += u",weight:";
    appendNumber(static_cast<INT32>(static_cast<UINT32>(weight_)));
    if (name_.size() > kNameChars) name_.resize(kNameChars);
    name_ += dir == KeyDirection::Inbound ? u",Dir:in " : u",Dir:out";
    if (!protocol.any) {
      if (protocol.protocol == IpProtocol::Udp) name_ += u",Prot:UDP";
      if (protocol.protocol == IpProtocol::Tcp) name_ += u",Prot:TCP";
      if (protocol.protocol == IpProtocol::Icmp) name_ += u",Prot:ICMP";
    }
    filter_.displayData.name = name_.data();
    filter_.displayData.description = name_.data();
  }

  void appendNumber(long long v) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    for (const char* p = digits; p != end; ++p) name_.push_back(static_cast<char16_t>(*p));
  }

  const ConversionInput& input_;
  Expansion& x_;
  HANDLE engine_;
  Outcome& outcome_;
  FWPM_FILTER0 filter_{};
  QZ_CFW_FILTER_CONTEXT context_{};
  UINT64 weight_ = 0;
  FWPM_FILTER_CONDITION0 protocol_{};
  FWPM_FILTER_CONDITION0 conditions_[2]{};
  std::u16string name_;
  UINT16 filterNumber_ = 0;
  UINT64 lastId_ = 0;
};

template <class Rule>
Outcome convert(ConversionInput& input, Rule& rule) {
  Outcome outcome;
  Expansion x;
  if (!expand(input, rule, x)) return outcome;
  outcome.hasApp = x.hasApp;
  outcome.hasPath = x.hasPath;
  outcome.pathWithoutHash = x.pathWithoutHash;

  const std::size_t idsBefore = input.filterIds != nullptr ? input.filterIds->size() : 0;
  EngineSession session;
  if (!session.open()) {
    session.fail();
    return outcome;
  }
  const bool added = FilterWriter(input, x, session.handle(), outcome).run();
  if (!added) {
    session.fail();
    QZ_TRACE(DBG_LEVEL_ERROR, "ERROR: ConvertAndAdd2WFP() aborted, some filters are not added");
  }
  const DWORD status = session.end();
  if (added && status != 0)
    QZ_TRACE(DBG_LEVEL_ERROR, "ERROR: ConvertAndAdd2WFP() commit failed - error = %d (0x%x)",
             static_cast<int>(status), status);
  outcome.ok = added && status == 0;
  // The identifiers of filters the abort took back name nothing.
  if (!outcome.ok && input.filterIds != nullptr) input.filterIds->resize(idsBefore);
  return outcome;
}

}  // namespace

UINT64 RuleWeight(UINT16 ruleSet, UINT16 ruleIndex) {
  const UINT32 rank = 0xFFFFu - ruleIndex;
  if (ruleSet == QZ_CFW_RULE_SET_EMERGENCY) return 0x1000000u | rank;
  const auto& order = rules::g_RuleSetOrder;
  const auto it = std::find(order.begin(), order.end(), ruleSet);
  UINT64 weight = 0;
  if (it != order.end()) {
    // In 32-bit signed arithmetic, widened with its sign: the weights the driver has always seen.
    const auto n = static_cast<UINT32>(order.size()), i = static_cast<UINT32>(it - order.begin());
    const auto set = static_cast<INT32>((n - i) << 16);
    weight = static_cast<UINT64>(static_cast<INT64>(set)) | rank;
  }
  if (weight == 0)
    QZ_TRACE(DBG_LEVEL_ERROR, "ERROR: fail to calculate filter weight for KPL rule %d-%d", static_cast<int>(ruleSet),
             static_cast<int>(ruleIndex));
  return weight;
}

bool ConvertAndAdd2WFP(ConversionInput& input) { return convert(input, input.rule.acl).ok; }

void ConvertAndAdd2WFP(ConversionInput& input, QZ_CFW_TEREDO_REQUEST* teredoRequest, UINT8* ok) {
  const Outcome outcome = convert(input, input.rule.teredo);
  *ok = outcome.ok && outcome.inboundAdded;
  teredoRequest->hasApp = outcome.hasApp;
  teredoRequest->hasPath = outcome.hasPath;
  teredoRequest->pathWithoutHash = outcome.pathWithoutHash;
  teredoRequest->ruleSet = input.ruleSet;
  teredoRequest->ruleIndex = input.ruleIndex;
}

}  // namespace wfp
