#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rule_lines.h"

namespace {

using rules_test::ip;
using rules_test::lineWith;
using rules_test::parse;

// The macro list is process-wide: every test starts and ends with an empty one.
class MacroList : public ::testing::Test {
 protected:
  void SetUp() override { rules::ResetState(); }
  void TearDown() override { rules::ResetState(); }

  static void define(const std::string& line, std::uint16_t mask) {
    ASSERT_EQ(rules::ParseMacroDefinition(line.c_str(), mask), 0) << line;
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const QZ_CFW_MACRO* m = rules::FirstMacro(); m != nullptr; m = m->next) out.push_back(m->name);
    return out;
  }
  static const QZ_CFW_MACRO* find(const char* name, std::uint16_t mask) {
    QZ_CFW_MACRO* m = nullptr;
    return rules::FindMacro(name, &m, mask) != nullptr ? m : nullptr;
  }
};

TEST_F(MacroList, AddressListItems) {
  define("WEB = 10.0.0.1 , 10.1.0.0/16", 2);
  define("Hosts=%LocalIPAddress,!1.2.3.4:1.2.3.0,", 2);
  define("NONE =", 2);

  const QZ_CFW_MACRO* web = find("WEB", 2);
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->kind, rules::kMacroAddressList);
  EXPECT_EQ(web->mask, 2);
  ASSERT_EQ(web->count, 2u);
  EXPECT_EQ(web->addresses()[0].kind, QZ_CFW_ADDR_KIND_RANGE);
  EXPECT_EQ(web->addresses()[0].range.low, ip(10, 0, 0, 1));
  EXPECT_EQ(web->addresses()[0].range.high, ip(10, 0, 0, 1));
  EXPECT_EQ(web->addresses()[1].range.low, ip(10, 1, 0, 0));
  EXPECT_EQ(web->addresses()[1].range.high, ip(10, 1, 255, 255));

  const QZ_CFW_MACRO* hosts = find("Hosts", 2);
  ASSERT_NE(hosts, nullptr);
  ASSERT_EQ(hosts->count, 2u);
  EXPECT_EQ(hosts->addresses()[0].kind, QZ_CFW_ADDR_KIND_KEYWORD);
  EXPECT_EQ(hosts->addresses()[0].keyword, QZ_CFW_ADDR_KW_LOCAL);
  EXPECT_EQ(hosts->addresses()[1].kind, QZ_CFW_ADDR_KIND_NOT);
  EXPECT_EQ(hosts->addresses()[1].range.low, ip(1, 2, 3, 0));
  EXPECT_EQ(hosts->addresses()[1].range.high, ip(1, 2, 3, 4));

  const QZ_CFW_MACRO* none = find("NONE", 2);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->kind, rules::kMacroAddressList);
  EXPECT_EQ(none->count, 0u);
}

TEST_F(MacroList, PortListItems) {
  define("WEB_PORTS = 80, 443, 1100:1000", 1);
  const QZ_CFW_MACRO* m = find("WEB_PORTS", 1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, rules::kMacroPortList);
  ASSERT_EQ(m->count, 3u);
  EXPECT_EQ(m->ports()[0].kind, QZ_CFW_PORT_KIND_RANGE);
  EXPECT_EQ(m->ports()[0].range.low, 80);
  EXPECT_EQ(m->ports()[1].range.low, 443);
  EXPECT_EQ(m->ports()[2].range.low, 1000);
  EXPECT_EQ(m->ports()[2].range.high, 1100);
}

