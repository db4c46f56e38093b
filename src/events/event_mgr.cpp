#include "events/event_mgr.h"

#include <cstring>
#include <memory>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "common/endian.h"
#include "common/sync.h"
#include "os/helpers.h"

namespace events {

const EventType kEventTypes[] = {
    {0x00000001, "User Event no.1", kFromWfp},
    {0x00000002, "User Event no.2", kFromWfp},
    {0x00000004, "User Event no.3", kFromWfp},
    {0x00000008, "User Event no.4", kFromWfp},
    {0x00000010, "User Event no.5", kFromWfp},
    {0x00000020, "User Event no.6", kFromWfp},
    {0x00000040, "User Event no.7", kFromWfp},
    {0x00000080, "User Event no.8", kFromWfp},
    {0x00000100, "Finalize Indication", kFromWfp | kFromLwf},
    {0x00000200, "Intrusion Avoidance", kFromWfp | kFromLwf},
    {0x00000400, "IPAddress Change", kFromLwf},
    {0x00000800, "NIC Change", kFromLwf},
    {0x00001000, "System Error", kFromLwf},
    {0x00002000, "Helper Event", kFromLwf},
    {0x00004000, "GSS Event", kFromWfp},
    {0x00008000, "Neighbor Listing", kFromLwf},
    {0x00010000, "Application Filter - 1", kFromWfp},
    {0x00020000, "Application Filter - 2", kFromWfp},
    {0x00040000, "Network Location Notification", kFromLwf},
    {0x80000000, "Local IP Change Request", kFromLwf},
    {0, "", 0},
};

const EventType* FindEventType(std::uint32_t type) {
  if (type == 0) return nullptr;
  for (const EventType* e = kEventTypes; e->type != 0; ++e)
    if (e->type == type) return e;
  return nullptr;
}

EventEntry g_EventEntries[32];
std::atomic<std::uint32_t> g_RegisteredEventMask{0};
std::atomic<std::int32_t> gThreadCount{0};
std::atomic<std::int32_t> gInitCount{0};

namespace {

using QzCommon::Endian::LoadLe16;
using QzCommon::Endian::LoadLe32;
using QzCommon::Endian::StoreLe32;
using QzCommon::Synchronize::CriticalSection;
using QzCommon::Synchronize::SingleLock;

constexpr std::uint32_t kSystemErrorType = 0x1000;
constexpr std::size_t kSystemErrorText = 581;
constexpr std::size_t kSystemErrorEnd = 644;
constexpr const char* kFinalizeIndication = "Finalize Indication";

// A wait that keeps failing while nobody asked the waiter to quit: pause between attempts and
// give up after a bounded number, so that the thread never spins.
constexpr os::DWORD kWaitFailurePauseMs = 100;
constexpr unsigned kWaitFailuresAllowed = 10;
constexpr os::DWORD kStopPollMs = 100;

// The table lock guards the callback table, the creation of the event objects and the
// registration exchanges; the start/stop lock guards the waiter thread's start and stop. The
// start/stop lock is never taken while the table lock is held.
std::unique_ptr<CriticalSection> g_tableLock;
std::unique_ptr<CriticalSection> g_startStopLock;
os::HANDLE g_waitThread = nullptr;  // under the start/stop lock
std::atomic<std::uint32_t> g_quitFlag{0};
// Set on a fetch thread while it runs the service's callback, which must not re-enter.
thread_local bool t_inCallback = false;

os::DWORD lastErrorOr(os::DWORD fallback) {
  os::DWORD e = os::kernel().GetLastError();
  return e != 0 ? e : fallback;
}

// The run-time library's error number: what a failed _beginthreadex reports.
int runtimeError() {
  int error = 0;
  os::kernel()._get_errno(&error);
  return error;
}

std::int32_t sendRegistration(std::uint32_t type, std::uint32_t operation, os::HANDLE event, std::uint32_t driver) {
  std::uint8_t payload[16];
  StoreLe32(payload, type);
  StoreLe32(payload + 4, operation);
  QzCommon::Endian::StoreLe64(payload + 8, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(event)));
  return channel::qzCfwRequestChannel(IOCTRL_CFW_SET_EVENT, payload, sizeof payload, nullptr, 0, driver);
}

// One record of a type into `record`: the WFP driver first, then the LWF driver when the WFP
// driver had none. Each exchange holds "GetEvt".
std::int32_t fetchRecord(std::uint32_t type, std::uint32_t drivers, std::uint8_t* record) {
  std::uint8_t in[4];
  StoreLe32(in, type);
  std::int32_t status = channel::kNotAvailable;
  for (std::uint32_t driver : {channel::kDriverWfp, channel::kDriverLwf}) {
    if (!(drivers & (driver == channel::kDriverWfp ? kFromWfp : kFromLwf))) continue;
    channel::ScopedNamedMutex mutex("GetEvt");
    if (!mutex.owned()) return static_cast<std::int32_t>(mutex.status());
    status = channel::qzCfwRequestChannel(IOCTRL_CFW_GET_EVENT, in, sizeof in, record, kEventRecordSize, driver);
    if (status == 0) return 0;
  }
  return status;
}

// Fetch thread: drains the pending records of one type and hands each to the callback the
// copied entry names, as long as the table still holds that callback.
unsigned GetEvent(void* arg) {
  auto* copy = static_cast<EventEntry*>(arg);
  std::uint32_t index = copy->index & 31;
  std::uint32_t type = 1u << index;
  QZ_TRACEW(DBG_LEVEL_INFO, u"type[0x%08x] index[0x%08x] name[%S]", type, copy->index, copy->name);
  const EventType* entry = FindEventType(type);
  std::uint32_t drivers = entry != nullptr ? entry->drivers : 0;
  std::int32_t status = 0;
  std::uint16_t pending = 0;
  // A 16-bit pending count names at most 65,535 records behind the first: a drain still going
  // after that many is a driver repeating itself, and would keep the thread for good.
  constexpr unsigned kMostRecords = 0x10000;
  unsigned fetched = 0;
  do {
    if (fetched++ == kMostRecords) {
      QZ_TRACEW(DBG_LEVEL_ERROR, u"type[0x%08x] the driver reports records without end, drain stopped", type);
      break;
    }
    auto* record = static_cast<std::uint8_t*>(os::HeapAllocZero(kEventRecordSize));
    if (record == nullptr) {
      QZ_TRACEW(DBG_LEVEL_ERROR, u"qzCfwAlloc() failed");
      status = channel::kNoMemory;
      break;
    }
    status = fetchRecord(type, drivers, record);
    if (status != 0) {
      os::HeapFreeBlock(record);
      break;
    }
    if (LoadLe32(record + 10) == kSystemErrorType) {
      record[kSystemErrorEnd] = 0;
      QZ_TRACEW(DBG_LEVEL_ERROR, u"QZ_CFW_EVT_SYSE: %S", reinterpret_cast<const char*>(record + kSystemErrorText));
    }
    pending = LoadLe16(record);
    {
      SingleLock lock(g_tableLock.get());
      if (g_EventEntries[index].callback != copy->callback) {
        copy->callback = nullptr;
        pending = 0;
      }
    }
    if (copy->callback != nullptr) {
      QZ_TRACEW(DBG_LEVEL_INFO, u"qzwfpapi.dll - GetEvent(). Call QzPfw.exe callback, rule:%d-%d, moduleId:%d",
                LoadLe16(record + 698), LoadLe16(record + 700), LoadLe16(record + 16));
      t_inCallback = true;
      copy->callback(record, copy->context);
      t_inCallback = false;
    }
    os::HeapFreeBlock(record);
  } while (pending != 0);
  os::HeapFreeBlock(copy);
  gThreadCount.fetch_sub(1);
  return static_cast<unsigned>(status);
}

// Handles a signal of wait-set handle i (>= 1) under the table lock; true when the waiter
// must leave its loop.
bool dispatchSignal(os::DWORD i) {
  SingleLock lock(g_tableLock.get());
  if (g_quitFlag.load() != 0) return true;
  std::uint32_t e = i - 1;
  EventEntry& entry = g_EventEntries[e];
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[waitEvent] event-%d signaled, name\"%S\" index[%d]", static_cast<int>(e), entry.name,
            static_cast<int>(entry.index));
  if (entry.callback != nullptr) {
    auto* copy = static_cast<EventEntry*>(os::HeapAllocZero(sizeof(EventEntry)));
    if (copy == nullptr) {
      QZ_TRACEW(DBG_LEVEL_ERROR, u"qzCfwAlloc() failed");
    } else {
      *copy = entry;
      gThreadCount.fetch_add(1);
      std::uintptr_t thread = os::kernel()._beginthreadex(nullptr, 0, GetEvent, copy, 0, nullptr);
      if (thread == 0) {
        QZ_TRACEW(DBG_LEVEL_ERROR, u"_beginthreadex() failed (%d)", runtimeError());
        gThreadCount.fetch_sub(1);
        os::HeapFreeBlock(copy);
      } else {
        os::kernel().CloseHandle(reinterpret_cast<os::HANDLE>(thread));
      }
    }
  }
  return std::strcmp(entry.name, kFinalizeIndication) == 0;
}

