#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rule_lines.h"

namespace {

using rules_test::ip;
using rules_test::lineWith;
using rules_test::parse;

TEST(RuleParseErrorText, OrdinalOfEveryFieldNumber) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},    {10, "10th"},   {11, "11th"},   {12, "12th"},
      {13, "13th"}, {14, "14th"}, {21, "21st"}, {22, "22nd"},  {23, "23rd"},   {101, "101st"}, {111, "111th"},
      {112, "112th"}, {113, "113th"}, {122, "122nd"}};
  for (const auto& [field, ordinal] : cases) {
    EXPECT_EQ(rules::RuleParseErrorText("Invalid protocol name", field),
              "Invalid protocol name at " + ordinal + " field.");
    EXPECT_EQ(rules::RuleParseErrorText(rules::kDelimiterMessage, field), "Delimiter error after " + ordinal + " field.");
  }
}

TEST(RuleParseErrorText, CutTo255Characters) {
  const std::string longMessage(300, 'x');
  EXPECT_EQ(rules::RuleParseErrorText(longMessage.c_str(), 4), std::string(255, 'x'));
}

TEST(ParseGSScanRule, ValidLineFillsEveryField) {
  auto r = parse("GENSTREAM, udp, !10.0.0.0/8, 9.9.9.9:1.1.1.1, 900:80, !53, out, 7, 2147483647, , accept, 0, 15:7:ab c");
  ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.isException, 1u);
  const QZ_CFW_GSS_RULE& g = r.rule;
  EXPECT_EQ(g.protocol, QZ_CFW_GSS_PROTO_UDP);
  EXPECT_EQ(g.srcAddr.kind, QZ_CFW_ADDR_KIND_NOT);
  EXPECT_EQ(g.srcAddr.range.low, ip(10, 0, 0, 0));
  EXPECT_EQ(g.srcAddr.range.high, ip(10, 255, 255, 255));
  EXPECT_EQ(g.dstAddr.kind, QZ_CFW_ADDR_KIND_RANGE);
  EXPECT_EQ(g.dstAddr.range.low, ip(1, 1, 1, 1));
  EXPECT_EQ(g.dstAddr.range.high, ip(9, 9, 9, 9));
  EXPECT_EQ(g.srcPort.kind, QZ_CFW_PORT_KIND_RANGE);
  EXPECT_EQ(g.srcPort.range.low, 80);
  EXPECT_EQ(g.srcPort.range.high, 900);
  EXPECT_EQ(g.dstPort.kind, QZ_CFW_PORT_KIND_NOT);
  EXPECT_EQ(g.dstPort.range.low, 53);
  EXPECT_EQ(g.dstPort.range.high, 53);
  EXPECT_EQ(g.direction, QZ_CFW_GSS_DIR_OUT);
  EXPECT_EQ(g.number9, 7u);
  EXPECT_EQ(g.number10, 2147483647u);
  EXPECT_EQ(g.number11, 0u);
  EXPECT_EQ(g.action, QZ_CFW_GSS_ACTION_ACCEPT);
  EXPECT_EQ(g.number13, 0u);
  EXPECT_EQ(g.event.mask, 0x4000);
  EXPECT_EQ(g.event.code, 7);
  EXPECT_STREQ(g.event.name, "ab c");
}

TEST(ParseGSScanRule, ReservedWordIsCleared) {
  QZ_CFW_GSS_RULE rule;
  std::memset(&rule, 0, sizeof rule);
  rule.reserved2 = ~0ull;
  std::uint32_t isException = 0;
  ASSERT_EQ(rules::ParseGSScanRule(lineWith().c_str(), &rule, &isException), rules::kGssRuleValid);
  EXPECT_EQ(rule.reserved2, 0u);
}

