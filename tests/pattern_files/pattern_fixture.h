// Pattern-file tests: the rule test machine (exception limit 10) with crafted format-1 containers
// and views of what a load leaves in the driver and the engine.
#pragma once

#include <string>
#include <vector>

#include "applist/applist_support.h"
#include "rules/rules_fixture.h"

namespace pattern_test {

using qztest::Part;

inline constexpr std::uint16_t kMacros = QZ_CFW_PATTERN_ENTRY_GSS_MACROS;
inline constexpr std::uint16_t kRules = QZ_CFW_PATTERN_ENTRY_GSS_RULES;

inline std::string fwContainer(const std::vector<Part>& parts, std::uint32_t versionWord = 0x50F00005) {
  return qztest::container(parts, versionWord, 0, 1);
}

// A macro part and a GSS rule part with comments, blank lines and CR LF endings. The driver takes
// every macro line as it comes, so the macro part holds definitions only.
inline std::string macroText() { return "WEB = 80, 443\r\nHOSTS = 10.0.0.1, 10.0.0.2\n"; }
inline std::string ruleText() {
  return "# rules\n" + rules_test::scanRule("TCP", "HOSTS", "", "", "WEB", "OUT") + "\r\n\n# between\n" +
         rules_test::scanRule("UDP", "", "", "", "53", "ANY") + "\n";
}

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