// One unregistration exchange, tried once more when it fails: a registration left behind would
// have the driver signal an event nobody waits on.
std::int32_t sendUnregistration(std::uint32_t type, std::uint32_t driver) {
  std::int32_t status = sendRegistration(type, kEventUnregister, nullptr, driver);
  if (status != 0 && status != channel::kNotAvailable) status = sendRegistration(type, kEventUnregister, nullptr, driver);
  return status;
}

// Under the table lock: unregisters the first `served` types from their drivers and closes
// their events (handles 1 to served); the status of the last exchange.
std::int32_t unregisterTypes(os::HANDLE* handles, std::uint32_t served) {
  std::int32_t status = 0;
  for (std::uint32_t b = 0; b < served; ++b) {
    const EventType* type = FindEventType(1u << b);
    if (type->drivers & kFromWfp) status = sendUnregistration(type->type, channel::kDriverWfp);
    if (type->drivers & kFromLwf) status = sendUnregistration(type->type, channel::kDriverLwf);
    os::kernel().CloseHandle(handles[b + 1]);
  }
  return status;
}

// Waiter thread: one event object per served type, registered with its drivers, and one wait
// on all of them and the quit event.
unsigned wait_eventEx(void*) {
  QZ_TRACEW(DBG_LEVEL_TRACE, u"wait_eventEx() IN");
  os::HANDLE handles[33] = {};
  handles[0] = os::kernel().CreateEventA(nullptr, os::TRUE, os::FALSE, kQuitEventName);
  if (handles[0] == nullptr) {
    os::DWORD error = lastErrorOr(os::ERROR_GEN_FAILURE);
    QZ_TRACEW(DBG_LEVEL_ERROR, u"wait_eventEx() CreateEvent(%S) failed (%lu)", kQuitEventName,
              static_cast<unsigned long>(error));
    return error;
  }
  os::DWORD count = 1;
  {
    SingleLock lock(g_tableLock.get());
    for (std::uint32_t b = 0; b < 32; ++b) {
      const EventType* type = FindEventType(1u << b);
      if (type == nullptr) break;
      std::size_t n = strnlen(type->name, kNameSize - 1);
      std::memcpy(g_EventEntries[b].name, type->name, n);
      g_EventEntries[b].name[n] = '\0';
      os::HANDLE event = os::kernel().CreateEventA(nullptr, os::TRUE, os::FALSE, type->name);
      if (event == nullptr) {
        os::DWORD error = lastErrorOr(os::ERROR_GEN_FAILURE);
        unregisterTypes(handles, b);  // what a setup left registered is taken back
        os::kernel().CloseHandle(handles[0]);
        return error;
      }
      handles[count++] = event;
      std::int32_t status = 0;
      if (type->drivers & kFromWfp) status = sendRegistration(type->type, kEventRegister, event, channel::kDriverWfp);
      if (channel::NoTdiLwf == 0 && (type->drivers & kFromLwf))
        status = sendRegistration(type->type, kEventRegister, event, channel::kDriverLwf);
      if (status != 0) {
        unregisterTypes(handles, b + 1);  // the WFP side of this type may have been accepted
        os::kernel().CloseHandle(handles[0]);
        return static_cast<unsigned>(status);
      }
    }
  }
  g_quitFlag.store(0);

  unsigned failures = 0;
  std::int32_t status = 0;
  for (;;) {
    os::DWORD w = os::kernel().WaitForMultipleObjects(count, handles, os::FALSE, os::INFINITE);
    if (w >= os::WAIT_OBJECT_0 + count) {
      if (g_quitFlag.load() != 0) break;
      os::DWORD error = os::kernel().GetLastError();
      if (++failures >= kWaitFailuresAllowed) {
        QZ_TRACEW(DBG_LEVEL_ERROR, u"wait_eventEx() wait failed %u times (err=%lu), leaving", failures,
                  static_cast<unsigned long>(error));
        break;
      }
      QZ_TRACEW(DBG_LEVEL_ERROR, u"wait_eventEx() wait failed (err=%lu), retrying", static_cast<unsigned long>(error));
      os::kernel().Sleep(kWaitFailurePauseMs);
      continue;
    }
    failures = 0;
    os::DWORD i = w - os::WAIT_OBJECT_0;
    os::kernel().ResetEvent(handles[i]);
    if (i == 0 || dispatchSignal(i) || g_quitFlag.load() != 0) break;
  }

  {
    SingleLock lock(g_tableLock.get());
    status = unregisterTypes(handles, count - 1);
  }
  os::kernel().CloseHandle(handles[0]);
  QZ_TRACEW(DBG_LEVEL_TRACE, u"wait_eventEx() OUT");
  return static_cast<unsigned>(status);
}

