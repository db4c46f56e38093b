// The rule commands end to end, through the emulated driver and engine: rule sets, macros, GSS
// scan and exception rules, ACL rules and their deletion by rule, range and set.
#include "rules_fixture.h"
#include "support/shared_flows.h"

namespace {

using namespace rules_test;
using namespace os;

class Commands : public RulesTest {
 protected:
  std::size_t frames(std::uint32_t code) { return driver().frames(code).size(); }
  std::vector<UINT64> aclFiltersOf(std::uint16_t ruleSet, std::uint16_t index) {
    return qztest::AclFiltersOf(host(), ruleSet, index);
  }
  std::int32_t addAcl(std::uint16_t ruleSet, std::uint16_t index) {
    QZ_CFW_ACL_RULE r = aclRule();
    return qzCfwAddRuleEx(ruleSet, index, QZ_CFW_ADD_RULE_EX_ACL, &r);
  }
};

TEST_F(Commands, RuleSetsAreDeclaredInOrderAndABatchEndsWithAConvertedRule) {
  struct Case {
    std::uint16_t ruleSet, type;
    std::int32_t status;
  } cases[] = {{0, 4, -22}, {5, 8, -22}, {5, 1, -22}, {5, 2, -22}, {5, 4, 0}, {5, 4, 0}, {7, 12, 0}};
  for (const Case& c : cases) EXPECT_EQ(qzCfwAddRuleSet(c.ruleSet, c.type), c.status) << c.ruleSet << "/" << c.type;
  EXPECT_EQ(rules::g_RuleSetOrder, (std::vector<std::uint16_t>{5, 5, 7}));
  EXPECT_EQ(frames(0x22005C), 0u);  // nothing is sent for a declaration

  // Every add of the batch asks for the FTP helper until one converts a rule.
  QZ_CFW_ACL_RULE r = aclRule();
  EXPECT_EQ(qzCfwAddRuleEx(5, 1, 2, &r), -22);
  EXPECT_EQ(addAcl(5, 1), 0);
  EXPECT_EQ(addAcl(5, 2), 0);
  EXPECT_EQ(frames(0x22005C), 2u);
  EXPECT_TRUE(driverRules().helperEnabled("FTP"));
  EXPECT_FALSE(rules::g_RuleSetDeclPending);

  clearLog();
  EXPECT_EQ(qzCfwAddRuleSet(9, 4), 0);
  EXPECT_TRUE(logged("[qzCfwAddRuleSet] clear ruleset values. count=0"));
  EXPECT_EQ(rules::g_RuleSetOrder, (std::vector<std::uint16_t>{9}));
}

TEST_F(Commands, AnAclRuleLivesAsFiltersThatTheDriverNamesPerRule) {
  qztest::ExpectAclRulesBecomeFiltersTheDriverNamesPerRule(host());
  EXPECT_TRUE(aclFilters().empty());
  EXPECT_EQ(driverRules().filterCount(), 0u);
}

TEST_F(Commands, DisableAclLatchesForTheProcess) {
  machine().registry().setDword(channel::kPfwKey, "DisableACL", 1);
  EXPECT_EQ(addAcl(2, 1), 0);
  machine().registry().setDword(channel::kPfwKey, "DisableACL", 0);
  EXPECT_EQ(addAcl(2, 2), 0);
  EXPECT_TRUE(aclFilters().empty());
  EXPECT_EQ(frames(kGetRuleFilters), 0u);
  EXPECT_TRUE(rules::g_DisableAcl);
}

TEST_F(Commands, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  const std::string longText(2304, 'x');
  EXPECT_EQ(addRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, longText), QZ_CFW_E_TEXT_TOO_LONG);
  EXPECT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, longText), QZ_CFW_E_TEXT_TOO_LONG);
  EXPECT_EQ(qzCfwAddRule(1, 20, QZ_CFW_RULE_TYPE_GSS, nullptr, nullptr, 0), -22);
  EXPECT_EQ(qzCfwAddRuleEx(1, 1, QZ_CFW_ADD_RULE_EX_ACL, nullptr), -22);
  std::uint32_t cursor = 0;
  EXPECT_EQ(qzCfwShowRule(1, 1, 4, nullptr, nullptr), -22);
  EXPECT_EQ(qzCfwShowRule(1, 1, 4, &cursor, nullptr), -22);
  EXPECT_EQ(_rule_filter_delete(4, nullptr), -22);
  EXPECT_EQ(qzCfwDelRuleRangeEx(1, 1, 5, 2), QZ_CFW_E_RANGE_RULE_TYPE);
  EXPECT_TRUE(driver().frames().empty());
  // 2303 characters still fit, and unknown types only ask the driver.
  EXPECT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, std::string(2303, 'x')), QZ_CFW_RULE_SYNTAX_ERROR);
  EXPECT_EQ(addRule(1, 20, 16, "anything"), QZ_CFW_RULE_NO_FILTERS);
  EXPECT_EQ(addRule(0xFFFF, 0xFFFF, 4, "anything"), QZ_CFW_RULE_NO_FILTERS);
  EXPECT_TRUE(gssFilters().empty());
}

