// The one invariant of the rule state, checked after every rule command, pattern load, unload,
// save and restore, successful or not: the WFP driver's per-rule filter lists, the engine's
// filters, the library's exception store and its macro list name the same things, and no rule
// filter of the engine is named by none of them.
//
// Free of GoogleTest, so that fuzz targets can call it too.
#pragma once

#include <string>

#include "emu/machine.h"

namespace qztest {

// Empty when the invariant holds; otherwise one line per disagreement. Tests write
// EXPECT_EQ(qztest::RuleStateProblems(machine()), "").
//
// What it compares:
// - every filter a driver rule names exists in the engine and carries that rule's provider data,
//   and every rule filter of the engine (ACL and Teredo contexts, GSS scan filters) is named by
//   the driver for its rule, or kept by the library for a later deletion to retry;
// - every GSS exception permit filter of the engine is named by one rule of the exception store,
//   and every identifier the store names is such a filter; both stores hold the same indices,
//   1 to the exception limit, and each text is one line (no CR, LF);
// - the emergency-lock filters of the engine are exactly those whose identifiers the library
//   keeps;
// The shared families (GSS interception, stealth, SYN flood, monitor) are not judged here.
// - the library's macro list is what the driver's macros give when defined again in the order
//   the driver took them (a definition the library could not parse is in neither).
std::string RuleStateProblems(emu::Machine& machine);

}  // namespace qztest