// Sets the quit flag, signals the quit event and waits for the waiter thread to end. False when
// the quit event can be neither created nor opened: the waiter then runs on until its next
// signal, and its handle is kept so that it can still be waited for.
bool endWaiter() {
  g_quitFlag.store(1);
  os::HANDLE quit = os::kernel().CreateEventA(nullptr, os::TRUE, os::FALSE, kQuitEventName);
  if (quit == nullptr) return false;
  os::kernel().SetEvent(quit);
  QZ_TRACEW(DBG_LEVEL_INFO, u"Wait wait_eventEx() thread Start");
  // A failed wait is tried again: returning while the waiter runs would let the last
  // finalisation delete the locks under it.
  while (g_waitThread != nullptr && os::kernel().WaitForSingleObject(g_waitThread, os::INFINITE) == os::WAIT_FAILED)
    os::kernel().Sleep(kStopPollMs);
  QZ_TRACEW(DBG_LEVEL_INFO, u"Wait wait_eventEx() thread End");
  os::kernel().CloseHandle(quit);
  if (g_waitThread != nullptr) os::kernel().CloseHandle(g_waitThread);
  g_waitThread = nullptr;
  return true;
}

void startWaiter() {
  // Two waiters would share the quit flag and event, and a stop would wait for the newer only:
  // one that a failed stop left behind ends first, or no new one starts (the mask then stands
  // as after a waiter that ended by itself, and the next stop tries again).
  if (g_waitThread != nullptr && !endWaiter()) {
    QZ_TRACEW(DBG_LEVEL_ERROR, u"EventMgrEx() the previous wait_eventEx() thread is still running");
    return;
  }
  std::uintptr_t thread = os::kernel()._beginthreadex(nullptr, 0, wait_eventEx, nullptr, 0, nullptr);
  if (thread == 0)
    QZ_TRACEW(DBG_LEVEL_ERROR, u"_beginthreadex() failed (%d)", runtimeError());
  g_waitThread = reinterpret_cast<os::HANDLE>(thread);
}

