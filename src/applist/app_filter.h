// The application filter's requests and the bounds of its switch-on.
#pragma once

#include <cstdint>

#include "channel/ioctl_codes.h"

namespace applist {

using namespace channel::ioctl;

// The question event must appear within this many tries this far apart.
inline constexpr unsigned kEventWaitTries = 50;
inline constexpr std::uint32_t kEventWaitIntervalMs = 100;
// While the driver answers -11 to the second step, it is sent again after this pause, at most
// g_AppFilterBusyRetryLimit times more.
inline constexpr std::uint32_t kBusyRetryIntervalMs = 1000;
inline constexpr std::uint32_t kAppFilterBusyRetryDefault = 60;
extern std::uint32_t g_AppFilterBusyRetryLimit;

// The initialisation step of switching on; logs its entry and result, 0.
std::int32_t qzCfwAppFilterApiInitialize();

void ResetAppFilterState();

}  // namespace applist
