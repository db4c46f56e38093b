// The GSS exception pattern beside the executable: save, restore, and the old file kept when the
// save cannot write.
#include <gtest/gtest.h>

#include "common/endian.h"
#include "pattern/crypto_envelope.h"
#include "pattern_files/pattern_fixture.h"
#include "support/shared_flows.h"

namespace pattern_test {
namespace {

const std::string kFolder = "C:\\Program Files\\Vestrix\\PFW\\";
const std::string kPattern = kFolder + "qzgssxcpt.ptn";
const std::string kTemp = kFolder + "qzgssxcpt.tmp";

class GssExceptPattern : public PatternTest {
 protected:
  const std::string rule1 = rules_test::exceptionRule("TCP", "", "", "", "22", "IN");
  const std::string rule3 = rules_test::exceptionRule("UDP", "10.0.0.1", "", "", "53", "OUT");

  void addExceptions() {
    ASSERT_EQ(addRule(1, 1, QZ_CFW_RULE_TYPE_GSS, rule1), 0);
    ASSERT_EQ(addRule(1, 3, QZ_CFW_RULE_TYPE_GSS, rule3), 0);
  }
  std::optional<std::string> file(const std::string& path) { return machine().fs().readFile(path); }

  // The text of the one part of a sealed exception pattern, checking the layout on the way.
  std::string openedText(std::string image) {
    using QzCommon::Endian::LoadBe32;
    auto* p = reinterpret_cast<std::uint8_t*>(image.data());
    EXPECT_EQ(image.substr(0, 4), "QZFP");
    EXPECT_EQ(LoadBe32(p + 4), 0x00010000u);  // format 1, reserved 0
    EXPECT_EQ(LoadBe32(p + 8), 0x50F00005u);
    EXPECT_EQ(LoadBe32(p + 12), 1u);
    EXPECT_EQ(image.substr(32, 16), std::string("\0\x01\0\x01\0\0\0\0\0\0\0\0\0\0\0\x40", 16));
    EXPECT_EQ(image.substr(48, 16), image.substr(32, 16));
    QZ_CFW_PATTERN_PART_HEADER h{};
    std::memcpy(&h, p + 64, sizeof h);
    pattern::PartHeaderToHostOrder(h);
    EXPECT_EQ(image.size(), 88u + h.encryptedLength);
    EXPECT_EQ(pattern::DecryptPatternPart(&h, p + 88, image.size() - 88), pattern::kPartOk);
    return image.substr(88, h.plainLength);
  }
};

TEST_F(GssExceptPattern, SaveRemovesTheRulesAndRestoreBringsBackTheSameStoresAndFilters) {
  qztest::ExpectGssExceptionsSavedAndRestored(host());
  EXPECT_TRUE(logged("[qzCfwLoadGssExceptFile] called (Unloading)"));
  EXPECT_TRUE(logged("[_SaveGssRulesToFile] Output gss exception rules [2] is empty, so just newline"));
  EXPECT_TRUE(logged("[qzCfwLoadGssExceptFile] called (any text)"));
  auto sealed = file(kPattern);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(openedText(*sealed), file(kTemp));
  EXPECT_FALSE(file(kTemp + ".new").has_value());
  EXPECT_EQ(rules::g_GssExcptRuleStr, (std::map<std::uint16_t, std::string>{{1, rule1}, {3, rule3}}));
}

TEST_F(GssExceptPattern, AFailingLineRemovesEveryExceptionRuleOfTheLoad) {
  write("x.ptn", "");  // the folder
  std::string text = "# GSS Exception Rule Part\n" + rule1 + "\nACCESS,garbage\n";
  machine().fs().writeFile(kPattern, fwContainer({{text, kRules}}));
  EXPECT_EQ(qzCfwLoadGssExceptFile("x"), QZ_CFW_RULE_SYNTAX_ERROR);
  EXPECT_TRUE(logged("[qzCfwLoadGssExceptFile]  _LoadGssExceptFile: failed (-1073738735)"));
  EXPECT_TRUE(rules::g_GssExcptRuleStr.empty());
  EXPECT_TRUE(gssFilters().empty());
  machine().fs().removeFile(kPattern);
  EXPECT_EQ(qzCfwLoadGssExceptFile("x"), -2);
}

// The macro part's indices are in use on the second load: each is deleted in the driver and
// installed again, so the second load succeeds and leaves what the first left.
TEST_F(GssExceptPattern, LoadingAPatternWithMacrosTwiceSucceeds) {
  write("x.ptn", "");  // the folder
  const std::string macros = "XM = 10.0.0.1, 10.0.0.2, 10.0.0.3\nXP = 22, 23\n";
  const std::string text = "# GSS Exception Rule Part\n" + rules_test::exceptionRule("TCP", "XM", "", "", "XP", "IN") + "\n";
  machine().fs().writeFile(kPattern, fwContainer({{macros, kMacros}, {text, kRules}}));
  ASSERT_EQ(qzCfwLoadGssExceptFile("x"), 0);
  const auto stores = rules::g_GssExcptRuleStr;
  const auto keys = driverRuleKeys();
  const std::size_t filters = gssFilters().size();
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  EXPECT_EQ(qzCfwLoadGssExceptFile("x"), 0);
  EXPECT_EQ(rules::g_GssExcptRuleStr, stores);
  EXPECT_EQ(driverRuleKeys(), keys);
  EXPECT_EQ(gssFilters().size(), filters);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// The parser stops at a line end: the store keeps the one line, and a second line is refused, so
// that the saved file loads back to exactly the rules that were saved.
TEST_F(GssExceptPattern, ARuleTextWithALineEndIsSavedAsOneLine) {
  ASSERT_EQ(addRule(1, 1, QZ_CFW_RULE_TYPE_GSS, rule1 + "\r\n"), 0);
  EXPECT_EQ(addRule(1, 2, QZ_CFW_RULE_TYPE_GSS, rule3 + "\n" + rule1), QZ_CFW_RULE_SYNTAX_ERROR);
  ASSERT_EQ(addRule(1, 3, QZ_CFW_RULE_TYPE_GSS, rule3), 0);
  const std::map<std::uint16_t, std::string> saved = {{1, rule1}, {3, rule3}};
  EXPECT_EQ(rules::g_GssExcptRuleStr, saved);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  ASSERT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);
  ASSERT_EQ(qzCfwLoadGssExceptFile("x"), 0);
  EXPECT_EQ(rules::g_GssExcptRuleStr, saved);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// A save that writes the text but cannot seal it leaves the text as the only copy of its rules:
// the next load installs them, whether the old pattern is readable or not, and the next save
// seals them.
TEST_F(GssExceptPattern, RulesASaveCouldNotSealAreLoadedFromItsText) {
  addExceptions();
  ASSERT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);  // a pattern of rules 1 and 3
  const std::string older = *file(kPattern);
  ASSERT_EQ(qzCfwLoadGssExceptFile("x"), 0);
  const std::string rule2 = rules_test::exceptionRule("TCP", "", "", "", "25", "OUT");
  ASSERT_EQ(addRule(1, 2, QZ_CFW_RULE_TYPE_GSS, rule2), 0);
  const auto stores = rules::g_GssExcptRuleStr;
  for (const std::string& pattern : {older, std::string("damaged")}) {
    SCOPED_TRACE(pattern.size());
    machine().faults().failNth("MoveFileExA", 2, 5);  // the sealed pattern's, after the text's
    ASSERT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);
    machine().faults().clearAll();
    EXPECT_TRUE(logged("qzCfwFlushGssRulesToFile failed (4)"));
    machine().fs().writeFile(kPattern, pattern);
    EXPECT_EQ(qzCfwLoadGssExceptFile("x"), 0);
    EXPECT_EQ(rules::g_GssExcptRuleStr, stores);
    EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  }
  ASSERT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);
  EXPECT_EQ(openedText(*file(kPattern)), *file(kTemp));
  ASSERT_EQ(qzCfwLoadGssExceptFile("x"), 0);
  EXPECT_EQ(rules::g_GssExcptRuleStr, stores);
}

