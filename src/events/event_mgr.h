// The event manager: the event-type table, the callback table, the waiter thread that waits on
// one named event per type, and the fetch threads that hand each driver record to the service.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "channel/ioctl_codes.h"
#include "qzwfpapi.h"

namespace events {

using namespace channel::ioctl;

inline constexpr std::size_t kEventRecordSize = 731;
inline constexpr std::size_t kNameSize = 128;
inline constexpr std::uint32_t kEventRegister = 0;
inline constexpr std::uint32_t kEventUnregister = 1;
inline constexpr const char* kQuitEventName = "CfwEventQuit";

// Which driver delivers a type.
inline constexpr std::uint32_t kFromWfp = 1;
inline constexpr std::uint32_t kFromLwf = 2;

struct EventType {
  std::uint32_t type;  // one bit; 0 ends the table
  char name[kNameSize];
  std::uint32_t drivers;
};

// The fixed table, in bit order, ended by an entry of type 0.
extern const EventType kEventTypes[];
// The table's entry of a type, or null.
const EventType* FindEventType(std::uint32_t type);

// One slot of the callback table; a fetch thread owns a heap copy of it.
struct EventEntry {
  char name[kNameSize];
  QZ_CFW_EVENT_CALLBACK callback;
  std::uint32_t index;
  void* context;
};
static_assert(sizeof(EventEntry) == 152);

extern EventEntry g_EventEntries[32];
extern std::atomic<std::uint32_t> g_RegisteredEventMask;
extern std::atomic<std::int32_t> gThreadCount;
// Nesting count of EventMgrInitialize; the manager's locks exist while it is positive.
extern std::atomic<std::int32_t> gInitCount;

// Registers `callback` with `context` for every type in `mask`, or unregisters them when the
// callback is null; starts the waiter thread when nothing was registered and stops every thread
// when nothing stays registered. Always 0.
std::int32_t EventMgrEx(std::uint32_t mask, QZ_CFW_EVENT_CALLBACK callback, void* context);

void EventMgrInitialize();
void EventMgrFinalize();
bool LocksExist();
// True while a waiter thread handle is held (started and not yet stopped).
bool WaiterStarted();

void ResetState();

}  // namespace events
