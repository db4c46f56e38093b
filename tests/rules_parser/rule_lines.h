// Rule lines for the parser tests: a valid line with one field replaced, and parse helpers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rules/rules.h"

namespace rules_test {

// Fields 2 to 14 of a valid exception rule, indexed by field number.
inline std::string lineWith(int field = 0, const std::string& value = "", const std::string& tail = "") {
  std::array<std::string, 15> f = {"",   "",  "ACCESS", "TCP", "1.2.3.4", "5.6.7.8", "80", "443",
                                   "IN", "1", "2",      "3",   "DROP",    "4",       "1:2:name"};
  if (field >= 2 && field <= 14) f[field] = value;
  std::string line;
  for (int i = 2; i <= 14; ++i) line += (i > 2 ? "," : "") + f[i];
  return line + tail;
}

struct Parsed {
  std::int32_t status = -1;
  alignas(8) QZ_CFW_GSS_RULE rule{};  // as in the GSS request; lets EXPECT_EQ bind its fields
  std::uint32_t isException = 99;
  std::string error;  // the reported text, empty when none was reported
};

inline Parsed parse(const std::string& line) {
  Parsed r;
  rules::ParseErrorCapture capture;
  r.status = rules::ParseGSScanRule(line.c_str(), &r.rule, &r.isException);
  r.error = capture.text();
  return r;
}

inline constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return a << 24 | b << 16 | c << 8 | d;
}

}  // namespace rules_test
