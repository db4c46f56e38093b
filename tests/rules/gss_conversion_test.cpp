// GSS rules as filters: alternatives, keys by direction, names, weights, actions, the IPv6 pass,
// the exception store and the bound on macro expansion.
#include <optional>

#include "rules_fixture.h"
#include "wfp/wfp.h"

namespace {

using namespace rules_test;
using namespace os;

struct Cond {
  GUID key;
  FWP_MATCH_TYPE match;
  UINT32 low, high;
};

std::vector<Cond> conditions(const emu::bfe::FilterInfo& f) {
  std::vector<Cond> out;
  for (UINT32 i = 0; i < f.record->numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& c = f.record->filterCondition[i];
    const FWP_CONDITION_VALUE0& v = c.conditionValue;
    auto scalar = [](const auto& value) -> UINT32 {
      return value.type == FWP_UINT8 ? value.uint8 : value.type == FWP_UINT16 ? value.uint16 : value.uint32;
    };
    if (v.type == FWP_RANGE_TYPE) out.push_back({c.fieldKey, c.matchType, scalar(v.rangeValue->valueLow), scalar(v.rangeValue->valueHigh)});
    else out.push_back({c.fieldKey, c.matchType, scalar(v), scalar(v)});
  }
  return out;
}

std::optional<Cond> condition(const emu::bfe::FilterInfo& f, const GUID& key) {
  for (const Cond& c : conditions(f))
    if (c.key == key) return c;
  return std::nullopt;
}

class GssConversion : public RulesTest {};

TEST_F(GssConversion, AnExceptionWithoutFieldsGivesFourPermitFiltersNumberedInOrder) {
  ASSERT_EQ(addRule(1, 5, QZ_CFW_RULE_TYPE_GSS, exceptionRule("ANY", "", "", "", "", "ANY")), 0);
  auto filters = gssFilters();
  ASSERT_EQ(filters.size(), 4u);
  const char* names[] = {"1-Vestrix KPL - GSS,(1-5) (1/4),IPv4,Dir:out", "1-Vestrix KPL - GSS,(1-5) (2/4),IPv4,Dir:in ",
                         "1-Vestrix KPL - GSS,(1-5) (3/4),IPv6,Dir:out", "1-Vestrix KPL - GSS,(1-5) (4/4),IPv6,Dir:in "};
  std::vector<UINT64> ids;
  for (std::size_t i = 0; i < 4; ++i) {
    const FWPM_FILTER0& f = *filters[i].record;
    EXPECT_EQ(utf8(f.displayData.name), names[i]);
    EXPECT_EQ(utf8(f.displayData.description), names[i]);
    EXPECT_EQ(f.action.type, FWP_ACTION_PERMIT);
    EXPECT_EQ(f.numFilterConditions, 0u);
    EXPECT_EQ(*f.weight.uint64, 0xFFFFFFFFull - 5);
    EXPECT_EQ(f.layerKey, i < 2 ? FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 : FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6);
    QZ_CFW_GSS_REQUEST r = gssRecord(filters[i]);
    EXPECT_EQ(std::uint32_t{r.filterNumber}, i + 1);
    EXPECT_EQ(std::uint32_t{r.direction}, i % 2);
    EXPECT_EQ(std::uint32_t{r.ruleIndex}, 5u);
    ids.push_back(f.filterId);
  }
  EXPECT_EQ(rules::g_GssExcptRuleFilterId.at(5), ids);
  EXPECT_EQ(rules::g_GssExcptRuleStr.at(5), exceptionRule("ANY", "", "", "", "", "ANY"));
  // Permit filters call no callout: the driver records none of them.
  EXPECT_EQ(driverRules().filterCount(), 0u);
}

TEST_F(GssConversion, ScanRuleInspectsThroughTheFlowEstablishedCalloutAtItsWeight) {
  ASSERT_EQ(addRule(1, 300, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "", "", "", "80", "OUT")), 0);
  auto filters = gssFilters();
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].record->action.type, FWP_ACTION_CALLOUT_INSPECTION);
  EXPECT_EQ(filters[0].record->action.calloutKey, wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4);
  EXPECT_EQ(filters[1].record->action.calloutKey, wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6);
  EXPECT_EQ(*filters[0].record->weight.uint64, 0xFFFFFED3ull);
  EXPECT_EQ(utf8(filters[0].record->displayData.name), "1-Vestrix KPL - GSS,(1-300) (1/2),IPv4,Dir:out,Prot:TCP");
  EXPECT_EQ(driverRules().filtersOf(1, 300, 8), (std::vector<UINT64>{filters[0].record->filterId, filters[1].record->filterId}));
  EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
  EXPECT_EQ(driverRules().checkedGssRules(), std::vector<std::string>{scanRule("TCP", "", "", "", "80", "OUT")});
}

