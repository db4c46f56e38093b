// WFP filter engine subsystem: engine sessions and the session-end rule, and the registration
// of the provider, sublayers and callouts.
#pragma once

#include <cstdint>

#include "os/fwp.h"

namespace wfp {

// The emergency lock filters' identifiers; 0 when there is no such filter.
extern os::UINT64 g_EmergencyLockFilterIdV4;
extern os::UINT64 g_EmergencyLockFilterIdV6;

// Opens a session named "Vestrix KPL Session" and begins a transaction on it. False when either
// failed; *engine is then 0 when the open failed, else the open handle (end it all the same).
bool openEngineWithTransaction(os::HANDLE* engine);

// FwpmTransactionBegin0, retried "txnTimeoutRetry" times at once when it times out: 0 or the
// last status.
os::DWORD cfgAndCallFwpmTransactionBegin0(os::HANDLE engine);

// The session of the enumerating operations: unnamed, with a session record only when
// "txnWaitTimeoutInMSec" is set. The status of FwpmEngineOpen0.
os::DWORD openEnumeratingEngine(os::HANDLE* engine);

// A session that ends by the rule of every caller that began a transaction: abort when a step
// failed, else commit, then close. Nothing is committed piecemeal.
class EngineSession {
 public:
  EngineSession() = default;
  ~EngineSession() { end(); }
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // openEngineWithTransaction; on false the session may still need its end (the destructor does it).
  bool open() { return openEngineWithTransaction(&handle_); }
  // The enumerating session: the open's status; begin its transaction with begin().
  os::DWORD openEnumerating() { return openEnumeratingEngine(&handle_); }
  os::DWORD begin() { return cfgAndCallFwpmTransactionBegin0(handle_); }

  os::HANDLE handle() const { return handle_; }
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }
  // Ends the session now: the status of the commit or abort (0 when there was no handle).
  os::DWORD end();

 private:
  os::HANDLE handle_ = nullptr;
  bool failed_ = false;
};

// Provider, three sublayers, twenty-four callouts, the GSS macro rules the driver holds, and the
// emergency lock identifiers forgotten. False only when adding a callout failed.
bool RegisterWfpObjects();

// Load-time state.
void ResetState();

}  // namespace wfp
