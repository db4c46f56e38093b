// Rule deletions keep the driver, the engine, the exception store and the macro list in step:
// each deletion takes exactly what the driver forgets, and no filter is left that nothing names.
#include "rules_fixture.h"
#include "wfp/wfp.h"

namespace {

using namespace rules_test;
using emu::bfe::Op;

class RuleState : public RulesTest {
 protected:
  bool hasMacro(const char* name) {
    QZ_CFW_MACRO* m = nullptr;
    return rules::FindMacro(name, &m, rules::kGssMacroMask) != nullptr;
  }
};

// The driver forgets a macro only through a range deletion: deleting one rule of a macro type
// must ask for that, or the index can never be used again.
TEST_F(RuleState, DeletingAMacroRuleFreesItsIndexAndLeavesTheOthers) {
  ASSERT_EQ(addRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "ONE = 1.1.1.1"), 0);
  ASSERT_EQ(addRule(1, 2, QZ_CFW_RULE_TYPE_MACRO_GSS, "TWO = 2.2.2.2"), 0);
  ASSERT_EQ(addRule(2, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "SET2 = 3.3.3.3"), 0);
  EXPECT_EQ(qzCfwDelRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS), 0);
  EXPECT_FALSE(hasMacro("ONE"));
  EXPECT_TRUE(hasMacro("TWO"));
  EXPECT_TRUE(hasMacro("SET2"));
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  EXPECT_EQ(addRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "ONE = 4.4.4.4"), 0);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");

  // A deletion the driver refuses keeps the macro on both sides and says so.
  driver().script(kDelRuleRange, {QZ_CFW_E_IO, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwDelRule(1, 2, QZ_CFW_RULE_TYPE_MACRO_GSS), QZ_CFW_E_IO);
  EXPECT_TRUE(hasMacro("TWO"));
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// A set deletion of every type: the set's macros and the interception filters of its last GSS
// rule go with it, as the driver forgets them.
TEST_F(RuleState, DeletingASetOfEveryTypeTakesItsMacrosAndTheInterceptionFilters) {
  ASSERT_EQ(addRule(3, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "NET = 10.0.0.0/8"), 0);
  ASSERT_EQ(addRule(3, 20, QZ_CFW_RULE_TYPE_GSS, scanRule("TCP", "NET", "", "", "80", "OUT")), 0);
  ASSERT_EQ(streamFilters(), 4u);
  EXPECT_EQ(qzCfwDelRuleSet(3, 0), 0);
  EXPECT_TRUE(gssFilters().empty());
  EXPECT_EQ(streamFilters(), 0u);
  EXPECT_FALSE(hasMacro("NET"));
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// Type 12 has bit 3 set, but a Teredo rule is no GSS rule: its deletion leaves the exception
// rules alone, index 0 included.
TEST_F(RuleState, DeletingATeredoRuleLeavesTheExceptionRules) {
  ASSERT_EQ(addRule(1, 2, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", "", "22", "IN")), 0);
  for (std::uint16_t index : {2, 0}) {
    EXPECT_EQ(qzCfwDelRule(1, index, QZ_CFW_RULE_TYPE_TEREDO), 0);
    EXPECT_EQ(rules::g_GssExcptRuleFilterId.count(2), 1u) << index;
    EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  }
}

// Another session holding the engine past the wait: the lock filters stay, so must their
// identifiers, and the deletion says it failed; the next one removes them.
TEST_F(RuleState, EmergencyLockFiltersThatCannotBeDeletedKeepTheirIdentifiers) {
  const QZ_CFW_ACL_RULE rule = aclRule();
  ASSERT_EQ(qzCfwAddRuleEx(QZ_CFW_RULE_SET_EMERGENCY, 1, QZ_CFW_ADD_RULE_EX_ACL, &rule), 0);
  const os::UINT64 v4 = wfp::g_EmergencyLockFilterIdV4, v6 = wfp::g_EmergencyLockFilterIdV6;
  ASSERT_NE(v4, 0u);
  ASSERT_NE(v6, 0u);
  for (Op op : {Op::TransactionBegin, Op::TransactionCommit}) {
    SCOPED_TRACE(static_cast<int>(op));
    engine().failCall(op, 1, os::FWP_E_TIMEOUT, 0);  // every call: the retries too
    EXPECT_EQ(qzCfwDelRule(QZ_CFW_RULE_SET_EMERGENCY, 1, QZ_CFW_RULE_TYPE_ACL), QZ_CFW_E_IO);
    engine().clearFailures();
    EXPECT_EQ(wfp::g_EmergencyLockFilterIdV4, v4);
    EXPECT_EQ(wfp::g_EmergencyLockFilterIdV6, v6);
    EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  }
  EXPECT_EQ(qzCfwDelRule(QZ_CFW_RULE_SET_EMERGENCY, 1, QZ_CFW_RULE_TYPE_ACL), 0);
  EXPECT_EQ(wfp::g_EmergencyLockFilterIdV4, 0u);
  EXPECT_TRUE(aclFilters().empty());
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// The driver forgets a set's rules when it names their filters: one the engine would not delete
// is kept by the library, and the next deletion command deletes it.
TEST_F(RuleState, AFilterTheEngineWouldNotDeleteIsTriedAgainByTheNextDeletion) {
  const QZ_CFW_ACL_RULE rule = aclRule();
  ASSERT_EQ(qzCfwAddRuleEx(2, 5, QZ_CFW_ADD_RULE_EX_ACL, &rule), 0);
  ASSERT_GT(aclFilters().size(), 1u);
  engine().failCall(Op::FilterDeleteById, 1, os::FWP_E_IN_USE);
  EXPECT_EQ(qzCfwDelRuleSet(2, QZ_CFW_RULE_TYPE_ACL), 0);
  EXPECT_EQ(aclFilters().size(), 1u);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  EXPECT_EQ(qzCfwDelRuleSet(7, QZ_CFW_RULE_TYPE_ACL), 0);
  EXPECT_TRUE(aclFilters().empty());
  EXPECT_TRUE(rules::g_UndeletedFilterIds.empty());
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

}  // namespace
