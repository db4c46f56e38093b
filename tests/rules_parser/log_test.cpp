// Parse errors reach the debug log at the error level, once per failing line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rule_lines.h"
#include "support/fixture.h"

namespace {

using rules_test::lineWith;

class RuleParseLog : public qztest::LibraryTest {
 protected:
  std::vector<std::string> parseErrors() const {
    std::vector<std::string> out;
    for (const std::string& line : logLines()) {
      if (line.find("rule parse error") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(RuleParseLog, MessageReachesTheLogAtErrorLevel) {
  struct Case { std::string line; std::string message; };
  const std::vector<Case> cases = {
      {lineWith(3, "TCPX"), "rule parse error : Invalid protocol name at 3rd field."},
      {lineWith(11, "7x"), "rule parse error : Delimiter error after 11th field."},
  };
  for (const auto& c : cases) {
    clearLog();
    QZ_CFW_GSS_RULE rule{};
    std::uint32_t isException = 0;
    EXPECT_EQ(rules::ParseGSScanRule(c.line.c_str(), &rule, &isException), rules::kGssRuleInvalid);
    const auto lines = parseErrors();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_NE(lines[0].find("!!!"), std::string::npos) << lines[0];
    EXPECT_TRUE(logged(c.message)) << lines[0];
  }
}

TEST_F(RuleParseLog, SilentFailuresAndMacroLinesLogNothing) {
  clearLog();
  QZ_CFW_GSS_RULE rule{};
  std::uint32_t isException = 0;
  EXPECT_EQ(rules::ParseGSScanRule("ACCESS,TCP,1.2.3.4,5.6.7.8", &rule, &isException), rules::kGssRuleInvalid);
  EXPECT_EQ(rules::ParseMacroDefinition("BAD = 1.2.3.4, 80", 2), QZ_CFW_RULE_SYNTAX_ERROR);
  EXPECT_TRUE(parseErrors().empty());
  rules::ResetState();
}

}  // namespace