void stopThreads() {
  if (!endWaiter()) return;
  QZ_TRACEW(DBG_LEVEL_INFO, u"Wait GetEvent() thread Start: gThreadCount=%d", gThreadCount.load());
  while (gThreadCount.load() != 0) os::kernel().Sleep(kStopPollMs);
  QZ_TRACEW(DBG_LEVEL_INFO, u"Wait GetEvent() thread End");
}

// Before the locks go: a waiter a failed stop left behind ends at the next signal of any of its
// events, because the quit flag is set; keep asking it to quit until it has ended.
void finishWaiter() {
  SingleLock lock(g_startStopLock.get());
  while (g_waitThread != nullptr && !endWaiter()) {
    if (os::kernel().WaitForSingleObject(g_waitThread, kStopPollMs) == os::WAIT_OBJECT_0) {
      os::kernel().CloseHandle(g_waitThread);
      g_waitThread = nullptr;
    }
  }
}

// Under the table lock: forgets the callbacks of the types in `mask`.
void clearEntries(std::uint32_t mask) {
  for (std::uint32_t b = 0; b < 32; ++b)
    if (mask & (1u << b)) g_EventEntries[b] = EventEntry{};
}

// From inside a callback: the types are withdrawn at once, without the start/stop lock, which a
// stop holds while it waits for this very thread. No callback of theirs is called from now on.
// When none is left, the waiter runs on until the next registration or the finalisation ends it.
std::int32_t withdrawFromCallback(std::uint32_t mask) {
  {
    SingleLock lock(g_tableLock.get());
    clearEntries(mask);
  }
  g_RegisteredEventMask.fetch_and(~mask);
  QZ_TRACEW(DBG_LEVEL_TRACE, u"EventMgrEx() OUT");
  return 0;
}

}  // namespace