// Keys follow the direction: with IN, fields 4 and 6 are the remote side; ICMP keeps the port keys.
struct KeyCase {
  const char* proto;
  const char* dir;
  GUID addressKey, portKey;
};

TEST_F(GssConversion, FieldKeysFollowTheDirectionExceptAtIcmp) {
  const KeyCase cases[] = {
      {"TCP", "IN", FWPM_CONDITION_IP_REMOTE_ADDRESS, FWPM_CONDITION_IP_REMOTE_PORT},
      {"TCP", "OUT", FWPM_CONDITION_IP_LOCAL_ADDRESS, FWPM_CONDITION_IP_LOCAL_PORT},
      {"ICMP", "IN", FWPM_CONDITION_IP_REMOTE_ADDRESS, FWPM_CONDITION_IP_LOCAL_PORT},
  };
  std::uint16_t index = 1;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + " " + c.dir);
    ASSERT_EQ(addRule(1, index, QZ_CFW_RULE_TYPE_GSS, exceptionRule(c.proto, "10.0.0.0/8", "", "80", "", c.dir)), 0);
    for (UINT64 id : rules::g_GssExcptRuleFilterId.at(index)) {
      auto f = *engine().filter(id);
      auto address = condition(f, c.addressKey);
      ASSERT_TRUE(address);
      EXPECT_EQ(address->match, FWP_MATCH_RANGE);
      EXPECT_EQ(address->low, 0x0A000000u);
      EXPECT_EQ(address->high, 0x0AFFFFFFu);
      auto port = condition(f, c.portKey);
      ASSERT_TRUE(port);
      EXPECT_EQ(port->match, FWP_MATCH_EQUAL);
      EXPECT_EQ(port->low, 80u);
      EXPECT_EQ(f.record->layerKey, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4);  // no IPv6 pass for an address
    }
    ++index;
  }
  // ICMP: protocols 1 and 58, only 1 named.
  auto icmp = rules::g_GssExcptRuleFilterId.at(3);
  ASSERT_EQ(icmp.size(), 2u);
  EXPECT_EQ(utf8(engine().filter(icmp[0])->record->displayData.name), "1-Vestrix KPL - GSS,(1-3) (1/4),IPv4,Dir:in ,Prot:ICMP");
  EXPECT_EQ(utf8(engine().filter(icmp[1])->record->displayData.name), "1-Vestrix KPL - GSS,(1-3) (2/4),IPv4,Dir:in ");
  EXPECT_EQ(condition(*engine().filter(icmp[1]), FWPM_CONDITION_IP_PROTOCOL)->low, 58u);
}

// How many filters each address or port form gives, and the ranges the exception permits.
struct FormCase {
  const char* src;
  const char* srcPort;
  std::vector<std::pair<UINT32, UINT32>> ranges;  // of field 4 (address) or, without one, field 6
};

TEST_F(GssConversion, AddressAndPortFormsOfAnExceptionRule) {
  const FormCase cases[] = {
      {"0.0.0.0/1", "", {{0, 0x7FFFFFFF}}},
      {"1.2.3.4", "", {{0x01020304, 0x01020304}}},
      // A negated range is permitted as its complement, never as "everything".
      {"!10.0.0.0/8", "", {{0, 0x09FFFFFF}, {0x0B000000, 0xFFFFFFFF}}},
      {"!0.0.0.0/1", "", {{0x80000000, 0xFFFFFFFF}}},
      {"!0.0.0.0", "", {{1, 0xFFFFFFFF}}},  // negated: no IPv6 pass, although the range bytes are 0
      {"", "!0:1023", {{1024, 65535}}},
      {"", "!80", {{0, 79}, {81, 65535}}},
  };
  std::uint16_t index = 1;
  for (const FormCase& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " " + c.srcPort);
    ASSERT_EQ(addRule(1, index, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", c.src, "", c.srcPort, "", "OUT")), 0);
    std::vector<std::pair<UINT32, UINT32>> ranges;
    for (UINT64 id : rules::g_GssExcptRuleFilterId.at(index)) {
      auto f = *engine().filter(id);
      if (f.record->layerKey != FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4) continue;
      auto cond = condition(f, *c.src ? FWPM_CONDITION_IP_LOCAL_ADDRESS : FWPM_CONDITION_IP_LOCAL_PORT);
      ASSERT_TRUE(cond);
      ranges.emplace_back(cond->low, cond->high);
    }
    EXPECT_EQ(ranges, c.ranges);
    ++index;
  }
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

TEST_F(GssConversion, ScanRuleLeavesANegatedAddressToTheDriver) {
  ASSERT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "!10.0.0.0/8", "", "", "", "OUT")), 0);
  auto filters = gssFilters();
  ASSERT_EQ(filters.size(), 1u);  // the negated address still skips the IPv6 pass
  EXPECT_FALSE(condition(filters[0], FWPM_CONDITION_IP_LOCAL_ADDRESS));
}

