#include "events/event_mgr.h"

#include <memory>

#include "common/debug_log.h"
#include "common/sync.h"

namespace events {

std::atomic<std::int32_t> gInitCount{0};

namespace {
// The table lock and the start/stop lock.
std::unique_ptr<QzCommon::Synchronize::CriticalSection> g_tableLock;
std::unique_ptr<QzCommon::Synchronize::CriticalSection> g_startStopLock;
}  // namespace

void EventMgrInitialize() {
  QZ_TRACEW(DBG_LEVEL_INFO, u"EventMgrInitialize: gInitCount=%d", gInitCount.load());
  if (gInitCount.fetch_add(1) + 1 == 1) {
    g_tableLock = std::make_unique<QzCommon::Synchronize::CriticalSection>();
    g_startStopLock = std::make_unique<QzCommon::Synchronize::CriticalSection>();
  }
}

void EventMgrFinalize() {
  QZ_TRACEW(DBG_LEVEL_INFO, u"EventMgrFinalize: gInitCount=%d", gInitCount.load());
  std::int32_t count = gInitCount.load();
  while (count > 0 && !gInitCount.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1) {
    g_tableLock.reset();
    g_startStopLock.reset();
  }
}

bool LocksExist() { return g_tableLock != nullptr && g_startStopLock != nullptr; }

void ResetState() {
  gInitCount = 0;
  g_tableLock.reset();
  g_startStopLock.reset();
}

}  // namespace events