std::int32_t EventMgrEx(std::uint32_t mask, QZ_CFW_EVENT_CALLBACK callback, void* context) {
  QZ_TRACEW(DBG_LEVEL_TRACE, u"EventMgrEx() IN");
  // Without the locks there is nothing to guard the threads with.
  if (!LocksExist()) {
    QZ_TRACEW(DBG_LEVEL_ERROR, u"EventMgrEx() event manager not initialized");
    return 0;
  }
  // A stop waits for every fetch thread, the caller's own included, while it holds the
  // start/stop lock: from inside a callback a registration could wait for itself. A withdrawal
  // needs no wait.
  if (t_inCallback) {
    if (callback == nullptr) return withdrawFromCallback(mask);
    QZ_TRACEW(DBG_LEVEL_ERROR, u"EventMgrEx() called from an event callback, refused");
    return QZ_CFW_E_DEADLOCK;
  }
  {
    SingleLock lock(g_tableLock.get());
    std::uint32_t registered = g_RegisteredEventMask.load();
    for (std::uint32_t b = 0; b < 32; ++b) {
      std::uint32_t type = 1u << b;
      if (!(type & mask)) continue;
      EventEntry& entry = g_EventEntries[b];
      if ((type & registered) && callback != nullptr) {
        entry.callback = callback;
        entry.context = context;
      } else if (callback != nullptr) {
        entry.callback = callback;
        entry.context = context;
        entry.index = b;
      } else {
        entry = EventEntry{};
      }
    }
  }
  {
    SingleLock lock(g_startStopLock.get());
    std::uint32_t old = g_RegisteredEventMask.load();
    if (old == 0) startWaiter();
    // Changed bit-wise: a withdrawal from inside a callback may change the mask meanwhile.
    std::uint32_t now = callback != nullptr ? (g_RegisteredEventMask.fetch_or(mask) | mask)
                                            : (g_RegisteredEventMask.fetch_and(~mask) & ~mask);
    if (now == 0) stopThreads();
  }
  QZ_TRACEW(DBG_LEVEL_TRACE, u"EventMgrEx() OUT");
  return 0;
}

void EventMgrInitialize() {
  QZ_TRACEW(DBG_LEVEL_INFO, u"EventMgrInitialize: gInitCount=%d", gInitCount.load());
  if (gInitCount.fetch_add(1) + 1 == 1) {
    g_tableLock = std::make_unique<CriticalSection>();
    g_startStopLock = std::make_unique<CriticalSection>();
    for (EventEntry& e : g_EventEntries) e = EventEntry{};
  }
}

void EventMgrFinalize() {
  QZ_TRACEW(DBG_LEVEL_INFO, u"EventMgrFinalize: gInitCount=%d", gInitCount.load());
  std::int32_t count = gInitCount.load();
  // The last finalisation deletes the locks the threads use: threads still running are
  // stopped first.
  if (count == 1 && g_RegisteredEventMask.load() != 0) {
    QZ_TRACEW(DBG_LEVEL_ERROR, u"EventMgrFinalize: events still registered (0x%08x), unregistering",
              g_RegisteredEventMask.load());
    EventMgrEx(0xFFFFFFFF, nullptr, nullptr);
  }
  if (count == 1) finishWaiter();
  while (count > 0 && !gInitCount.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1) {
    g_tableLock.reset();
    g_startStopLock.reset();
  }
}

bool LocksExist() { return g_tableLock != nullptr && g_startStopLock != nullptr; }

bool WaiterStarted() {
  if (!LocksExist()) return false;
  SingleLock lock(g_startStopLock.get());
  return g_waitThread != nullptr;
}

void ResetState() {
  gInitCount = 0;
  g_tableLock.reset();
  g_startStopLock.reset();
  for (EventEntry& e : g_EventEntries) e = EventEntry{};
  g_RegisteredEventMask = 0;
  gThreadCount = 0;
  g_quitFlag = 0;
  g_waitThread = nullptr;
}

}  // namespace events

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetEvent(std::uint32_t mask, QZ_CFW_EVENT_CALLBACK callback, void* context) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwSetEvent] qzCfwSetEvent()");
  if (mask == 0) return 0;
  return events::EventMgrEx(mask, callback, context);
}
