// Pattern-file tests: the rule test machine (exception limit 10) with crafted format-1 containers
// and views of what a load leaves in the driver and the engine.
#pragma once

#include <string>
#include <vector>

#include "rules/rules_fixture.h"
#include "support/pattern_builders.h"

namespace pattern_test {

using qztest::Part;

inline constexpr std::uint16_t kMacros = QZ_CFW_PATTERN_ENTRY_GSS_MACROS;
inline constexpr std::uint16_t kRules = QZ_CFW_PATTERN_ENTRY_GSS_RULES;

using qztest::fwContainer;
using qztest::macroText;
using qztest::ruleText;

class PatternTest : public rules_test::RulesTest {
 protected:
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = "C:\\patterns\\" + name;
    machine().fs().writeFile(path, bytes);
    return path;
  }
  std::uint32_t driverVersion() { return driver().setting(3).value_or(0); }
  // The rules the emulated driver holds, as (type, index) pairs in order.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> driverRuleKeys();
  // Everything a pattern load may change: engine, driver rules, in-process macros, exception store.
  std::string state();
};

}  // namespace pattern_test