TEST_F(MacroList, LinesThatDefineNothing) {
  struct Case { std::string line; std::int32_t status; };
  const std::vector<Case> cases = {
      {"MIXED = 10.0.0.1, 80", QZ_CFW_RULE_SYNTAX_ERROR},
      {"MIXED = 80, 10.0.0.1", QZ_CFW_RULE_SYNTAX_ERROR},
      {"NOEQ 10.0.0.1", QZ_CFW_RULE_SYNTAX_ERROR},
      {"= 10.0.0.1", QZ_CFW_RULE_SYNTAX_ERROR},
      {"BAD = 65536", QZ_CFW_RULE_SYNTAX_ERROR},
      {"BAD = 10.0.0.1, !%LocalNetwork", QZ_CFW_RULE_SYNTAX_ERROR},
      {"BAD = 1.2.3.4 5.6.7.8", QZ_CFW_RULE_SYNTAX_ERROR},
      {"BAD\t= 1.2.3.4", QZ_CFW_RULE_SYNTAX_ERROR},
      {"  # A = 1.1.1.1", QZ_CFW_RULE_COMMENT_LINE},
      {"", QZ_CFW_RULE_EMPTY_LINE},
      {"   \r\n", QZ_CFW_RULE_EMPTY_LINE},
  };
  for (const auto& c : cases) {
    rules::ParseErrorCapture capture;
    EXPECT_EQ(rules::ParseMacroDefinition(c.line.c_str(), 2), c.status) << c.line;
    EXPECT_EQ(capture.text(), "") << c.line;  // macro items report nothing
  }
  EXPECT_EQ(rules::FirstMacro(), nullptr);
  EXPECT_EQ(rules::ParseMacroDefinition(nullptr, 2), QZ_CFW_RULE_SYNTAX_ERROR);
}

TEST_F(MacroList, LongNameKeepsFirst31Characters) {
  const std::string name(40, 'N');
  define(name + " = 1.1.1.1", 2);
  ASSERT_NE(rules::FirstMacro(), nullptr);
  EXPECT_EQ(std::string(rules::FirstMacro()->name), name.substr(0, 31));
}

TEST_F(MacroList, RulesNameMacrosByMask) {
  define("SERVERS = 10.0.0.1, 10.0.0.2", 2);
  define("PORTS = 80, 8080", 2);
  define("ACL_ONLY = 10.9.9.9", 1);

  auto r = parse(lineWith(5, "SERVERS", ""));
  ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
  EXPECT_EQ(r.rule.dstAddr.kind, QZ_CFW_ADDR_KIND_MACRO);
  EXPECT_EQ(r.rule.dstAddr.macro, find("SERVERS", 2));

  r = parse(lineWith(7, " PORTS "));
  ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
  EXPECT_EQ(r.rule.dstPort.kind, QZ_CFW_PORT_KIND_MACRO);
  EXPECT_EQ(r.rule.dstPort.macro, find("PORTS", 2));

  EXPECT_EQ(parse(lineWith(4, "ACL_ONLY")).error, "IP address format error at 4th field.");  // invisible
  EXPECT_EQ(parse(lineWith(4, "PORTS")).error, "IP address format error at 4th field.");
  EXPECT_EQ(parse(lineWith(6, "SERVERS")).error, "Port number format error at 6th field.");
  EXPECT_EQ(parse(lineWith(4, "servers")).error, "IP address format error at 4th field.");  // names are case-sensitive
  EXPECT_EQ(parse(lineWith(4, "!SERVERS")).error, "IP address format error at 4th field.");
}

TEST_F(MacroList, OldestVisibleDefinitionWins) {
  define("HOST = 9.9.9.9", 1);
  define("HOST = 1.1.1.1", 3);
  define("HOST = 2.2.2.2", 2);
  auto lowOf = [](const std::string& line) { return parse(line).rule.srcAddr.macro->addresses()[0].range.low; };
  EXPECT_EQ(lowOf(lineWith(4, "HOST")), ip(1, 1, 1, 1));
  rules::DeleteMacros(1);  // takes the oldest visible one
  EXPECT_EQ(lowOf(lineWith(4, "HOST")), ip(2, 2, 2, 2));
  EXPECT_EQ(find("HOST", 1), nullptr);
}