TEST_F(GssConversion, AKeywordAddressGivesNoFiltersAndAnEmptyStoredList) {
  ASSERT_EQ(addRule(1, 2, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "%LocalNetwork", "", "", "", "IN")), 0);
  EXPECT_TRUE(gssFilters().empty());
  EXPECT_TRUE(rules::g_GssExcptRuleFilterId.at(2).empty());
  EXPECT_EQ(rules::g_GssExcptRuleStr.count(2), 1u);
}

TEST_F(GssConversion, MacroListsExpandInItemOrderAndNestedMacrosCount) {
  ASSERT_EQ(gssMacro("HOSTS = 10.1.0.1, 10.2.0.0/16"), 0);
  ASSERT_EQ(gssMacro("PORTS = 25, 465:470"), 0);
  ASSERT_EQ(gssMacro("MORE = HOSTS, 10.3.0.1"), 0);
  ASSERT_EQ(addRule(1, 40, QZ_CFW_RULE_TYPE_GSS, scanRule("TCPUDP", "MORE", "", "PORTS", "", "IN")), 0);
  // 2 protocols x 3 addresses x 2 ports, IPv4 only.
  auto filters = gssFilters();
  ASSERT_EQ(filters.size(), 12u);
  EXPECT_EQ(utf8(filters[0].record->displayData.name), "1-Vestrix KPL - GSS,(1-40) (1/24),IPv4,Dir:in ,Prot:TCP");
  EXPECT_EQ(condition(filters[0], FWPM_CONDITION_IP_REMOTE_ADDRESS)->low, 0x0A010001u);
  EXPECT_EQ(condition(filters[1], FWPM_CONDITION_IP_REMOTE_PORT)->low, 465u);
  EXPECT_EQ(condition(filters[2], FWPM_CONDITION_IP_REMOTE_ADDRESS)->low, 0x0A020000u);
  EXPECT_EQ(condition(filters[4], FWPM_CONDITION_IP_REMOTE_ADDRESS)->low, 0x0A030001u);
}

TEST_F(GssConversion, AnExponentialMacroExpansionIsRefusedBeforeAnythingIsAsked) {
  std::string level = "L0";
  ASSERT_EQ(gssMacro("L0 = 1, 2, 3, 4, 5, 6, 7, 8"), 0);
  for (int i = 1; i <= 12; ++i) {  // 8^13 alternatives
    std::string name = "L" + std::to_string(i);
    ASSERT_EQ(gssMacro(name + " = " + level + ", " + level + ", " + level + ", " + level + ", " + level + ", " + level +
                       ", " + level + ", " + level),
              0);
    level = name;
  }
  const std::string before = snapshot();
  EXPECT_EQ(addRule(1, 50, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "", "", level, "", "IN")), QZ_CFW_E_TOO_BIG);
  EXPECT_EQ(addRule(1, 3, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", level, "", "IN")), QZ_CFW_E_TOO_BIG);
  EXPECT_TRUE(driverRules().checkedGssRules().empty());
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
  // A list that multiplies to nothing is no expansion at all, however long it would be.
  EXPECT_EQ(addRule(1, 51, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "%LocalNetwork", "", level, "", "IN")), 0);
}

TEST_F(GssConversion, AFailedFilterAddAtAnyPositionLeavesTheEngineAndTheStoresAsTheyWere) {
  const std::string rule = exceptionRule("TCPUDP", "", "", "", "", "ANY");  // 8 filters
  for (unsigned nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE(nth);
    const std::string before = snapshot();
    engine().failCall(emu::bfe::Op::FilterAdd, nth, FWP_E_INVALID_PARAMETER);
    EXPECT_EQ(addRule(1, 4, QZ_CFW_RULE_TYPE_GSS, rule), 1);
    engine().clearFailures();
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
    EXPECT_TRUE(rules::g_GssExcptRuleStr.empty());
  }
  EXPECT_TRUE(logged("ERROR: ConvertAndAdd2WFPGSS() aborted, some filters are not added"));
  for (emu::bfe::Op op : {emu::bfe::Op::EngineOpen, emu::bfe::Op::TransactionBegin, emu::bfe::Op::TransactionCommit}) {
    const std::string before = snapshot();
    engine().failCall(op, 1, FWP_E_INVALID_PARAMETER);
    EXPECT_EQ(addRule(1, 4, QZ_CFW_RULE_TYPE_GSS, rule), 1);
    engine().clearFailures();
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
  }
  EXPECT_EQ(addRule(1, 4, QZ_CFW_RULE_TYPE_GSS, rule), 0);
  EXPECT_EQ(rules::g_GssExcptRuleFilterId.at(4).size(), 8u);
}

}  // namespace
