// The rule text lint of `qzcfw rules lint`, for commands that check text before using it.
#pragma once

#include <string>

namespace qzcfw {

struct LintReport {
  int failures = 0;
  std::string text;  // one "FILE:LINE: message" line per failure
};

// Lints the macro lines, then the rule lines that may name them, beside any attached library.
LintReport lintSources(const std::string& macrosFile, const std::string& macros, const std::string& rulesFile,
                       const std::string& rules);

}  // namespace qzcfw
