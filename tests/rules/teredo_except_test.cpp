// Teredo rules in the driver, the emergency-lock rule, and deleting stored GSS exception rules.
#include <algorithm>

#include "rules_fixture.h"
#include "wfp/wfp.h"

namespace {

using namespace rules_test;
using namespace os;

QZ_CFW_TEREDO_RULE teredoRule(std::uint32_t driverFlag, const std::u16string& path) {
  auto r = qztest::AnyAddressRule<QZ_CFW_TEREDO_RULE>(QZ_CFW_ACL_FAMILY_V6, 17, QZ_CFW_ACL_DIR_IN);
  r.driverFlag = driverFlag;
  std::copy(path.begin(), path.end(), r.appPath);
  return r;
}

std::u16string ntPathOf(const std::string& record) {
  QZ_CFW_TEREDO_REQUEST r{};
  std::memcpy(&r, record.data(), sizeof r);
  std::u16string out;
  for (std::size_t i = 0; i < QZ_CFW_NT_PATH_CHARS && r.ntPath[i] != 0; ++i) out.push_back(r.ntPath[i]);
  return out;
}

class Teredo : public RulesTest {
 protected:
  std::int32_t add(std::uint16_t index, const QZ_CFW_TEREDO_RULE& rule) {
    return qzCfwAddRuleEx(4, index, QZ_CFW_ADD_RULE_EX_TEREDO, &rule);
  }
  std::size_t sent() { return driver().frames(kAddTeredoRule).size(); }
  void handleTeredo() {
    std::uint32_t on[2] = {1, 0};
    ASSERT_EQ(qzCfwTeredoSetEnable(on), 0);
  }
};

TEST_F(Teredo, ADriverFlagOfZeroKeepsTheRuleAsFiltersOnly) {
  ASSERT_EQ(add(1, teredoRule(0, u"C:\\x\\y.exe")), 0);
  EXPECT_EQ(sent(), 0u);
  EXPECT_FALSE(driverRules().filtersOf(4, 1, QZ_CFW_RULE_TYPE_TEREDO).empty());
  EXPECT_EQ(add(1, teredoRule(0, u"C:\\x\\y.exe")), QZ_CFW_RULE_EXISTS);
}

TEST_F(Teredo, TheDriverGetsTheDevicePathAndTheLowerCasedRule) {
  handleTeredo();
  ASSERT_EQ(add(1, teredoRule(1, u"C:\\Apps\\Tool.exe")), 0);
  auto record = driverRules().teredoRule(4, 1);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), sizeof(QZ_CFW_TEREDO_REQUEST));
  EXPECT_EQ(ntPathOf(*record), u"\\Device\\HarddiskVolume1\\Apps\\Tool.exe");
  QZ_CFW_TEREDO_REQUEST r{};
  std::memcpy(&r, record->data(), sizeof r);
  EXPECT_EQ(std::uint32_t{r.one}, 1u);
  EXPECT_EQ(std::uint32_t{r.hasPath}, 1u);
  EXPECT_EQ(std::uint32_t{r.ruleSet}, 4u);
  EXPECT_EQ(std::uint32_t{r.ruleIndex}, 1u);
  EXPECT_EQ(std::uint32_t{r.rule.appPath[3]}, std::uint32_t{u'a'});  // the conversion lower-cased the rule's own path

  // A path without a drive, and a drive that does not resolve, leave the NT path empty.
  ASSERT_EQ(add(2, teredoRule(1, u"tool.exe")), 0);
  EXPECT_EQ(ntPathOf(*driverRules().teredoRule(4, 2)), u"");
  ASSERT_EQ(add(3, teredoRule(1, u"Q:\\tool.exe")), 0);
  EXPECT_EQ(ntPathOf(*driverRules().teredoRule(4, 3)), u"");
  EXPECT_TRUE(logged("[qzCfwAddRuleEx] QueryDosDeviceW error.  [Err:2]"));
}

