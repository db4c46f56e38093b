// Loading and unloading the firewall pattern, the reader's statuses on crafted files, and the
// rollback of a failed load.
#include <gtest/gtest.h>

#include "common/endian.h"
#include "pattern/container.h"
#include "pattern_files/pattern_fixture.h"
#include "support/shared_flows.h"

namespace pattern_test {
namespace {

using Keys = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
constexpr std::uint16_t kGssType = QZ_CFW_RULE_TYPE_GSS;

// The rule part is listed first: macros are loaded first all the same.
std::string goodPattern() { return fwContainer({{ruleText(), kRules}, {macroText(), kMacros}}); }

using FirewallPattern = PatternTest;

TEST_F(FirewallPattern, LoadsMacrosThenRulesAndUnloadsToTheStateBefore) {
  const std::string before = state();
  qztest::ExpectTheFirewallPatternLoadsAndUnloads(host(), "C:\\patterns\\");
  EXPECT_TRUE(logged("[qzCfwLoadPatternFile] called (C:\\patterns\\fw.ptn)"));
  EXPECT_TRUE(logged("[qzCfwLoadPatternFile] Ret=0 (0x0))"));
  EXPECT_TRUE(logged("[qzCfwLoadPatternFile] called (Unloading)"));
  EXPECT_TRUE(state() == before) << "the process's macros and exception store too";
}

// The library's packer (the tool's pack) writes what the file layout says, byte for byte; a
// part it cannot seal leaves the image as it was.
TEST_F(FirewallPattern, PackerWritesTheLayoutAndRefusesATooShortPart) {
  std::string image;
  ASSERT_TRUE(pattern::PackFormat1Container({{kRules, ruleText()}, {kMacros, macroText()}}, 0x50F00005, &image));
  EXPECT_TRUE(image == goodPattern());
  EXPECT_FALSE(pattern::PackFormat1Container({{kRules, ruleText()}, {kMacros, std::string(16, 'x')}}, 7, &image));
  EXPECT_TRUE(image == goodPattern());
}

TEST_F(FirewallPattern, LastLineWithoutLineFeedIsNotInstalledAndIndicesInUseAreReplaced) {
  const std::string rule = rules_test::scanRule("TCP", "", "", "", "80", "OUT");
  ASSERT_EQ(addRule(1, 11, kGssType, rule), 0);  // left by an earlier failed load
  std::string path = write("fw.ptn", fwContainer({{rule + "\n" + rule, kRules}}));
  ASSERT_EQ(qzCfwLoadPatternFile(path.c_str()), 0);
  EXPECT_EQ(driverRuleKeys(), (Keys{{kGssType, 11}}));
}

TEST_F(FirewallPattern, PassModeInstallsEveryRuleWithAcceptAsItsAction) {
  machine().registry().setDword("SOFTWARE\\Vestrix\\KPL\\PFW", "EnableGssPassMode", 1);
  std::string path = write("fw.ptn", goodPattern());
  ASSERT_EQ(qzCfwLoadPatternFile(path.c_str()), 0);
  EXPECT_TRUE(logged("[addPatterns] GssPassMode = 1"));
  EXPECT_TRUE(logged("GSS_Pass RuleReplaceAction success"));
  for (const auto& r : driverRules().rules())
    if (r.type == kGssType) {
      EXPECT_NE(r.text.find(",ACCEPT,"), std::string::npos) << r.text;
    }
}

// Each crafted file gets its status and installs nothing.
TEST_F(FirewallPattern, CraftedFilesGetTheirStatusAndInstallNothing) {
  using QzCommon::Endian::StoreBe32;
  using QzCommon::Endian::StoreBe16;
  const std::string good = goodPattern();
  // Offsets in the good image: table at 32 (two entries), first record at 64, its part header at 80.
  auto edit = [&](auto change) {
    std::string image = good;
    change(reinterpret_cast<std::uint8_t*>(image.data()), image);
    return image;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::int32_t status;
  } cases[] = {
      {"empty file", "", -5},
      {"magic", edit([](std::uint8_t* p, std::string&) { p[0] = 'X'; }), -703},
      {"format 2", edit([](std::uint8_t* p, std::string&) { StoreBe16(p + 4, 2); }), -702},
      {"count past the file", edit([](std::uint8_t* p, std::string&) { StoreBe32(p + 12, 0x10000000); }), -105},
      {"offset past the file", edit([](std::uint8_t* p, std::string& s) { StoreBe32(p + 44, static_cast<std::uint32_t>(s.size())); }), -105},
      {"part header past the end", edit([](std::uint8_t* p, std::string& s) { StoreBe32(p + 44, static_cast<std::uint32_t>(s.size() - 10)); }), -105},
      {"encrypted length past the file", edit([](std::uint8_t* p, std::string&) { StoreBe32(p + 80, 0x7FFFFFF0); }), -105},
      {"plain length past the file", edit([](std::uint8_t* p, std::string&) { StoreBe32(p + 84, 0x7FFFFFF0); }), -105},
      {"truncated body", good.substr(0, good.size() - 16), -105},
      {"flags", edit([](std::uint8_t* p, std::string&) { StoreBe16(p + 34, 0); }), -707},
      {"damaged body", edit([](std::uint8_t* p, std::string&) { p[80 + 24 + 40] ^= 1; }), -705},
      {"plain above encrypted length", edit([](std::uint8_t* p, std::string&) {
         std::uint32_t enc = QzCommon::Endian::LoadBe32(p + 80);
         StoreBe32(p + 84, enc + 1);
       }), -705},
      {"encrypted length not a multiple of 16", edit([](std::uint8_t* p, std::string&) {
         StoreBe32(p + 80, QzCommon::Endian::LoadBe32(p + 80) - 1);
       }), -705},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    std::string path = write("crafted.ptn", c.bytes);
    EXPECT_EQ(qzCfwLoadPatternFile(path.c_str()), c.status) << c.what;
    EXPECT_TRUE(state() == before) << c.what;
  }
  EXPECT_EQ(qzCfwLoadPatternFile("C:\\patterns\\missing.ptn"), -2);
  EXPECT_EQ(machine().heap().liveBlocks(), 0u);
}

TEST_F(FirewallPattern, EntriesWithReservedFieldsOrOtherTypesAreSkipped) {
  Part reserved{macroText(), kMacros};
  reserved.reserved0 = 1;
  std::string path = write("fw.ptn", fwContainer({reserved, {"ignored application list part", 0x8000},
                                                   {rules_test::scanRule("TCP", "", "", "", "80", "OUT") + "\n", kRules}}));
  ASSERT_EQ(qzCfwLoadPatternFile(path.c_str()), 0);
  EXPECT_EQ(driverRuleKeys(), (Keys{{kGssType, 11}}));
}

// A failing n-th line: its part is undone as the loader defines, and the macros of the same load
// go with a failing rule part, so nothing of the pattern stays.
TEST_F(FirewallPattern, AFailingLineTakesBackWhatTheLoadInstalled) {
  const std::string good = rules_test::scanRule("TCP", "", "", "", "80", "OUT");
  ASSERT_EQ(addRule(1, 3, kGssType, rules_test::exceptionRule("TCP", "", "", "", "22", "IN")), 0);
  // Exception filters alone keep no interception filters once a deletion looks (the removal rule).
  ASSERT_EQ(qzCfwInternalDelRuleRangeEx(1, 11, 65535, kGssType), 0);
  for (int n = 1; n <= 3; ++n) {
    std::string rules;
    for (int i = 1; i <= 3; ++i) rules += (i == n ? std::string("STREAM,garbage") : good) + "\n";
    const std::string before = state();
    std::string path = write("fw.ptn", fwContainer({{macroText(), kMacros}, {rules, kRules}}));
    EXPECT_EQ(qzCfwLoadPatternFile(path.c_str()), QZ_CFW_RULE_SYNTAX_ERROR) << n;
    EXPECT_TRUE(state() == before) << n;  // the exception rule stays
  }
  // A failing macro line takes back the load's macros and nothing else: the exception rule and a
  // macro of another rule set stay.
  ASSERT_EQ(addRule(2, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "OTHER = 2.2.2.2"), 0);
  const std::string before = state();
  const std::string tooLong = "B = " + std::string(3000, '1') + "\n";
  std::string path = write("fw.ptn", fwContainer({{"A = 1.1.1.1\n" + tooLong, kMacros}, {good + "\n", kRules}}));
  EXPECT_EQ(qzCfwLoadPatternFile(path.c_str()), QZ_CFW_E_TEXT_TOO_LONG);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(rules::g_GssExcptRuleStr.count(3), 1u);
  EXPECT_EQ(driverVersion(), 0u);
  // A failing rule line after two macro parts takes back both parts' macros, not the other set's.
  path = write("fw.ptn", fwContainer({{"A = 1.1.1.1\nC = 3.3.3.3\n", kMacros}, {"D = 4.4.4.4, 5.5.5.5, 6.6.6.6, 7.7.7.7\n", kMacros},
                                      {good + "\nSTREAM,garbage\n", kRules}}));
  EXPECT_EQ(qzCfwLoadPatternFile(path.c_str()), QZ_CFW_RULE_SYNTAX_ERROR);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// The driver takes version 0 for "no pattern loaded": a file whose version is 0 could never be
// unloaded, so it is refused before anything is installed. An unload whose deletion the driver
// refuses fails, and the pattern stays loaded, to be unloaded again.
TEST_F(FirewallPattern, NoPatternIsLeftThatCannotBeUnloaded) {
  const std::string before = state();
  std::string path = write("v0.ptn", fwContainer({{macroText(), kMacros}, {ruleText(), kRules}}, 0x00100000));
  EXPECT_EQ(qzCfwLoadPatternFile(path.c_str()), QZ_CFW_E_PATTERN_FORMAT);
  EXPECT_TRUE(state() == before);

  path = write("v5.ptn", fwContainer({{macroText(), kMacros}, {ruleText(), kRules}}));
  ASSERT_EQ(qzCfwLoadPatternFile(path.c_str()), 0);
  const std::string loaded = state();
  driver().script(rules_test::kDelRuleRange, {QZ_CFW_E_IO, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwLoadPatternFile(nullptr), QZ_CFW_E_IO);
  EXPECT_EQ(driverVersion(), 5u);
  EXPECT_TRUE(state() == loaded);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
  EXPECT_EQ(qzCfwLoadPatternFile(nullptr), 0);
  EXPECT_TRUE(state() == before);
  EXPECT_EQ(qztest::RuleStateProblems(machine()), "");
}

// In a double-byte code page the trail byte of a character may be 0x5C: a folder ending in such
// a character (Shift JIS 0x95 0x5C) does not end in a backslash, and gets one.
TEST_F(FirewallPattern, TheNewestFileSearchReadsTheFolderByCharacters) {
#ifdef _WIN32
  // The emulated drive lies in a host folder, and Windows decodes an 8-bit name in its own code
  // page, not the emulated machine's.
  GTEST_SKIP() << "the host names the folder in its own code page";
#endif
  machine().system().setAnsiCodePage(932);
  const std::string folder = "C:\\patterns\\\x95\x5C";
  machine().fs().writeFile(folder + "\\v5.ptn", fwContainer({{ruleText(), kRules}}));
  char out[os::MAX_PATH] = {};
  ASSERT_EQ(qzCfwGetLastPatternFile(folder.c_str(), "*.ptn", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), folder + "\\v5.ptn");
  // Outside such a code page 0x5C is the backslash itself.
  machine().system().setAnsiCodePage(1252);
  ASSERT_EQ(qzCfwGetLastPatternFile(folder.c_str(), "*.ptn", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), folder + "v5.ptn");
}

TEST_F(FirewallPattern, VersionOfAFileAndTheNewestFileOfAFolder) {
  write("a.ptn", fwContainer({{ruleText(), kRules}}, 0x50F00003));
  write("b.ptn", fwContainer({{ruleText(), kRules}}, 0x00000007));
  write("c.ptn", fwContainer({{ruleText(), kRules}}, 0x7));
  write("list.ptn", qztest::container({{"x"}}, 99));  // format 2: no version here
  write("junk.ptn", "QZ");
  std::uint32_t version = 1;
  EXPECT_EQ(qzCfwGetPatternVersion(&version, "C:\\patterns\\a.ptn"), 0);
  EXPECT_EQ(version, 3u);
  EXPECT_EQ(qzCfwGetPatternVersion(&version, "C:\\patterns\\list.ptn"), -702);
  EXPECT_EQ(qzCfwGetPatternVersion(&version, "C:\\patterns\\junk.ptn"), -703);
  EXPECT_EQ(qzCfwGetPatternVersion(&version, "C:\\patterns\\none.ptn"), -2);
  EXPECT_EQ(qzCfwGetPatternVersion(nullptr, nullptr), -22);

  char out[260] = {};
  ASSERT_EQ(qzCfwGetLastPatternFile("C:\\patterns", "*.ptn", out, sizeof out), 0);
  std::string newest = out;
  EXPECT_TRUE(newest == "C:\\patterns\\b.ptn" || newest == "C:\\patterns\\c.ptn") << newest;
  EXPECT_EQ(qzCfwGetLastPatternFile("C:\\patterns\\", "a.ptn", out, sizeof out), 0);
  EXPECT_STREQ(out, "C:\\patterns\\a.ptn");
  EXPECT_EQ(qzCfwGetLastPatternFile("C:\\patterns\\", "a.ptn", out, 10), -105);
  EXPECT_EQ(qzCfwGetLastPatternFile("C:\\patterns", "*.none", out, sizeof out), -4);
  EXPECT_EQ(qzCfwGetLastPatternFile("C:\\patterns", "list.ptn", out, sizeof out), -2);
  EXPECT_EQ(qzCfwGetLastPatternFile("", "*.ptn", out, sizeof out), -22);
}

}  // namespace
}  // namespace pattern_test
