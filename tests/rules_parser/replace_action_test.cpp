#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rule_lines.h"

namespace {

using rules_test::lineWith;

std::optional<std::string> replace(const char* line) {
  std::unique_ptr<char, decltype(&std::free)> out(rules::RuleReplaceAction(line), &std::free);
  if (!out) return std::nullopt;
  return std::string(out.get());
}
std::optional<std::string> replace(const std::string& line) { return replace(line.c_str()); }

TEST(RuleReplaceAction, ReplacesTheActionAndAppendsCrLf) {
  struct Case { std::string line; std::string expected; };
  const std::vector<Case> cases = {
      {"ACCESS,TCP,1.1.1.1,2.2.2.2,80,443,IN,0,0,0,drop,0,1:2:x",
       "ACCESS,TCP,1.1.1.1,2.2.2.2,80,443,IN,0,0,0,ACCEPT,0,1:2:x\r\n"},
      // Spaces after commas are skipped; those inside the action field go with it.
      {"ACCESS, TCP, , , , 80, IN, , , ,  DROP  , 0, 1:2:x, GET /",
       "ACCESS, TCP, , , , 80, IN, , , ,  ACCEPT, 0, 1:2:x, GET /\r\n"},
      {"ACCESS,TCP,,,,,IN,,,,X,", "ACCESS,TCP,,,,,IN,,,,ACCEPT,\r\n"},
      // The copy ends at the line end.
      {"ACCESS,TCP,,,,,IN,,,,DROP,0,\nnext line", "ACCESS,TCP,,,,,IN,,,,ACCEPT,0,\r\n"},
      {"ACCESS,TCP,,,,,IN,,,,DROP,0\r\n", "ACCESS,TCP,,,,,IN,,,,ACCEPT,0\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace(c.line), c.expected) << c.line;
  }
}

const std::string kPrefix = "ACCESS,TCP,,,,,IN,,,,DROP,0,";

TEST(RuleReplaceAction, LeavesLinesAlone) {
  const std::vector<std::string> lines = {
      "ACCESS,TCP,,,,,IN,,,,Accept,0,1:2:x",    // ACCEPT in any case
      "ACCESS,TCP,,,,,IN,,,,accept ,0,1:2:x",
      "ACCESS,TCP,,,,,IN,,,,ACCEPTED,0,1:2:x",  // only the first six characters count
      "ACCESS,TCP,,,,,IN,,,,DROP",              // the action is the last field
      "ACCESS,TCP,,,,,IN,,,,DROP\r\n",
      "ACCESS,TCP,,,,,IN,,,,,0",                // empty action
      "ACCESS,TCP,,,,,IN,,,,",
      "ACCESS,TCP,,,,,IN,,,",                   // fewer than eleven fields
      "ACCESS,TCP,,,,,IN,,,\n,DROP,0",
      "# ACCESS,TCP,,,,,IN,,,,DROP,0",
      "   ",
      "",
      kPrefix + std::string(2048 - kPrefix.size(), 'c'),  // a 2048-byte line
      std::string(2048, 'f') + ",TCP,,,,,IN,,,,DROP,0",               // a 2048-byte field
  };
  for (const auto& line : lines) {
    EXPECT_EQ(replace(line), std::nullopt) << line.substr(0, 60);
  }
  EXPECT_EQ(replace(nullptr), std::nullopt);
}

TEST(RuleReplaceAction, LongestLineIsReplaced) {
  const std::string line = kPrefix + std::string(2047 - kPrefix.size(), 'c');
  ASSERT_EQ(line.size(), 2047u);
  auto out = replace(line);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->size(), 2047u + 2 + 2);
}

TEST(RuleReplaceAction, ResultParsesAsAcceptRule) {
  const std::string scan = lineWith(0, "", ",GET /index");
  auto out = replace(scan);
  ASSERT_TRUE(out.has_value());
  auto r = rules_test::parse(*out);
  ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
  EXPECT_EQ(r.rule.action, QZ_CFW_GSS_ACTION_ACCEPT);
  EXPECT_EQ(r.isException, 0u);

  // An exception rule with a trailing comma stays an exception rule after the rewrite.
  out = replace(lineWith(0, "", ","));
  ASSERT_TRUE(out.has_value());
  r = rules_test::parse(*out);
  ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
  EXPECT_EQ(r.isException, 1u);
}

}  // namespace
