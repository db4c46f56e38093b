// SYN flood protection: a sublayer, four callouts and four filters of fixed keys that hand
// inbound TCP connection attempts and flows to the driver.
#include "common/debug_log.h"
#include "qzwfp_keys.h"
#include "wfp/families.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

struct SfpCallout {
  const char16_t* name;
  const GUID& key;
  const GUID& layer;
};

const SfpCallout kSfpCallouts[] = {
    {u"Vestrix SynFloodProtection Recv Accept Callout v4", KPL_SFP_RECV_ACCEPT_CALLOUT_V4,
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
    {u"Vestrix SynFloodProtection Recv Accept Callout v6", KPL_SFP_RECV_ACCEPT_CALLOUT_V6,
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
    {u"Vestrix SynFloodProtection Flow Established Callout v4", KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V4,
     FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4},
    {u"Vestrix SynFloodProtection Flow Established Callout v6", KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6,
     FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6},
};

struct SfpFilter {
  const GUID& key;
  const char16_t* name;
  const char16_t* description;
  const GUID& layer;
  bool inboundOnly;
  int callout;  // index into kSfpCallouts
  const char* label;  // of its log lines
};

const SfpFilter kSfpFilters[] = {
    {KPL_SFP_FILTER_1, u"Vestrix SynFloodProtection Recv Accept Filter v4", u"SynFloodProtection Recv Accept Filter v4",
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, false, 0, "SFP ALE recv accept filter v4"},
    {KPL_SFP_FILTER_2, u"Vestrix SynFloodProtection Flow Established Filter v4",
     u"SynFloodProtection Flow Established Filter v4", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, true, 2,
     "SFP ALE Flow Established filter v4"},
    {KPL_SFP_FILTER_3, u"Vestrix SynFloodProtection Recv Accept Filter v6", u"SynFloodProtection Recv Accept Filter v6",
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, false, 1, "SFP ALE Recv Accept Filter v6"},
    {KPL_SFP_FILTER_4, u"Vestrix SynFloodProtection Flow Established Filter v6",
     u"SynFloodProtection Flow Established Filter v6", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, true, 3,
     "SFP Flow Established Filter v6"},
};

constexpr UINT32 kMostRemovedPerCallout = 0xFFFF;

// Added without looking first: when it exists already the addition fails, harmlessly.
void addSublayer() {
  EngineSession session;
  if (!session.open()) return;
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = KPL_SFP_SUBLAYER;
  sublayer.displayData.name = text(u"Vestrix SynFloodProtection Sublayer");
  sublayer.displayData.description = text(u"SynFloodProtection Sublayer");
  sublayer.providerKey = keyOf(VESTRIX_KPL_PROVIDER);
  sublayer.weight = 0;
  const DWORD status = engine().FwpmSubLayerAdd0(session.handle(), &sublayer, nullptr);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "CreateSFP sublayer failed, return code 0x%x", status);
    session.fail();
  }
}

// All four or none; the status of the failed addition, else 0.
DWORD addCallouts() {
  EngineSession session;
  if (!session.open()) return 0;
  for (int i = 0; i < static_cast<int>(std::size(kSfpCallouts)); ++i) {
    const SfpCallout& def = kSfpCallouts[i];
    FWPM_CALLOUT0 callout{};
    callout.calloutKey = def.key;
    callout.displayData.name = text(def.name);
    callout.displayData.description = text(def.name);
    callout.flags = FWPM_CALLOUT_FLAG_PERSISTENT;
    callout.applicableLayer = def.layer;
    const DWORD status = engine().FwpmCalloutAdd0(session.handle(), &callout, nullptr, nullptr);
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "qzwfpapi.dll - add AFP callout (index=%d) failed, FwpmCalloutAdd0() return %d (0x%x)",
               i, static_cast<int>(status), status);
      session.fail();
      return status;
    }
    QZ_TRACE(DBG_LEVEL_TRACE, "qzwfpapi.dll -  Add AFP callout (index=%d) success", i);
  }
  return 0;
}

