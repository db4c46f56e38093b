// The emulated driver's rule side, asked directly: filters recorded from the engine, the more flag
// at the 8192-identifier boundary, the forgetting range and set requests, macros and helpers.
#include "rules_fixture.h"
#include "wfp/wfp.h"

namespace {

using namespace rules_test;
using namespace os;

class DriverRules : public RulesTest {
 protected:
  // n ACL callout filters whose contexts name the rule, in one transaction.
  void addContextFilters(std::uint16_t ruleSet, std::uint16_t index, std::size_t n) {
    wfp::EngineSession session;
    ASSERT_TRUE(session.open());
    QZ_CFW_FILTER_CONTEXT context{};
    context.ruleSet = ruleSet;
    context.ruleIndex = index;
    GUID provider = wfp::VESTRIX_KPL_PROVIDER;
    char16_t name[] = u"rule filter";
    for (std::size_t i = 0; i < n; ++i) {
      FWPM_FILTER0 f{};
      f.displayData.name = name;
      f.providerKey = &provider;
      f.providerData = {sizeof context, reinterpret_cast<UINT8*>(&context)};
      f.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
      f.subLayerKey = wfp::VESTRIX_KPL_SUBLAYER_ACL;
      f.action.type = FWP_ACTION_CALLOUT_UNKNOWN;
      f.action.calloutKey = wfp::KPL_CALLOUT_ALE_ACL_CONNECT_V4;
      UINT64 id = 0;
      ASSERT_EQ(engine().FwpmFilterAdd0(session.handle(), &f, nullptr, &id), 0u);
    }
  }
  struct Reply {
    std::int32_t status;
    std::uint32_t count;
    bool more;
  };
  Reply ask(std::uint32_t code, std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) {
    QZ_CFW_RULE_REQUEST request{};
    request.ruleSet = ruleSet;
    request.ruleIndex = index;
    request.rangeStart = index;
    request.rangeEnd = index;
    request.ruleType = type;
    auto list = std::make_unique<QZ_CFW_FILTER_ID_LIST>();
    std::int32_t status = channel::qzCfwRequestChannel(code, &request, sizeof request, list.get(), sizeof *list, 1);
    return {status, list->count, list->more != 0};
  }
};

TEST_F(DriverRules, TheMoreFlagIsSetOnlyPastOneReplysWorth) {
  addContextFilters(2, 1, 8192);
  addContextFilters(2, 2, 8193);
  Reply exact = ask(kGetRuleFilters, 2, 1, QZ_CFW_RULE_TYPE_ACL);
  EXPECT_EQ(exact.count, 8192u);
  EXPECT_FALSE(exact.more);
  Reply over = ask(kGetRuleFilters, 2, 2, QZ_CFW_RULE_TYPE_TEREDO);  // one list for both types
  EXPECT_EQ(over.count, 8192u);
  EXPECT_TRUE(over.more);
  EXPECT_EQ(ask(kGetRuleFilters, 2, 3, QZ_CFW_RULE_TYPE_ACL).status, QZ_CFW_RULE_NO_FILTERS);
  EXPECT_EQ(ask(kGetRuleFilters, 2, 1, QZ_CFW_RULE_TYPE_GSS).status, QZ_CFW_RULE_NO_FILTERS);

  // The set request forgets what it reports: asked again, it goes on where it stopped.
  Reply first = ask(kDelRuleSet, 2, 0, QZ_CFW_RULE_TYPE_ACL);
  EXPECT_EQ(first.count, 8192u);
  EXPECT_TRUE(first.more);
  Reply second = ask(kDelRuleSet, 2, 0, QZ_CFW_RULE_TYPE_ACL);
  EXPECT_EQ(second.count, 8192u);
  EXPECT_TRUE(second.more);
  Reply last = ask(kDelRuleSet, 2, 0, QZ_CFW_RULE_TYPE_ACL);
  EXPECT_EQ(last.count, 1u);
  EXPECT_FALSE(last.more);
  EXPECT_EQ(ask(kDelRuleSet, 2, 0, QZ_CFW_RULE_TYPE_ACL).count, 0u);
  EXPECT_EQ(driverRules().filterCount(), 0u);
  EXPECT_GE(engine().filterCount(), 16385u);  // deleting them is the library's business
}

TEST_F(DriverRules, MacrosHelpersAndCursorsAreChecked) {
  ASSERT_EQ(gssMacro("A = 1.1.1.1"), 0);
  QZ_CFW_RULE_REQUEST request{};
  request.ruleSet = 1;
  request.ruleIndex = 1;
  request.ruleType = QZ_CFW_RULE_TYPE_MACRO_GSS;
  EXPECT_EQ(channel::qzCfwRequestChannel(0x220004, &request, sizeof request, nullptr, 0, 1), QZ_CFW_RULE_EXISTS);
  ASSERT_EQ(qzCfwInternalDelRuleRangeEx(1, 1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS), 0);
  EXPECT_EQ(addRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "A = 1.1.1.1"), 0);  // a deleted index is free again
  request.ruleType = QZ_CFW_RULE_TYPE_ACL;
  EXPECT_EQ(channel::qzCfwRequestChannel(0x220004, &request, sizeof request, nullptr, 0, 1), static_cast<std::int32_t>(0xC000000D));

  QZ_CFW_HELPER_REQUEST helper{};
  std::memcpy(helper.name, "TFTP", 4);
  EXPECT_EQ(channel::qzCfwRequestChannel(0x22005C, &helper, sizeof helper, nullptr, 0, 1), static_cast<std::int32_t>(0xC000000D));
  EXPECT_FALSE(driverRules().helperEnabled("TFTP"));

  alignas(8) QZ_CFW_RULE_REQUEST buffer{};
  QZ_CFW_RULE_REQUEST* out = &buffer;
  std::uint32_t cursor = 0x1234;  // not a cursor the driver hands out
  EXPECT_EQ(qzCfwShowRule(1, 1, 0, &cursor, &out), static_cast<std::int32_t>(0xC000000D));
  cursor = 0;
  EXPECT_EQ(qzCfwShowRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, &cursor, &out), 0);
  EXPECT_STREQ(buffer.text, "A = 1.1.1.1");
  EXPECT_EQ(std::uint32_t{buffer.cursor}, 0u);
}

}  // namespace
