// Cases that both backends run through the exports: the library on the emulated machine in
// process, and the release DLL against the Wine-hosted drivers (tests/wine_e2e). Each asserts
// on the host through a FlowHost; the channel is initialised before and finalised after.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qzwfpapi.h"
#include "support/flow_host.h"

namespace qztest {

// Values the driver is given come back from it.
inline void ExpectSettingsComeBack() {
  ASSERT_EQ(qzCfwSetGssEnable(5), 0);
  std::uint32_t value = 0;
  ASSERT_EQ(qzCfwGetGssEnable(&value), 0);
  EXPECT_EQ(value, 5u);

  ASSERT_EQ(qzCfwSetHookIpv6(1), 0);
  value = 7;
  ASSERT_EQ(qzCfwGetHookIpv6(&value), 0);
  EXPECT_EQ(value, 1u);
}

// The ACL sublayer's filters whose context names the rule, in id order.
std::vector<std::uint64_t> AclFiltersOf(FlowHost& host, std::uint16_t ruleSet, std::uint16_t index);

// ACL rules of set 3 become filters the driver names per rule; deleting the rule, then the set,
// takes them away.
void ExpectAclRulesBecomeFiltersTheDriverNamesPerRule(FlowHost& host);

// An ACL rule whose filter the engine fails to add leaves no part of it; the same rule adds
// afterwards.
void ExpectAFailedFilterAdditionLeavesNoPartOfTheRule(FlowHost& host);

// A GSS exception rule becomes permit filters the driver never hears of, a scan rule inspection
// filters it names for the rule, with the shared stream filters; deleting each takes its own.
void ExpectGssRulesBecomeFiltersAndGo(FlowHost& host);

// Enabling twice sets up the stealth and SYN-flood families once; disabling takes them down.
// `whileOn` checks more of the host while they are up.
void ExpectTheSwitchSetsUpAndTakesDownTheFamilies(FlowHost& host, const std::function<void()>& whileOn = {});

// Queued records reach the callback once each; while delivery is stopped they wait, and come
// when it restarts.
void ExpectEventsOnceEachAndHeldWhileStopped(FlowHost& host);

// The firewall pattern file in `folder` (ending with a backslash): its macros and rules reach the
// driver, their filters the engine; the unload leaves the host as it was.
void ExpectTheFirewallPatternLoadsAndUnloads(FlowHost& host, const std::string& folder);

// The GSS exception rules are saved beside the program when unloaded (their filters go) and
// come back from the sealed file.
void ExpectGssExceptionsSavedAndRestored(FlowHost& host);

// An application list in `folder` loads between one load start and finish, for the NT 5.1
// platform the host reports, and unloads.
void ExpectAnAppListLoadsBetweenStartAndFinish(FlowHost& host, const std::string& folder);

// The application filter: switched on, its question reaches the callback and the answer the
// driver; switched off, it asks nothing and its monitor filters are gone.
void ExpectTheAppFilterAsksAndIsAnswered(FlowHost& host);

}  // namespace qztest