DWORD addFilter(HANDLE engineHandle, const SfpFilter& def) {
  FWPM_FILTER_CONDITION0 conditions[2]{};
  conditions[0].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
  conditions[0].matchType = FWP_MATCH_EQUAL;
  conditions[0].conditionValue.type = FWP_UINT8;
  conditions[0].conditionValue.uint8 = ProtocolNumber(IpProtocol::Tcp);
  conditions[1].fieldKey = FWPM_CONDITION_DIRECTION;
  conditions[1].matchType = FWP_MATCH_EQUAL;
  conditions[1].conditionValue.type = FWP_UINT32;
  conditions[1].conditionValue.uint32 = FWP_DIRECTION_INBOUND;
  FWPM_FILTER0 filter = calloutFilter(def.name, def.description, def.layer, KPL_SFP_SUBLAYER,
                                      FWP_ACTION_CALLOUT_TERMINATING, kSfpCallouts[def.callout].key);
  filter.filterKey = def.key;
  filter.numFilterConditions = def.inboundOnly ? 2 : 1;
  filter.filterCondition = conditions;
  return engine().FwpmFilterAdd0(engineHandle, &filter, nullptr, nullptr);
}

// Deletes the filters on the callout's layer that call it, whoever added them; false when the
// enumeration failed.
bool deleteFiltersCalling(HANDLE engineHandle, const SfpCallout& callout) {
  FilterEnumeration found(engineHandle, filterTemplate(nullptr, callout.layer, &callout.key), kMostRemovedPerCallout,
                          "ERROR: _del_all_rules()");
  if (!found.ok()) return false;
  QZ_TRACE(DBG_LEVEL_ERROR, "numEntriesReturned=0x%x", static_cast<unsigned>(found.entries().size()));
  for (const FWPM_FILTER0* f : found.entries()) {
    const DWORD status = engine().FwpmFilterDeleteById0(engineHandle, f->filterId);
    QZ_TRACE(DBG_LEVEL_ERROR, "pEntry->filterId=0x%llx", static_cast<unsigned long long>(f->filterId));
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "SFP delete filter ID (%lld) failed", static_cast<long long>(f->filterId));
    } else {
      QZ_TRACE(DBG_LEVEL_ERROR, "SFP delete filter ID (%lld)  success", static_cast<long long>(f->filterId));
    }
  }
  return true;
}

}  // namespace

// Sublayer, callouts and filters are separate transactions: a failed filter step keeps the
// callouts, a failed callout step skips the filters.
DWORD CreateSFP() {
  _del_all_rules();
  addSublayer();
  const DWORD status = addCallouts();
  if (status != 0) return status;
  return AddSFPFilters();
}

DWORD AddSFPFilters() {
  EngineSession session;
  if (!session.open()) return 0;
  DWORD status = 0;
  for (const SfpFilter& def : kSfpFilters) {
    status = addFilter(session.handle(), def);
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "%s FwpmFilterAdd0() failed - error = %d (0x%x)", def.label, static_cast<int>(status),
               status);
      session.fail();
      break;
    }
    QZ_TRACE(DBG_LEVEL_INFO, "%s FwpmFilterAdd0() for success.", def.label);
  }
  return status;
}

// What was deleted before a failed enumeration stays deleted: the transaction is committed.
void _del_all_rules() {
  EngineSession session;
  if (!session.open()) return;
  for (int i = 0; i < static_cast<int>(std::size(kSfpCallouts)); ++i) {
    const SfpCallout& callout = kSfpCallouts[i];
    if (!deleteFiltersCalling(session.handle(), callout)) break;
    if (engine().FwpmCalloutDeleteByKey0(session.handle(), &callout.key) != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "SFP delete callout ID (%d)  fail", i);
    } else {
      QZ_TRACE(DBG_LEVEL_ERROR, "SFP delete callout ID (%d)  success", i);
    }
  }
}

}  // namespace wfp
