// Random sequences of rule commands against the emulated driver and engine. After every command
// the rule state must be consistent (support/consistency.h): the driver's per-rule filter lists,
// the engine's filters, the exception store and the macro list name the same things.
#include <cstdio>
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
#include "fuzz_machine.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "support/consistency.h"
#include "support/rule_records.h"

namespace {

using namespace os;
using qzfuzz::Bytes;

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
  const std::uint8_t b = in.next();
  auto r = qztest::AnyAddressRule<QZ_CFW_TEREDO_RULE>(b & 1 ? QZ_CFW_ACL_FAMILY_V6 : QZ_CFW_ACL_FAMILY_V4,
                                                      b & 2 ? QZ_CFW_ACL_PROTO_TCPUDP : 6, 1 + (b >> 2) % 3);
  r.driverFlag = (b >> 4) & 1;
  return r;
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
        const QZ_CFW_ACL_RULE a = qztest::AclRuleOf(t);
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
  auto machine = qzfuzz::StartMachine();
  Bytes in(data, size);
  for (int step = 0; step < 32 && !in.empty(); ++step) {
    run(in);
    const std::string problems = qztest::RuleStateProblems(*machine);
    if (!problems.empty()) std::fputs(problems.c_str(), stderr);  // the finding, before the trap
    qzfuzz::check(problems.empty());
  }
  qzfuzz::StopMachine(*machine);
  return 0;
}
