// WFP filter engine subsystem: engine sessions and the session-end rule, the registration of the
// provider, sublayers and callouts, rules becoming filters, filter removal and the protective
// filter families.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os/fwp.h"
#include "qzwfpapi.h"
#include "wfp/encodings.h"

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

// ---- Rules become filters ----

// What a rule command hands the conversion: the rule's identity, a copy of its record (the
// conversion lower-cases its application path in place) and the list every added filter's
// identifier is appended to.
struct ConversionInput {
  os::UINT16 ruleSet;
  os::UINT16 ruleIndex;
  os::UINT16 recordType;  // QZ_CFW_RULE_TYPE_ACL or QZ_CFW_RULE_TYPE_TEREDO
  union {
    QZ_CFW_ACL_RULE acl;
    QZ_CFW_TEREDO_RULE teredo;
  } rule;
  std::vector<os::UINT64>* filterIds;
};

// ACL variant: true only when the session opened and every main filter was added.
bool ConvertAndAdd2WFP(ConversionInput& input);
// Teredo variant: *ok is set when an inbound main filter was added and nothing aborted; fills
// the application flags, rule set and index of the driver's Teredo request.
void ConvertAndAdd2WFP(ConversionInput& input, QZ_CFW_TEREDO_REQUEST* teredoRequest, os::UINT8* ok);

// ---- GSS rules become filters ----

// A rule whose field alternatives multiply past this many filters per address family is refused.
inline constexpr std::uint64_t kMaxGssFiltersPerFamily = 65536;
// The filters per address family a GSS rule expands to (before the IPv6 pass is skipped), at
// most kMaxGssFiltersPerFamily + 1; counted without expanding the macro lists.
std::uint64_t GssFilterCount(const QZ_CFW_GSS_RULE& rule, bool isException);
// True when the session opened and every filter was added; an exception rule is then stored
// with the identifiers of its filters. An aborted conversion stores nothing.
bool ConvertAndAdd2WFPGSS(QZ_CFW_GSS_REQUEST* request, std::uint32_t isException);

// Functions, object kinds and variants of _get_guid.
inline constexpr int kFunctionAcl = 0, kFunctionApf = 1, kFunctionGss = 2;
inline constexpr int kGuidLayer = 1, kGuidSublayer = 2, kGuidCallout = 3;
inline constexpr int kVariantNormal = 0, kVariantListen = 1, kVariantResourceAssignment = 2;
bool _get_guid(int nFunction, KeyDirection nDir, int nGuidType, int unused, AddressFamily L3Proto, os::GUID* out,
               int variant);

// The weight of every filter of a rule, from the rule set's place in g_RuleSetOrder.
os::UINT64 RuleWeight(os::UINT16 ruleSet, os::UINT16 ruleIndex);

// The application condition of a rule's filters: FWPM_CONDITION_ALE_APP_ID equal to the
// program's device path as a terminated UTF-16 blob. Owns the blob the condition points at.
struct AppCondition {
  AppCondition() = default;
  AppCondition(const AppCondition&) = delete;
  AppCondition& operator=(const AppCondition&) = delete;
  os::FWPM_FILTER_CONDITION0 condition{};
  os::FWP_BYTE_BLOB blob{};
  std::u16string name;  // with its terminating NUL
};

// The application of a rule: its flags, and its condition when hasApp is set. `path` is the
// rule's path field, terminated within its QZ_CFW_ACL_PATH_CHARS characters, and is lower-cased
// in place as the driver expects it; `hash` is the rule's 20-byte hash.
void _parseAppFilter(char16_t* path, const os::UINT8* hash, AppCondition* condition, bool* hasApp,
                     bool* pathWithoutHash, bool* hashOnly, bool* hasPath);

// ---- Filter removal (removal.cpp) and GSS stream filters (gss_stream_filters.cpp) ----
// How one deletion by identifier ended: Failed when the engine could not be opened, refused the
// deletion or failed the commit (the filter stays); Gone when there was no such filter.
enum class FilterDeletion { Deleted, Gone, Failed };
FilterDeletion DeleteFilterById(os::UINT64 id);
// 1 when the filter was deleted, 0 otherwise.
int DeleteWfpFilterById(os::UINT64 id);
// 1 when a GSS flow-established filter of the provider exists.
int isGSSFlowEstablishedFilterExist();
// 1 when each of the four GSS interception layers holds a filter of the provider calling its
// callout; runs inside the caller's transaction.
int QzWfpGssIsStreamFiltersInstalledEx(os::HANDLE engine);
os::DWORD QzWfpGssAddStreamFilters();
os::DWORD DeleteGssStreamFilters();  // always 0

// ---- Stealth mode and SYN flood protection ----
int CreateStealthFilter();  // 1 when all six were added or the engine could not be opened
void DeleteStealthFilter();
os::DWORD CreateSFP();
os::DWORD AddSFPFilters();
void _del_all_rules();

// ---- Emergency lock and resource-assignment monitor ----
bool _clearSession();  // always true
// Deletes the emergency-lock filters the library keeps; false when one stays in the engine,
// whose identifier is then kept.
bool DeleteEmergencyLockFilters();
void CreateResourceAssignmentFilter();
void RemoveResourceAssignmentFilter();

// Load-time state.
void ResetState();

}  // namespace wfp
