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

// Whatever could be added is committed: one lock filter may exist without the other.
bool _clearSession() {
  for (const EmergencyLockFilter& f : kEmergencyLock) {
    if (f.id != 0) {
      DeleteWfpFilterById(f.id);
      f.id = 0;
    }
  }
  EngineSession session;
  if (session.open()) {
    for (const EmergencyLockFilter& f : kEmergencyLock) {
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
      }
    }
  }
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
