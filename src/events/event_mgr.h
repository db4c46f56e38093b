// The event manager's lifetime as initialisation and finalisation see it.
#pragma once

#include <atomic>
#include <cstdint>

namespace events {

// Nesting count of EventMgrInitialize; the manager's locks exist while it is positive.
extern std::atomic<std::int32_t> gInitCount;

void EventMgrInitialize();
void EventMgrFinalize();
bool LocksExist();

void ResetState();

}  // namespace events