// Enough names to outgrow the index many times over, in pairs that differ only in the case
// of a letter (so in a high bit of one character), some shared by two definitions.
TEST_F(MacroList, EveryNameOfAGrownIndexFindsItsOwnMacros) {
  constexpr int kNames = 3000;
  auto nameOf = [](int i) { return std::string(i % 2 ? "h" : "H") + std::to_string(i / 2); };
  for (int i = 0; i < kNames; ++i) define(nameOf(i) + " = 10.0.0.1", i % 3 == 0 ? 1 : 2);
  for (int i = 0; i < kNames; i += 10) define(nameOf(i) + " = 10.0.0.2", 2);
  for (int i = 0; i < kNames; ++i) {
    const std::string name = nameOf(i);
    const QZ_CFW_MACRO* m = find(name.c_str(), 2);
    if (i % 3 == 0 && i % 10 != 0) {  // only the definition GSS rules do not see
      EXPECT_EQ(m, nullptr) << name;
      continue;
    }
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->name, name);
    EXPECT_EQ(m->addresses()[0].range.low, i % 3 == 0 ? ip(10, 0, 0, 2) : ip(10, 0, 0, 1)) << name;
  }
  EXPECT_EQ(find("H1500", 3), nullptr);
  EXPECT_EQ(find("x1", 3), nullptr);

  rules::DeleteMacros(1);
  for (int i = 0; i < kNames; ++i) {
    const QZ_CFW_MACRO* m = find(nameOf(i).c_str(), 3);
    EXPECT_EQ(m == nullptr, i % 3 == 0 && i % 10 != 0) << nameOf(i);
  }
}

TEST_F(MacroList, DeleteKeepsHeadTailAndOrder) {
  define("A = 1.1.1.1", 1);
  define("B = 1.1.1.2", 2);
  define("C = 1.1.1.3", 1);
  define("D = 1.1.1.4", 2);
  define("E = 1.1.1.5", 1);
  rules::DeleteMacros(1);  // head, middle and tail
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "D"}));
  define("F = 80", 1);  // appended behind the new tail
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "D", "F"}));
  rules::DeleteMacros(4);  // no shared bit: nothing goes
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "D", "F"}));
  rules::DeleteMacros(2);
  EXPECT_EQ(names(), (std::vector<std::string>{"F"}));
  rules::DeleteMacros(3);
  EXPECT_EQ(rules::FirstMacro(), nullptr);
  define("G = 1.1.1.7", 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"G"}));
}

TEST_F(MacroList, DeleteTakesMacrosThatNameDeletedOnes) {
  define("INNER = 10.0.0.0/8", 3);
  define("OUTER = INNER, 2.2.2.2", 1);  // refers to INNER, which mask 2 deletes
  define("OTHER = 3.3.3.3", 1);
  ASSERT_EQ(find("OUTER", 1)->addresses()[0].kind, QZ_CFW_ADDR_KIND_MACRO);
  EXPECT_EQ(find("OUTER", 1)->addresses()[0].macro, find("INNER", 1));
  rules::DeleteMacros(2);
  EXPECT_EQ(names(), (std::vector<std::string>{"OTHER"}));
}

TEST_F(MacroList, ItemsNeverNameTheMacroBeingDefined) {
  // "2.2.2.2" reads as a name too; the new macro must not resolve to itself.
  define("2.2.2.2 = 2.2.2.2", 2);
  const QZ_CFW_MACRO* m = find("2.2.2.2", 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->addresses()[0].kind, QZ_CFW_ADDR_KIND_RANGE);
}

TEST_F(MacroList, ScopedListSetsTheLiveListAside) {
  define("LIVE = 1.1.1.1", 2);
  {
    rules::ScopedMacroList scoped;
    EXPECT_EQ(rules::FirstMacro(), nullptr);
    define("TEMP = 2.2.2.2", 2);
    EXPECT_EQ(find("LIVE", 2), nullptr);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"LIVE"}));
  EXPECT_NE(find("LIVE", 2), nullptr);
  EXPECT_EQ(find("TEMP", 2), nullptr);
  define("NEXT = 3.3.3.3", 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"LIVE", "NEXT"}));
}

}  // namespace