TEST(ParseGSScanRule, SkipLinesAndLineEnds) {
  struct Case { std::string line; std::int32_t status; };
  const std::vector<Case> cases = {
      {"", QZ_CFW_RULE_EMPTY_LINE},          {"    ", QZ_CFW_RULE_EMPTY_LINE},
      {"  \r\n", QZ_CFW_RULE_EMPTY_LINE},    {"\nACCESS", QZ_CFW_RULE_EMPTY_LINE},
      {"# ACCESS,TCP", QZ_CFW_RULE_COMMENT_LINE}, {"   #", QZ_CFW_RULE_COMMENT_LINE},
      // A line ends at LF or CR: what follows is not parsed.
      {lineWith(0, "", "\nGARBAGE"), rules::kGssRuleValid},
      {lineWith(0, "", "\rGARBAGE"), rules::kGssRuleValid},
      {"\tACCESS,TCP", rules::kGssRuleInvalid},  // a tab is no white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse(c.line).status, c.status);
  }
}

// Every message, with the field it names.
TEST(ParseGSScanRule, ErrorMessages) {
  struct Case { int field; std::string value; std::string error; };
  const std::vector<Case> cases = {
      {2, "ACCES", "Invalid rule type at 2nd field."},
      {2, "", "Invalid rule type at 2nd field."},
      {3, "TCPX", "Invalid protocol name at 3rd field."},
      {3, "", "Invalid protocol name at 3rd field."},
      {3, "\tTCP", "Invalid protocol name at 3rd field."},
      {4, "1.2.3", "IP address format error at 4th field."},
      {5, "256.1.1.1", "IP address format error at 5th field."},
      {6, "65536", "Port number format error at 6th field."},
      {7, "http", "Port number format error at 7th field."},
      {8, "UP", "Invalid GSS direction at 8th field."},
      {9, "-1", "Invalid numerical format or range at 9th field."},
      {10, "2147483648", "Invalid numerical format or range at 10th field."},
      {11, "-0", "Invalid numerical format or range at 11th field."},
      {12, "REJECT", "Invalid action name at 12th field."},
      {13, "99999999999", "Invalid numerical format or range at 13th field."},
      {14, "0:1:x", "Invalid event format at 14th field."},
      // After the field and its spaces comes neither a comma nor the end of the line.
      {2, "ACCESS;", "Delimiter error after 2nd field."},
      {3, "TCP x", "Delimiter error after 3rd field."},
      {4, "1.2.3.4/24.5", "Delimiter error after 4th field."},
      {5, "%LocalIPAddress#", "Delimiter error after 5th field."},
      {6, "80-", "Delimiter error after 6th field."},
      {7, "80:90:100", "Delimiter error after 7th field."},
      {8, "IN!", "Delimiter error after 8th field."},
      {9, "12a", "Delimiter error after 9th field."},
      {10, "1 2", "Delimiter error after 10th field."},
      {11, "7x", "Delimiter error after 11th field."},
      {12, "DROP/", "Delimiter error after 12th field."},
      {13, "0;", "Delimiter error after 13th field."},
      {14, "1:2:name;", "Delimiter error after 14th field."},
  };
  for (const auto& c : cases) {
    const std::string line = lineWith(c.field, c.value);
    SCOPED_TRACE(line);
    auto r = parse(line);
    EXPECT_EQ(r.status, rules::kGssRuleInvalid);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(ParseGSScanRule, FailuresWithoutMessage) {
  const std::string longContent(2048, 'c');
  const std::vector<std::string> lines = {
      "ACCESS",
      "ACCESS,TCP,1.2.3.4,5.6.7.8",  // ends after the 5th field
      "ACCESS, TCP, 1.2.3.4, 5.6.7.8   ",
      lineWith(14, "1:2:"),  // empty event name
      lineWith(14, "1:2:   "),
      lineWith(0, "", "," + longContent),
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    auto r = parse(line);
    EXPECT_EQ(r.status, rules::kGssRuleInvalid);
    EXPECT_EQ(r.error, "");
  }
}

TEST(ParseGSScanRule, ExceptionAndScanRules) {
  struct Case { std::string tail; std::uint32_t isException; };
  const std::vector<Case> cases = {
      {"", 1},
      {"   ", 1},
      {",", 1},
      {",    ", 1},
      {", \r\n", 1},  // a line end is no content
      {",GET /", 0},
      {",  x", 0},
      {"," + std::string(2047, 'c'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail.substr(0, 20));
    auto r = parse(lineWith(0, "", c.tail));
    ASSERT_EQ(r.status, rules::kGssRuleValid);
    EXPECT_EQ(r.isException, c.isException);
  }
}

TEST(ParseGSScanRule, KeywordFields) {
  struct Case { int field; std::string value; std::uint32_t expected; };
  const std::vector<Case> cases = {
      {3, "tcp", QZ_CFW_GSS_PROTO_TCP},     {3, "Tcp", QZ_CFW_GSS_PROTO_TCP},
      {3, "6", QZ_CFW_GSS_PROTO_TCP},       {3, "  TCP  ", QZ_CFW_GSS_PROTO_TCP},
      {3, "-1", QZ_CFW_GSS_PROTO_ANY},      {3, "any", QZ_CFW_GSS_PROTO_ANY},
      {3, "ICMP", QZ_CFW_GSS_PROTO_ICMP},   {3, "1", QZ_CFW_GSS_PROTO_ICMP},
      {3, "udp", QZ_CFW_GSS_PROTO_UDP},     {3, "17", QZ_CFW_GSS_PROTO_UDP},
      {3, "TcpUdp", QZ_CFW_GSS_PROTO_TCPUDP}, {3, "65536", QZ_CFW_GSS_PROTO_TCPUDP},
      {8, "in", QZ_CFW_GSS_DIR_IN},         {8, "Out", QZ_CFW_GSS_DIR_OUT},
      {8, "ANY", QZ_CFW_GSS_DIR_ANY},       {12, "drop", QZ_CFW_GSS_ACTION_DROP},
      {12, "Accept", QZ_CFW_GSS_ACTION_ACCEPT},
  };
  for (const auto& c : cases) {
    const std::string line = lineWith(c.field, c.value);
    SCOPED_TRACE(line);
    auto r = parse(line);
    ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
    const std::uint32_t got = c.field == 3 ? r.rule.protocol : c.field == 8 ? r.rule.direction : r.rule.action;
    EXPECT_EQ(got, c.expected);
  }
  for (const std::string type : {"access", "NAT", "Throttle", "STREAM", "genstream", "ACCESS2"}) {
    EXPECT_EQ(parse(lineWith(2, type)).status, rules::kGssRuleValid) << type;
  }
  for (const std::string bad : {"7", "-2", "0", "2147483648", "TCP-", "T CP", "-x"}) {
    auto r = parse(lineWith(3, bad));
    EXPECT_EQ(r.status, rules::kGssRuleInvalid) << bad;
    EXPECT_EQ(r.error, "Invalid protocol name at 3rd field.") << bad;
  }
}

TEST(ParseGSScanRule, NumberFields) {
  struct Case { std::string value; std::uint32_t expected; };
  for (const auto& c : std::vector<Case>{{"0", 0}, {"", 0}, {"   ", 0}, {"2147483647", 2147483647u}, {"007", 7}}) {
    auto r = parse(lineWith(13, c.value));
    ASSERT_EQ(r.status, rules::kGssRuleValid) << c.value << ": " << r.error;
    EXPECT_EQ(r.rule.number13, c.expected) << c.value;
  }
}

struct AddressCase {
  std::string text;
  std::uint32_t kind;
  std::uint32_t low;
  std::uint32_t high;
};

TEST(ParseGSScanRule, AddressForms) {
  const std::vector<AddressCase> cases = {
      {"10.0.0.0/8", QZ_CFW_ADDR_KIND_RANGE, ip(10, 0, 0, 0), ip(10, 255, 255, 255)},
      {"10.0.0.0/255.0.0.0", QZ_CFW_ADDR_KIND_RANGE, ip(10, 0, 0, 0), ip(10, 255, 255, 255)},
      {"10.1.2.3/16", QZ_CFW_ADDR_KIND_RANGE, ip(10, 1, 0, 0), ip(10, 1, 255, 255)},
      {"10.1.2.3/255.255.255.128", QZ_CFW_ADDR_KIND_RANGE, ip(10, 1, 2, 0), ip(10, 1, 2, 127)},
      {"1.2.3.4/0", QZ_CFW_ADDR_KIND_RANGE, 0, 0xFFFFFFFF},
      {"1.2.3.4/0.0.0.0", QZ_CFW_ADDR_KIND_RANGE, 0, 0xFFFFFFFF},
      {"1.2.3.4/32", QZ_CFW_ADDR_KIND_RANGE, ip(1, 2, 3, 4), ip(1, 2, 3, 4)},
      {"1.2.3.4/255.255.255.255", QZ_CFW_ADDR_KIND_RANGE, ip(1, 2, 3, 4), ip(1, 2, 3, 4)},
      {"9.9.9.9:1.1.1.1", QZ_CFW_ADDR_KIND_RANGE, ip(1, 1, 1, 1), ip(9, 9, 9, 9)},
      {"1.1.1.1:9.9.9.9", QZ_CFW_ADDR_KIND_RANGE, ip(1, 1, 1, 1), ip(9, 9, 9, 9)},
      {"001.02.0003.255", QZ_CFW_ADDR_KIND_RANGE, ip(1, 2, 3, 255), ip(1, 2, 3, 255)},
      {"  1.2.3.4  ", QZ_CFW_ADDR_KIND_RANGE, ip(1, 2, 3, 4), ip(1, 2, 3, 4)},
      {"!1.2.3.4", QZ_CFW_ADDR_KIND_NOT, ip(1, 2, 3, 4), ip(1, 2, 3, 4)},
      {"!  192.168.0.0/16", QZ_CFW_ADDR_KIND_NOT, ip(192, 168, 0, 0), ip(192, 168, 255, 255)},
      {"", QZ_CFW_ADDR_KIND_ANY, 0, 0},
      {"   ", QZ_CFW_ADDR_KIND_ANY, 0, 0},
  };
  for (const auto& c : cases) {
    for (int field : {4, 5}) {
      const std::string line = lineWith(field, c.text);
      SCOPED_TRACE(line);
      auto r = parse(line);
      ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
      const QZ_CFW_ADDR_SPEC& spec = field == 4 ? r.rule.srcAddr : r.rule.dstAddr;
      EXPECT_EQ(spec.kind, c.kind);
      EXPECT_EQ(spec.range.low, c.low);
      EXPECT_EQ(spec.range.high, c.high);
    }
  }
}

TEST(ParseGSScanRule, AddressKeywordsAreCaseSensitive) {
  const std::vector<std::pair<std::string, std::uint16_t>> keywords = {
      {"%LocalIPAddress", QZ_CFW_ADDR_KW_LOCAL},
      {"%!LocalIPAddress", QZ_CFW_ADDR_KW_NOT_LOCAL},
      {"%BroadcastIPAddress", QZ_CFW_ADDR_KW_BROADCAST},
      {"%LocalNetwork", QZ_CFW_ADDR_KW_LOCAL_NETWORK},
  };
  for (const auto& [text, index] : keywords) {
    auto r = parse(lineWith(5, text));
    ASSERT_EQ(r.status, rules::kGssRuleValid) << text;
    EXPECT_EQ(r.rule.dstAddr.kind, QZ_CFW_ADDR_KIND_KEYWORD);
    EXPECT_EQ(r.rule.dstAddr.keyword, index);
  }
  for (const std::string text : {"%localipaddress", "%LOCALNETWORK", "%LocalNetwork2", "LocalNetwork"}) {
    auto r = parse(lineWith(4, text));
    EXPECT_EQ(r.status, rules::kGssRuleInvalid) << text;
    EXPECT_EQ(r.error, "IP address format error at 4th field.") << text;
  }
}

TEST(ParseGSScanRule, AddressErrors) {
  for (const std::string text :
       {"1.2.3.4/255.0.255.0", "1.2.3.4/0.255.255.255", "1.2.3.4.", "1.2.3.4.5", "256.1.1.1", "1.2.3.256",
        "1.2.3.4/33", "1.2.3.4/-1", "1.2.3.4/", "1.2.3.4:", "1.2.3.4:5.6", "!", "!  ", "1.2.3", "1..2.3",
        "a.b.c.d", "-1.2.3.4", "1.2.3.4/99999999999"}) {
    auto r = parse(lineWith(4, text));
    EXPECT_EQ(r.status, rules::kGssRuleInvalid) << text;
    EXPECT_EQ(r.error, "IP address format error at 4th field.") << text;
  }
  // An address field at the end of the line.
  EXPECT_EQ(parse("ACCESS,TCP,").error, "IP address format error at 4th field.");
}

TEST(ParseGSScanRule, PortForms) {
  struct Case { std::string text; std::uint32_t kind; std::uint16_t low; std::uint16_t high; };
  const std::vector<Case> cases = {
      {"80", QZ_CFW_PORT_KIND_RANGE, 80, 80},       {"0", QZ_CFW_PORT_KIND_RANGE, 0, 0},
      {"65535", QZ_CFW_PORT_KIND_RANGE, 65535, 65535}, {"900:80", QZ_CFW_PORT_KIND_RANGE, 80, 900},
      {"80:900", QZ_CFW_PORT_KIND_RANGE, 80, 900},  {"0:65535", QZ_CFW_PORT_KIND_RANGE, 0, 65535},
      {"-1", QZ_CFW_PORT_KIND_ANY, 0, 0},           {"!-1", QZ_CFW_PORT_KIND_ANY, 0, 0},
      {"!80", QZ_CFW_PORT_KIND_NOT, 80, 80},        {"! 1000:20", QZ_CFW_PORT_KIND_NOT, 20, 1000},
      {"", QZ_CFW_PORT_KIND_ANY, 0, 0},             {"  ", QZ_CFW_PORT_KIND_ANY, 0, 0},
  };
  for (const auto& c : cases) {
    for (int field : {6, 7}) {
      const std::string line = lineWith(field, c.text);
      SCOPED_TRACE(line);
      auto r = parse(line);
      ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
      const QZ_CFW_PORT_SPEC& spec = field == 6 ? r.rule.srcPort : r.rule.dstPort;
      EXPECT_EQ(spec.kind, c.kind);
      EXPECT_EQ(spec.range.low, c.low);
      EXPECT_EQ(spec.range.high, c.high);
    }
  }
  for (const std::string text : {"65536", "80:65536", "80:-1", "-2", "!", "abc", "80:", "-", "2147483648"}) {
    auto r = parse(lineWith(6, text));
    EXPECT_EQ(r.status, rules::kGssRuleInvalid) << text;
    EXPECT_EQ(r.error, "Port number format error at 6th field.") << text;
  }
}

TEST(ParseGSScanRule, EventField) {
  struct Case { std::string text; std::uint16_t mask; std::uint16_t code; std::string name; };
  const std::vector<Case> cases = {
      {"15:7:x", 0x4000, 7, "x"},
      {"1:0:a", 0x0001, 0, "a"},
      {"8:65535:Port-scan_v1.2", 0x0080, 65535, "Port-scan_v1.2"},
      {"3:12:  two words  ", 0x0004, 12, "two words  "},
      {"2:5:" + std::string(63, 'n'), 0x0002, 5, std::string(63, 'n')},
      {"", 0, 0, ""},
      {"   ", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(lineWith(14, c.text));
    ASSERT_EQ(r.status, rules::kGssRuleValid) << r.error;
    EXPECT_EQ(r.rule.event.mask, c.mask);
    EXPECT_EQ(r.rule.event.code, c.code);
    EXPECT_EQ(std::string(r.rule.event.name), c.name);
  }
  for (const std::string text : {"0:1:x", "9:1:x", "14:1:x", "16:1:x", "-1:1:x", "1:65536:x", "1:-1:x", "1x",
                                 "1:2", "1:2x", "1::x", ":1:x", "x"}) {
    auto r = parse(lineWith(14, text));
    EXPECT_EQ(r.status, rules::kGssRuleInvalid) << text;
    EXPECT_EQ(r.error, "Invalid event format at 14th field.") << text;
  }
  // A name longer than 63 characters leaves the rest behind the field.
  EXPECT_EQ(parse(lineWith(14, "2:5:" + std::string(64, 'n'))).error, "Delimiter error after 14th field.");
}

}  // namespace