// A text under 32 bytes is not sealed: the old pattern stays, the rules go all the same.
TEST_F(GssExceptPattern, ShortTextKeepsTheOldPattern) {
  machine().fs().writeFile(kPattern, "old pattern");
  channel::g_GssExceptLimit = 2;
  ASSERT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);
  EXPECT_EQ(file(kTemp), std::string("# GSS Exception Rule Part\r\n\r\n\r\n"));  // 31 bytes
  EXPECT_TRUE(logged("[qzCfwLoadGssExceptFile] qzCfwFlushGssRulesToFile failed (2)"));
  EXPECT_EQ(file(kPattern), std::string("old pattern"));
}

// Every file call of a save failing in turn: the old pattern stays byte for byte, no partial
// pattern is left, and the rules leave the driver all the same.
TEST_F(GssExceptPattern, AFailedFileCallKeepsTheOldPatternAndLeavesNoPartialFile) {
  const std::string old = "the pattern of the last save";
  auto save = [&](const char* op, unsigned nth) {
    machine().fs().writeFile(kPattern, old);
    machine().fs().removeFile(kTemp);
    addExceptions();
    if (nth != 0) machine().faults().failNth(op, nth, 5);
    const unsigned before = machine().faults().calls(op);
    EXPECT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);
    machine().faults().clearAll();
    return machine().faults().calls(op) - before;
  };
  for (const char* op : {"fopen", "fwrite", "MoveFileExA"}) {
    const unsigned calls = save(op, 0);
    ASSERT_GT(calls, 0u) << op;
    for (unsigned nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(nth));
      save(op, nth);
      EXPECT_EQ(file(kPattern), old);
      EXPECT_FALSE(file(kPattern + ".new").has_value());
      EXPECT_TRUE(rules::g_GssExcptRuleStr.empty());
      EXPECT_TRUE(gssFilters().empty());
    }
  }
}

}  // namespace
}  // namespace pattern_test
