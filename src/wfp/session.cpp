#include "channel/channel.h"
#include "common/debug_log.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

bool isTimeout(DWORD status) { return status == FWP_E_TIMEOUT || status == STATUS_FWP_TIMEOUT; }

}  // namespace

bool openEngineWithTransaction(HANDLE* engine) {
  static char16_t kName[] = u"Vestrix KPL Session";
  FWPM_SESSION0 session{};
  session.displayData.name = kName;
  session.displayData.description = kName;
  session.txnWaitTimeoutInMSec = channel::g_txnWaitTimeoutInMSec;
  DWORD status = os::engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, engine);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "FwpmEngineOpen0: status[0x%x]", status);
    *engine = nullptr;
    return false;
  }
  status = cfgAndCallFwpmTransactionBegin0(*engine);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "FwpmTransactionBegin0: status[0x%x]", status);
    return false;
  }
  return true;
}

DWORD cfgAndCallFwpmTransactionBegin0(HANDLE engine) {
  DWORD status = os::engine().FwpmTransactionBegin0(engine, 0);
  if (!isTimeout(status)) {
    if (status != 0) QZ_TRACE(DBG_LEVEL_ERROR, "[FwpmTransactionBegin0: status[0x%x]", status);
    return status;
  }
  const std::uint32_t retries = channel::g_txnTimeoutRetry;
  if (retries != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR,
             "[cfgAndCallFwpmTransactionBegin0] cfgAndCallFwpmTransactionBegin0: Timeout start retry %d times",
             static_cast<int>(retries));
    // No pause between attempts: the engine's own wait time is the pause.
    for (std::uint32_t i = 0; i < retries; ++i) {
      status = os::engine().FwpmTransactionBegin0(engine, 0);
      if (!isTimeout(status)) break;
      QZ_TRACE(DBG_LEVEL_ERROR,
               "[cfgAndCallFwpmTransactionBegin0] cfgAndCallFwpmTransactionBegin0: still timeout retry again");
    }
  }
  if (status != 0) QZ_TRACE(DBG_LEVEL_ERROR, "[FwpmTransactionBegin0: status[0x%x]", status);
  return status;
}

DWORD openEnumeratingEngine(HANDLE* engine) {
  FWPM_SESSION0 session{};
  session.txnWaitTimeoutInMSec = channel::g_txnWaitTimeoutInMSec;
  const FWPM_SESSION0* record = session.txnWaitTimeoutInMSec != 0 ? &session : nullptr;
  DWORD status = os::engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, record, engine);
  if (status != 0) *engine = nullptr;
  return status;
}

// A commit or abort on a session without a transaction fails harmlessly; the close still runs.
DWORD EngineSession::end() {
  if (handle_ == nullptr) return 0;
  DWORD status = failed_ ? os::engine().FwpmTransactionAbort0(handle_) : os::engine().FwpmTransactionCommit0(handle_);
  os::engine().FwpmEngineClose0(handle_);
  handle_ = nullptr;
  return status;
}

}  // namespace wfp