TEST_F(Teredo, AnNtPathPastTheFieldIsRefusedAndTheFiltersGo) {
  handleTeredo();
  machine().fs().setDosDevice('C', "\\Device\\" + std::string(150, 'v'));
  const std::u16string path = u"C:\\" + std::u16string(200, u'd') + u"\\t.exe";  // 158 + 208 characters
  const std::string before = snapshot();
  EXPECT_EQ(add(1, teredoRule(1, path)), -22);
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(snapshot(), before) << "a refused rule leaves no filter";
  EXPECT_TRUE(driverRules().filtersOf(4, 1, QZ_CFW_RULE_TYPE_TEREDO).empty());
  // Exactly 360 characters still fit.
  const std::u16string fits = u"C:\\" + std::u16string(360 - 158 - 7, u'e') + u"\\t.exe";
  ASSERT_EQ(add(2, teredoRule(1, fits)), 0);
  const auto record = driverRules().teredoRule(4, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(ntPathOf(*record).size(), 360u);
}

// A driver whose Teredo state is 0 keeps no Teredo rule, so none outlives its deletion there.
TEST_F(Teredo, ADriverThatDoesNotHandleTeredoKeepsNoCopy) {
  machine().identity().majorVersion = 6;
  machine().identity().minorVersion = 1;
  ASSERT_EQ(add(1, teredoRule(1, u"C:\\t.exe")), 0);
  EXPECT_EQ(sent(), 1u);
  EXPECT_FALSE(driverRules().teredoRule(4, 1));
  EXPECT_EQ(qzCfwDelRule(4, 1, QZ_CFW_RULE_TYPE_TEREDO), 0);
  EXPECT_TRUE(driverRules().rules().empty());
}

TEST_F(Teredo, DeletingTheRuleTakesTheDriversCopyOnlyOnWindows7) {
  handleTeredo();
  ASSERT_EQ(add(1, teredoRule(1, u"C:\\t.exe")), 0);
  EXPECT_EQ(qzCfwDelRule(4, 1, QZ_CFW_RULE_TYPE_TEREDO), 0);
  EXPECT_TRUE(driverRules().filtersOf(4, 1, QZ_CFW_RULE_TYPE_TEREDO).empty());
  EXPECT_TRUE(driverRules().teredoRule(4, 1));
  EXPECT_TRUE(logged("Teredo not ot support before Win7"));

  machine().identity().majorVersion = 6;
  machine().identity().minorVersion = 1;
  ASSERT_EQ(add(2, teredoRule(1, u"C:\\t.exe")), 0);
  EXPECT_EQ(qzCfwDelRule(4, 2, QZ_CFW_RULE_TYPE_TEREDO), 0);
  EXPECT_FALSE(driverRules().teredoRule(4, 2));
}

TEST_F(RulesTest, TheEmergencyLockFiltersGoBeforeTheRulesOwn) {
  ASSERT_EQ(qzCfwAddRuleSet(QZ_CFW_RULE_SET_EMERGENCY, 4), 0);
  QZ_CFW_ACL_RULE r = qztest::AnyAddressRule(QZ_CFW_ACL_FAMILY_V4, 6, QZ_CFW_ACL_DIR_OUT);
  ASSERT_EQ(qzCfwAddRuleEx(QZ_CFW_RULE_SET_EMERGENCY, 1, QZ_CFW_ADD_RULE_EX_ACL, &r), 0);
  const UINT64 v4 = wfp::g_EmergencyLockFilterIdV4, v6 = wfp::g_EmergencyLockFilterIdV6;
  ASSERT_NE(v4, 0u);
  ASSERT_NE(v6, 0u);
  auto own = driverRules().filtersOf(QZ_CFW_RULE_SET_EMERGENCY, 1, 4);
  ASSERT_FALSE(own.empty());
  engine().clearJournal();
  ASSERT_EQ(qzCfwDelRule(QZ_CFW_RULE_SET_EMERGENCY, 1, 4), 0);
  std::vector<UINT64> deleted;
  for (auto& e : engine().journal())
    if (e.op == emu::bfe::Op::FilterDeleteById && e.status == 0) deleted.push_back(e.id);
  std::vector<UINT64> expected{v4, v6};
  expected.insert(expected.end(), own.begin(), own.end());
  EXPECT_EQ(deleted, expected);
  EXPECT_EQ(wfp::g_EmergencyLockFilterIdV4, 0u);
  EXPECT_EQ(wfp::g_EmergencyLockFilterIdV6, 0u);
}

class ExceptionStore : public RulesTest {
 protected:
  void add(std::uint16_t index) {
    ASSERT_EQ(addRule(1, index, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", "", std::to_string(index), "IN")), 0);
  }
  std::size_t sessions() {
    std::size_t n = 0;
    for (auto& e : engine().journal()) n += e.op == emu::bfe::Op::EngineOpen;
    return n;
  }
};

TEST_F(ExceptionStore, DeletionWalksTheIndexesAndOpensASessionPerStoredRule) {
  add(2);
  engine().clearJournal();
  clearLog();
  EXPECT_EQ(rules::_gss_except_rule_filter_delete(5, 3), 0);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(rules::_gss_except_rule_filter_delete(1, 3), 0);
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(count("There is no gss except rule"), 2u);
  EXPECT_EQ(count("Delete gss except rule"), 3u);
  EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
  EXPECT_TRUE(rules::g_GssExcptRuleStr.empty());
  EXPECT_TRUE(gssFilters().empty());
}

TEST_F(ExceptionStore, ARuleWhoseFiltersCouldNotBeDeletedStaysStored) {
  add(3);
  const auto ids = rules::g_GssExcptRuleFilterId.at(3);
  ASSERT_EQ(ids.size(), 2u);
  // The session does not open: nothing deleted, nothing forgotten.
  engine().failCall(emu::bfe::Op::EngineOpen, 1, FWP_E_TIMEOUT);
  EXPECT_EQ(rules::_gss_except_rule_filter_delete(3, 3), 0);
  EXPECT_EQ(rules::g_GssExcptRuleFilterId.at(3), ids);
  EXPECT_EQ(rules::g_GssExcptRuleStr.count(3), 1u);
  // One deletion refused: only that filter stays tracked; the index cannot be taken meanwhile.
  engine().failCall(emu::bfe::Op::FilterDeleteById, 1, FWP_E_IN_USE);
  EXPECT_EQ(rules::_gss_except_rule_filter_delete(3, 3), 0);
  EXPECT_EQ(rules::g_GssExcptRuleFilterId.at(3), std::vector<UINT64>{ids[0]});
  EXPECT_EQ(addRule(1, 3, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", "", "3", "IN")), QZ_CFW_RULE_EXISTS);
  // A filter the engine no longer holds is no reason to keep the rule.
  machine().restartBfe();
  EXPECT_EQ(rules::_gss_except_rule_filter_delete(3, 3), 0);
  EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
  EXPECT_TRUE(rules::g_GssExcptRuleStr.empty());
}

TEST_F(ExceptionStore, WithoutALimitNoExceptionRuleIsStored) {
  channel::g_GssExceptLimit = 0;
  EXPECT_EQ(addRule(1, 1, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", "", "", "IN")), QZ_CFW_RULE_INDEX_RANGE);
  engine().clearJournal();
  EXPECT_EQ(qzCfwDelRule(1, 0, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_EQ(count("There is no gss except rule"), 0u);
  EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
}

}  // namespace