TEST_F(Commands, MacrosGoToTheDriverAndAreParsedLocally) {
  ASSERT_EQ(gssMacro("WEB = 80, 443"), 0);
  EXPECT_EQ(driver().gssMacros(), std::vector<std::string>{"WEB = 80, 443"});
  QZ_CFW_MACRO* m = nullptr;
  EXPECT_NE(rules::FindMacro("WEB", &m, QZ_CFW_RULE_TYPE_MACRO_GSS), nullptr);

  // A definition the driver refuses is not kept locally.
  driver().script(0x220004, {static_cast<std::int32_t>(0xC0000001), {}, {}, {}}, 1);
  EXPECT_EQ(gssMacro("MAIL = 25"), static_cast<std::int32_t>(0xC0000001));
  EXPECT_EQ(rules::FindMacro("MAIL", &m, QZ_CFW_RULE_TYPE_MACRO_GSS), nullptr);

  // The pattern loader's removal of every GSS macro: the driver's and the local ones.
  EXPECT_EQ(qzCfwInternalDelRuleRangeEx(1, 0, 0xFFFF, QZ_CFW_RULE_TYPE_MACRO_GSS), 0);
  EXPECT_TRUE(driver().gssMacros().empty());
  EXPECT_EQ(rules::FindMacro("WEB", &m, QZ_CFW_RULE_TYPE_MACRO_GSS), nullptr);
}

TEST_F(Commands, GssIndexesStayOnTheirSideOfTheExceptionLimit) {
  struct Case {
    bool exception;
    std::uint16_t index;
    std::int32_t status;
  } cases[] = {
      {true, kExceptLimit, 0},
      {true, kExceptLimit + 1, QZ_CFW_RULE_INDEX_RANGE},
      {true, kExceptLimit, QZ_CFW_RULE_EXISTS},  // the store refuses the second
      {false, kExceptLimit, QZ_CFW_RULE_INDEX_RANGE},
      {false, kExceptLimit + 1, 0},
      {false, kExceptLimit + 1, QZ_CFW_RULE_EXISTS},  // the driver names its filters
      {false, 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    const std::string line = c.exception ? exceptionRule("TCP", "", "", "", "80", "IN") : scanRule("TCP", "", "", "", "80", "IN");
    EXPECT_EQ(addRule(1, c.index, QZ_CFW_RULE_TYPE_GSS, line), c.status) << c.exception << " " << c.index;
  }
  EXPECT_TRUE(logged("[qzCfwAddRule] rule index = 10 already exists in g_GssExcptRuleFilterId"));
  // Index 0 names every exception rule when deleting, so no rule may live there.
  EXPECT_EQ(addRule(1, 0, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", "", "80", "IN")), QZ_CFW_RULE_INDEX_RANGE);
}

TEST_F(Commands, ParseFailuresAndADriverRefusalAddNothing) {
  EXPECT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, "STREAM,BOGUS"), QZ_CFW_RULE_SYNTAX_ERROR);
  EXPECT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, "# comment"), QZ_CFW_RULE_COMMENT_LINE);
  EXPECT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, "   "), QZ_CFW_RULE_EMPTY_LINE);
  driverRules().setGssCheckStatus(static_cast<std::int32_t>(0xC0000C99));
  EXPECT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "", "", "", "", "IN")), static_cast<std::int32_t>(0xC0000C99));
  EXPECT_TRUE(logged("[qzCfwAddRule] qzWfpCheckGssRule failed, ret = c0000c99"));
  EXPECT_TRUE(gssFilters().empty());
  EXPECT_EQ(streamFilters(), 0u);
}

