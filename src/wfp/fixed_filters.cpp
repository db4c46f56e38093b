// The emergency lock filters, whose identifiers the library keeps, and the resource-assignment
// monitor filters, which it finds again by enumeration.
#include "common/debug_log.h"
#include "qzwfp_keys.h"
#include "wfp/families.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

struct EmergencyLockFilter {
  const char16_t* name;
  const GUID& layer;
  const GUID& callout;
  UINT64& id;
};

const EmergencyLockFilter kEmergencyLock[] = {
    {u"!Vestrix KPL - Emergency lock, Stream V4", FWPM_LAYER_STREAM_V4, KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V4,
     g_EmergencyLockFilterIdV4},
    {u"!Vestrix KPL - Emergency lock, Stream V6", FWPM_LAYER_STREAM_V6, KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V6,
     g_EmergencyLockFilterIdV6},
};

struct MonitorFilter {
  const char16_t* name;
  const GUID& layer;
  const GUID& callout;
  const char* family;
};

const MonitorFilter kMonitor[] = {
    {u"##Vestrix KPL - monitor, resource assignment V4", FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4,
     KPL_CALLOUT_ALE_ACL_RESASSIGN_V4, "IPv4"},
    {u"##Vestrix KPL - monitor, resource assignment V6", FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6,
     KPL_CALLOUT_ALE_ACL_RESASSIGN_V6, "IPv6"},
};

}  // namespace

bool DeleteEmergencyLockFilters() {
  bool deleted = true;
  for (const EmergencyLockFilter& f : kEmergencyLock) {
    if (f.id == 0) continue;
    if (DeleteFilterById(f.id) == FilterDeletion::Failed) {
      // Still in the engine: the identifier is the only way to remove it later.
      deleted = false;
      continue;
    }
    f.id = 0;
  }
  return deleted;
}

// Whatever could be added is committed: one lock filter may exist without the other. A lock
// filter whose predecessor could not be deleted is not added twice: the old one stays in force.
bool _clearSession() {
  DeleteEmergencyLockFilters();
  EngineSession session;
  if (!session.open()) return true;
  UINT64* added[2] = {};
  std::size_t n = 0;
  for (const EmergencyLockFilter& f : kEmergencyLock) {
    if (f.id != 0) continue;
    const FWPM_FILTER0 filter =
        calloutFilter(f.name, f.name, f.layer, VESTRIX_KPL_SUBLAYER_GSS, FWP_ACTION_CALLOUT_UNKNOWN, f.callout);
    const DWORD status = engine().FwpmFilterAdd0(session.handle(), &filter, nullptr, &f.id);
    if (status != 0) {
      f.id = 0;
      QZ_TRACE(DBG_LEVEL_ERROR, "_clearSession()- FwpmFilterAdd0() failed - error = %d (0x%x)",
               static_cast<int>(status), status);
    } else {
      QZ_TRACE(DBG_LEVEL_INFO, "_clearSession()- FwpmFilterAdd0() for emergency lock success, filter ID:%lld",
               static_cast<long long>(f.id));
      added[n++] = &f.id;
    }
  }
  // A failed commit added nothing: no identifier may name a filter the engine does not hold.
  if (session.end() != 0)
    for (std::size_t i = 0; i < n; ++i) *added[i] = 0;
  return true;
}

// All or nothing: one failed addition aborts both.
void CreateResourceAssignmentFilter() {
  RemoveResourceAssignmentFilter();
  EngineSession session;
  if (!session.open()) {
    session.fail();
    return;
  }
  for (const MonitorFilter& f : kMonitor) {
    const FWPM_FILTER0 filter =
        calloutFilter(f.name, nullptr, f.layer, VESTRIX_KPL_SUBLAYER_ACL, FWP_ACTION_CALLOUT_UNKNOWN, f.callout);
    UINT64 id = 0;
    const DWORD status = engine().FwpmFilterAdd0(session.handle(), &filter, nullptr, &id);
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "ConvertAndAdd2WFP()- FwpmFilterAdd0() failed - error = %d (0x%x)",
               static_cast<int>(status), status);
      session.fail();
      continue;
    }
    QZ_TRACE(DBG_LEVEL_INFO, "Add filter(%lld) success", static_cast<long long>(id));
    QZ_TRACE(DBG_LEVEL_INFO, "CreateResourceAssignmentFilter() create filter success (%s), (id:%d)", f.family,
             static_cast<int>(id));
  }
}

void RemoveResourceAssignmentFilter() {
  const FamilyLayer layers[] = {
      {FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, &KPL_CALLOUT_ALE_ACL_RESASSIGN_V4},
      {FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6, &KPL_CALLOUT_ALE_ACL_RESASSIGN_V6},
  };
  DeleteProviderFilters("RemoveResourceAssignmentFilter", layers);
}

}  // namespace wfp
