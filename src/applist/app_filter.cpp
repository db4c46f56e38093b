// The application filter: switching the driver's question-and-answer loop on and off, the
// service's answers, and the application information.
#include <cstring>
#include <mutex>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "common/endian.h"
#include "events/event_mgr.h"
#include "applist/app_filter.h"
#include "qzwfpapi.h"
#include "wfp/wfp.h"

using channel::kDriverWfp;
using channel::qzCfwRequestChannel;

namespace applist {

std::uint32_t g_AppFilterBusyRetryLimit = kAppFilterBusyRetryDefault;

namespace {

constexpr std::int32_t kInvalid = QZ_CFW_E_INVALID;
constexpr std::int32_t kDriverBusy = QZ_CFW_E_DRIVER_BUSY;
constexpr std::uint32_t kAppFilterEvent = QZ_CFW_EVT_APP_FILTER_1;

bool gated() { return (channel::g_DisableFlag & 1) != 0; }

// The event object's name: the last table entry of the type, or none.
const char* AppFilterEventName() {
  const char* name = nullptr;
  for (const events::EventType* t = events::kEventTypes; t->type != 0; ++t)
    if (t->type == kAppFilterEvent) name = t->name;
  return name;
}

// The named event exists once the event manager's waiter serves the type.
bool WaitForAppFilterEvent() {
  const char* name = AppFilterEventName();
  for (unsigned attempt = 0; attempt < kEventWaitTries; ++attempt) {
    if (attempt != 0) os::kernel().Sleep(kEventWaitIntervalMs);
    if (name == nullptr) continue;
    os::HANDLE event = os::kernel().OpenEventA(os::EVENT_ALL_ACCESS, os::FALSE, name);
    if (event != nullptr) {
      os::kernel().CloseHandle(event);
      return true;
    }
  }
  return false;
}

// A failed switch-on leaves the question event unregistered (also from inside an event callback,
// where the event manager withdraws without waiting).
void WithdrawAppFilterEvent() { qzCfwSetEvent(kAppFilterEvent, nullptr, nullptr); }

// Switching on and off one at a time in the process, so that the monitor filters are present
// exactly while the driver's filter is on: a switch-off between the steps of a switch-on and its
// monitor filters would leave them behind, two switch-ons at once would add four. The event is
// withdrawn outside it: the withdrawal may wait for a fetch thread whose callback is switching.
std::mutex g_switchLock;

// The second step, sent again while the driver answers that it is busy (bounded).
std::int32_t ActivateAppFilter(std::uint8_t word[4]) {
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_ACTIVATE_APP_FILTER, word, 4, word, 4, kDriverWfp);
  for (std::uint32_t retry = 0; status == kDriverBusy && retry < g_AppFilterBusyRetryLimit; ++retry) {
    os::kernel().Sleep(kBusyRetryIntervalMs);
    status = qzCfwRequestChannel(IOCTRL_CFW_ACTIVATE_APP_FILTER, word, 4, word, 4, kDriverWfp);
  }
  return status;
}

}  // namespace

void ResetAppFilterState() { g_AppFilterBusyRetryLimit = kAppFilterBusyRetryDefault; }

}  // namespace applist

using namespace applist;

namespace applist {
namespace {

// Steps 4 to 7 of the switch-on; a failure leaves the event to withdraw.
std::int32_t SwitchOn() {
  if (!WaitForAppFilterEvent()) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwEnableAppFilter] Timeout");
    return QZ_CFW_APPFILTER_TIMEOUT;
  }
  std::uint8_t word[4];
  QzCommon::Endian::StoreLe32(word, channel::NoTdi);
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_ENABLE_APP_FILTER, word, sizeof word, word, sizeof word, kDriverWfp);
  if (status != 0) return status;
  status = ActivateAppFilter(word);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwEnableAppFilter] failed (Ret=%d (0x%X))", status, static_cast<unsigned>(status));
    return status;
  }
  wfp::CreateResourceAssignmentFilter();
  return 0;
}

}  // namespace
}  // namespace applist

extern "C" QZ_API std::int32_t QZ_CALL qzCfwEnableAppFilter() {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwEnableAppFilter] enter");
  qzCfwAppFilterApiInitialize();
  std::int32_t status = 0;
  {
    std::lock_guard<std::mutex> lock(g_switchLock);
    status = SwitchOn();
  }
  if (status != 0) {
    WithdrawAppFilterEvent();
    return status;
  }
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwEnableAppFilter] return (Ret=%d (0x%X))", 0, 0u);
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDisableAppFilter() {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDisableAppFilter] enter");
  if (gated()) return 0;
  std::uint8_t in[4] = {};
  std::uint8_t out[4] = {};
  std::lock_guard<std::mutex> lock(g_switchLock);
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_DISABLE_APP_FILTER, in, sizeof in, out, sizeof out, kDriverWfp);
  if (status != 0) return status;
  wfp::RemoveResourceAssignmentFilter();
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwPushAppFilterAskResult(const QZ_CFW_APPFILTER_ANSWER* answer) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwPushAppFilterAskResult] enter");
  if (answer == nullptr) return kInvalid;
  switch (answer->answer) {
    case QZ_CFW_APPFILTER_ANSWER_1:
    case QZ_CFW_APPFILTER_ANSWER_2:
      if (answer->firstId == 0 || answer->secondId == 0) return kInvalid;
      break;
    case QZ_CFW_APPFILTER_ANSWER_3:
      break;
    default:
      return kInvalid;
  }
  std::uint8_t out[4] = {};
  return qzCfwRequestChannel(IOCTRL_CFW_APP_FILTER_ASK_RESULT, answer, sizeof *answer, out, sizeof out, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetAppInfo(const void* data, std::uint32_t length) {
  if (data == nullptr) return kInvalid;
  std::uint8_t reply[QZ_CFW_APP_INFO_REPLY_SIZE];
  return qzCfwRequestChannel(IOCTRL_CFW_SET_APP_INFO, data, length, reply, sizeof reply, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetAppInfo() { return 0; }
