#include "pattern_files/pattern_fixture.h"

#include <sstream>

namespace pattern_test {

std::vector<std::pair<std::uint16_t, std::uint16_t>> PatternTest::driverRuleKeys() {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> keys;
  for (const auto& r : driverRules().rules()) keys.emplace_back(r.type, r.index);
  return keys;
}

std::string PatternTest::state() {
  std::ostringstream s;
  s << snapshot() << "|rules:";
  for (const auto& r : driverRules().rules()) s << r.ruleSet << '/' << r.index << '/' << r.type << '=' << r.text << ';';
  s << "|macros:";
  for (const QZ_CFW_MACRO* m = rules::FirstMacro(); m != nullptr; m = m->next) s << m->name << '/' << m->mask << ';';
  s << "|except:";
  for (const auto& [index, text] : rules::g_GssExcptRuleStr) s << index << '=' << text << ';';
  s << "|version:" << driverVersion();
  return s.str();
}

}  // namespace pattern_test