TEST_F(Commands, AFailedFilterAdditionLeavesNoPartOfTheRule) {
  qztest::ExpectAFailedFilterAdditionLeavesNoPartOfTheRule(host());
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

TEST_F(Commands, AnExceptionAndAScanRuleBecomeFiltersAndGo) {
  qztest::ExpectGssRulesBecomeFiltersAndGo(host());
  EXPECT_TRUE(rules::g_GssExcptRuleStr.empty());
  EXPECT_EQ(driverRules().filterCount(), 0u);
}

TEST_F(Commands, GssRulesAddTheStreamFiltersOnceAndTheLastScanRuleTakesThemAway) {
  ASSERT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "", "", "", "80", "IN")), 0);
  ASSERT_EQ(addRule(1, 21, QZ_CFW_RULE_TYPE_GSS, scanRule("UDP", "", "", "", "53", "OUT")), 0);
  ASSERT_EQ(addRule(1, 2, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", "", "80", "IN")), 0);
  EXPECT_EQ(streamFilters(), 4u);
  EXPECT_EQ(gssFilters().size(), 6u);

  EXPECT_EQ(qzCfwDelRule(1, 20, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_EQ(streamFilters(), 4u);
  EXPECT_EQ(qzCfwDelRule(1, 21, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_EQ(streamFilters(), 0u);  // exception filters call no callout
  EXPECT_EQ(gssFilters().size(), 2u);

  // Index 0 removes every exception rule.
  EXPECT_EQ(qzCfwDelRule(1, 0, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_TRUE(gssFilters().empty());
  EXPECT_TRUE(rules::g_GssExcptRuleFilterId.empty());
  EXPECT_TRUE(rules::g_GssExcptRuleStr.empty());
  EXPECT_EQ(count("There is no gss except rule"), kExceptLimit - 1u);
}

TEST_F(Commands, RangeDeletionOfGssRulesTakesExceptionsAndScanRules) {
  for (std::uint16_t i : {1, 4, 9}) ASSERT_EQ(addRule(1, i, 8, exceptionRule("TCP", "", "", "", std::to_string(i), "IN")), 0);
  for (std::uint16_t i : {11, 12, 30}) ASSERT_EQ(addRule(1, i, 8, scanRule("TCP", "", "", "", std::to_string(i), "IN")), 0);
  EXPECT_EQ(qzCfwDelRuleRangeEx(1, 4, 12, QZ_CFW_RULE_TYPE_GSS), 0);
  std::vector<std::uint16_t> left;
  for (auto& [index, ids] : rules::g_GssExcptRuleFilterId) left.push_back(index);
  EXPECT_EQ(left, (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(driverRules().filtersOf(1, 11, 8).empty());
  EXPECT_TRUE(driverRules().filtersOf(1, 12, 8).empty());
  EXPECT_FALSE(driverRules().filtersOf(1, 30, 8).empty());
  EXPECT_EQ(gssFilters().size(), 4u);  // index 1 and index 30, each IPv4 and IPv6
  EXPECT_EQ(streamFilters(), 4u);

  // Every type at once: the driver forgets the range's macros, and so does the process.
  ASSERT_EQ(gssMacro("GONE = 1.1.1.1"), 0);
  ASSERT_EQ(addRule(2, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "KEEP = 2.2.2.2"), 0);
  EXPECT_EQ(qzCfwDelRuleRange(1, 0, 0xFFFF), 0);
  EXPECT_EQ(gssFilters().size(), 2u);  // the exception rule is the library's, not the driver's
  EXPECT_EQ(streamFilters(), 0u);
  EXPECT_EQ(driver().gssMacros(), std::vector<std::string>{"KEEP = 2.2.2.2"});
  QZ_CFW_MACRO* m = nullptr;
  EXPECT_EQ(rules::FindMacro("GONE", &m, 2), nullptr);
  EXPECT_NE(rules::FindMacro("KEEP", &m, 2), nullptr);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// A scan rule of 9216 filters: one macro of 96 ports named 48 times, two directions, IPv4 only.
class Paging : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    std::string ports = "P = 1";
    for (int p = 2; p <= 96; ++p) ports += ", " + std::to_string(p);
    ASSERT_EQ(gssMacro(ports), 0);
    std::string many = "MANY = P";
    for (int i = 1; i < 48; ++i) many += ", P";
    ASSERT_EQ(gssMacro(many), 0);
    ASSERT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "10.0.0.1", "", "", "MANY", "ANY")), 0);
    ASSERT_EQ(gssFilters().size(), 9216u);
    ASSERT_EQ(driverRules().filtersOf(1, 20, 8).size(), 9216u);
    driver().clearJournal();
  }
};

TEST_F(Paging, DeletingARuleAsksAgainWhileTheDriverSaysMore) {
  EXPECT_EQ(qzCfwDelRule(1, 20, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_EQ(frames(kGetRuleFilters), 2u);
  EXPECT_TRUE(gssFilters().empty());
  EXPECT_EQ(driverRules().filterCount(), 0u);
}

TEST_F(Paging, RangeAndSetDeletionPageToo) {
  EXPECT_EQ(qzCfwDelRuleRange(1, 20, 20), 0);
  EXPECT_EQ(frames(kDelRuleRange), 2u);
  EXPECT_TRUE(gssFilters().empty());
  ASSERT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "10.0.0.1", "", "", "MANY", "ANY")), 0);
  EXPECT_EQ(qzCfwDelRuleSet(1, 0), 0);
  EXPECT_EQ(frames(kDelRuleSet), 2u);
  EXPECT_TRUE(gssFilters().empty());
  EXPECT_EQ(driverRules().filterCount(), 0u);
}

// Replies that name filters, as a driver that does not keep its word would send them.
std::string idList(std::uint32_t count, std::uint8_t more, const std::vector<UINT64>& ids) {
  std::string r(sizeof(QZ_CFW_FILTER_ID_LIST), '\0');
  std::memcpy(r.data(), &count, 4);
  r[4] = static_cast<char>(more);
  for (std::size_t i = 0; i < ids.size(); ++i) std::memcpy(r.data() + 8 + 8 * i, &ids[i], 8);
  return r;
}

TEST_F(Commands, RepliesThatLieEndTheWalk) {
  ASSERT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCPUDP", "", "", "", "", "ANY")), 0);
  auto ids = driverRules().filtersOf(1, 20, 8);
  ASSERT_EQ(ids.size(), 8u);
  driver().clearJournal();
  // Count 2 for three identifiers: all three are deleted, the over-count logged once.
  driver().script(kGetRuleFilters, {0, idList(2, 0, {ids[0], ids[1], ids[2]}), {}, {}}, 1);
  EXPECT_EQ(qzCfwDelRule(1, 20, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_EQ(count("total filters over filterCnt!"), 1u);
  EXPECT_EQ(driverRules().filtersOf(1, 20, 8).size(), 5u);

  // A more flag that never clears, with the same identifiers or none at all.
  for (const std::vector<UINT64>& named : {std::vector<UINT64>{ids[3], ids[4]}, std::vector<UINT64>{}}) {
    driver().clearJournal();
    driver().script(kGetRuleFilters, {0, idList(8192, 1, named), {}, {}});
    EXPECT_EQ(qzCfwDelRule(1, 20, QZ_CFW_RULE_TYPE_GSS), 0);
    EXPECT_LE(frames(kGetRuleFilters), 2u);
    driver().clearScripts();
  }
  driver().script(kDelRuleSet, {0, idList(1, 1, {0x7777}), {}, {}});
  EXPECT_EQ(qzCfwDelRuleSet(1, 0), 0);
  EXPECT_EQ(frames(kDelRuleSet), 2u);
  driver().clearScripts();
  EXPECT_EQ(qzCfwDelRule(1, 20, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_TRUE(gssFilters().empty());
}

// A driver naming new identifiers on every page: one rule holds at most 131072 filters (16
// pages), so the walk ends there with a status instead of deleting for hours.
TEST_F(Commands, ARuleWalkEndsAfterThePagesOneRuleCanFill) {
  UINT64 next = 0x100000;
  driver().on(kGetRuleFilters, [&](const emu::drivers::Qzwfp::Request&) {
    std::vector<UINT64> ids(8192);
    for (UINT64& id : ids) id = next++;
    return emu::drivers::Qzwfp::Reply{0, idList(8192, 1, ids), {}, {}};
  });
  EXPECT_EQ(qzCfwDelRule(1, 20, QZ_CFW_RULE_TYPE_ACL), QZ_CFW_E_IO);
  EXPECT_EQ(frames(kGetRuleFilters), 16u);
}

TEST_F(Commands, AFailedDriverRequestOrEngineDeletionKeepsTheFilters) {
  ASSERT_EQ(qzCfwAddRuleSet(3, 4), 0);
  ASSERT_EQ(addAcl(3, 1), 0);
  auto ids = aclFiltersOf(3, 1);
  ASSERT_GE(ids.size(), 2u);
  const std::string before = snapshot();
  for (std::uint32_t code : {kGetRuleFilters, kDelRuleSet, kDelRuleRange}) {
    driver().script(code, {static_cast<std::int32_t>(0xC0000001), {}, {}, {}}, 1);
  }
  EXPECT_EQ(qzCfwDelRule(3, 1, 4), 0);
  EXPECT_EQ(qzCfwDelRuleSet(3, 4), 0);
  EXPECT_EQ(qzCfwDelRuleRange(3, 1, 1), 0);
  EXPECT_EQ(snapshot(), before);
  driver().clearScripts();

  // One refused deletion: that filter stays, the others go, the command still succeeds.
  engine().failCall(emu::bfe::Op::FilterDeleteById, 1, FWP_E_IN_USE);
  EXPECT_EQ(qzCfwDelRule(3, 1, 4), 0);
  EXPECT_EQ(aclFiltersOf(3, 1), std::vector<UINT64>{ids[0]});
  EXPECT_EQ(driverRules().filtersOf(3, 1, 4), std::vector<UINT64>{ids[0]});
  EXPECT_EQ(qzCfwDelRule(3, 1, 4), 0);
  EXPECT_TRUE(aclFiltersOf(3, 1).empty());
}

// Each driver request of an add failing in turn: what the add returns and whether its filters stay.
TEST_F(Commands, AFailingDriverRequestDuringAnAdd) {
  constexpr std::int32_t kRefused = static_cast<std::int32_t>(0xC0000001);
  struct Case {
    const char* what;
    std::uint32_t code;
    std::int32_t status;
    bool filtersStay;
  } cases[] = {
      {"gss lookup", kGetRuleFilters, kRefused, false},
      {"gss check", kCheckGssRule, kRefused, false},
      {"acl helper", 0x22005C, 0, true},        // the helper's status is not used
      {"acl lookup", kGetRuleFilters, 0, true},  // nor is the existence check's
      {"teredo copy", kAddTeredoRule, kRefused, false},  // the rule's filters are taken back
  };
  std::uint16_t index = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = snapshot();
    driver().script(c.code, {kRefused, {}, {}, {}}, 1);
    std::int32_t status;
    const std::string what = c.what;
    if (what.rfind("gss", 0) == 0) {
      status = addRule(1, index, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "", "", "", "80", "IN"));
    } else if (what.rfind("acl", 0) == 0) {
      rules::g_RuleSetDeclPending = true;
      status = addAcl(2, index);
    } else {
      const QZ_CFW_ACL_RULE acl = aclRule();
      QZ_CFW_TEREDO_RULE t{};
      std::memcpy(&t, &acl, offsetof(QZ_CFW_TEREDO_RULE, driverFlag));  // the fields both records share
      t.driverFlag = 1;
      status = qzCfwAddRuleEx(2, index, QZ_CFW_ADD_RULE_EX_TEREDO, &t);
    }
    driver().clearScripts();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(snapshot() != before, c.filtersStay);
    ++index;
  }
}

TEST_F(Commands, ShowRuleSeedsTheCursorAndWalksTheDriversRules) {
  struct Seed {
    std::uint16_t ruleSet, index;
    std::uint32_t cursor;
  } seeds[] = {{0, 0, 0xFFFFFFFF}, {0, 5, 0xFFFF0000}, {3, 0, 0x0000FFFF}, {3, 5, 0}};
  alignas(8) QZ_CFW_RULE_REQUEST buffer{};
  QZ_CFW_RULE_REQUEST* out = &buffer;
  for (const Seed& s : seeds) {
    driver().clearJournal();
    std::uint32_t cursor = 0;
    qzCfwShowRule(s.ruleSet, s.index, 0, &cursor, &out);
    EXPECT_EQ(cursor, s.cursor);
    QZ_CFW_RULE_REQUEST sent{};
    auto f = driver().frames(kShowRule);
    ASSERT_EQ(f.size(), 1u);
    std::memcpy(&sent, f[0].payload.data(), sizeof sent);
    EXPECT_EQ(std::uint32_t{sent.cursor}, s.cursor);
  }

  ASSERT_EQ(gssMacro("A = 1.1.1.1"), 0);
  ASSERT_EQ(gssMacro("B = 2.2.2.2"), 0);
  ASSERT_EQ(addRule(1, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "", "", "", "80", "IN")), 0);
  std::vector<std::string> texts;
  std::uint32_t cursor = 0;
  for (int guard = 0; guard < 10; ++guard) {
    ASSERT_EQ(qzCfwShowRule(1, 0, 0, &cursor, &out), 0);
    texts.emplace_back(buffer.text);
    cursor = buffer.cursor;
    if (cursor == 0) break;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"A = 1.1.1.1", "B = 2.2.2.2", scanRule("TCP", "", "", "", "80", "IN")}));
  EXPECT_EQ(qzCfwShowRule(2, 0, 0, &(cursor = 0), &out), QZ_CFW_RULE_NO_FILTERS);
}

TEST_F(Commands, ShowRuleBoundsWhatTheDriverReturns) {
  alignas(8) QZ_CFW_RULE_REQUEST buffer{};
  QZ_CFW_RULE_REQUEST* out = &buffer;
  std::uint32_t cursor = 0;
  std::string full(2848, 'x');
  driver().script(kShowRule, {0, full, {}, {}}, 1);
  EXPECT_EQ(qzCfwShowRule(1, 1, 0, &cursor, &out), 0);
  EXPECT_EQ(std::string(buffer.text).size(), 2303u);
  // A short reply leaves the rest as it was; a long one is refused.
  std::memset(&buffer, 0, sizeof buffer);
  driver().script(kShowRule, {0, std::string(100, 'y'), {}, {}}, 1);
  EXPECT_EQ(qzCfwShowRule(1, 1, 0, &cursor, &out), 0);
  EXPECT_EQ(std::string(buffer.text).size(), 100u - 14u);
  driver().script(kShowRule, {0, full, 2848 + 4 + 16, {}}, 1);
  EXPECT_EQ(qzCfwShowRule(1, 1, 0, &cursor, &out), -105);
}

}  // namespace
