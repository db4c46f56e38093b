// Whether the test runs under Wine, which lacks the product's drivers and much of the filtering
// engine; tests that would reach those skip there.
#pragma once

#include <string>

namespace qztest {

// Wine's version ("8.0"), or empty on real Windows and off Windows.
std::string wineVersion();
inline bool underWine() { return !wineVersion().empty(); }

}  // namespace qztest
