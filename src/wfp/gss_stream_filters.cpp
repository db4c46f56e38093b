// The four GSS interception filters (stream and datagram data layers), which exist while some GSS
// flow-established filter of the provider does: their check, their addition and their removal.
#include "common/debug_log.h"
#include "qzwfp_keys.h"
#include "wfp/families.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

struct InterceptionFilter {
  const char16_t* name;
  const GUID& layer;
  const GUID& callout;
};

const InterceptionFilter kInterceptionFilters[] = {
    {u"1-Vestrix KPL - FLOW, Stream V4", FWPM_LAYER_STREAM_V4, KPL_GSS_STREAM_CALLOUT_V4},
    {u"1-Vestrix KPL - FLOW, Stream V6", FWPM_LAYER_STREAM_V6, KPL_GSS_STREAM_CALLOUT_V6},
    {u"1-Vestrix KPL - FLOW, Datagram Data V4", FWPM_LAYER_DATAGRAM_DATA_V4, KPL_GSS_DATAGRAM_CALLOUT_V4},
    {u"1-Vestrix KPL - FLOW, Datagram Data V6", FWPM_LAYER_DATAGRAM_DATA_V6, KPL_GSS_DATAGRAM_CALLOUT_V6},
};

struct FlowEstablishedLayer {
  const GUID& layer;
  const GUID& callout;
};

const FlowEstablishedLayer kFlowEstablished[] = {
    {FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4},
    {FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6},
};

FWPM_FILTER_ENUM_TEMPLATE0 providerTemplate(const GUID& layer, const GUID& callout) {
  return filterTemplate(&VESTRIX_KPL_PROVIDER, layer, &callout);
}

}  // namespace

int isGSSFlowEstablishedFilterExist() {
  EngineSession session;
  if (session.openEnumerating() != 0) return 0;
  int exists = 0;
  if (session.begin() != 0) {
    session.fail();
  } else {
    for (const FlowEstablishedLayer& l : kFlowEstablished) {
      FilterEnumeration found(session.handle(), providerTemplate(l.layer, l.callout), kAllEntries,
                              "[isGSSFlowEstablishedFilterExist]");
      if (!found.ok()) {
        session.fail();
        break;
      }
      if (!found.entries().empty()) {
        exists = 1;
        break;
      }
    }
  }
  EndLogged(session, "[isGSSFlowEstablishedFilterExist]");
  return exists;
}

int QzWfpGssIsStreamFiltersInstalledEx(HANDLE engine) {
  QZ_TRACE(DBG_LEVEL_INFO, "[QzWfpGssIsStreamFiltersInstalledEx] Enter");
  int installed = 1;
  for (const InterceptionFilter& f : kInterceptionFilters) {
    FilterEnumeration found(engine, providerTemplate(f.layer, f.callout), kAllEntries,
                            "[QzWfpGssIsStreamFiltersInstalledEx]");
    if (!found.ok() || found.entries().empty()) {
      installed = 0;
      break;
    }
  }
  QZ_TRACE(DBG_LEVEL_INFO, "[QzWfpGssIsStreamFiltersInstalledEx] Leave  ret:%d", installed);
  return installed;
}

// The check and the addition share one transaction, so two callers never both add the set.
DWORD QzWfpGssAddStreamFilters() {
  QZ_TRACE(DBG_LEVEL_INFO, "[QzWfpGssAddStreamFilters] enter");
  EngineSession session;
  DWORD status = session.openEnumerating();
  if (status != 0) return status;
  DWORD addStatus = 0;
  if (session.begin() != 0) {
    session.fail();
  } else if (QzWfpGssIsStreamFiltersInstalledEx(session.handle()) != 0) {
    QZ_TRACE(DBG_LEVEL_INFO, "[QzWfpGssAddStreamFilters] Flow Interception Filters are already exist (ex)");
    session.fail();  // nothing to keep: the transaction ends in an abort
  } else {
    for (const InterceptionFilter& f : kInterceptionFilters) {
      const FWPM_FILTER0 filter =
          calloutFilter(f.name, f.name, f.layer, VESTRIX_KPL_SUBLAYER_GSS, FWP_ACTION_CALLOUT_UNKNOWN, f.callout);
      addStatus = engine().FwpmFilterAdd0(session.handle(), &filter, nullptr, nullptr);
      if (addStatus != 0) {
        session.fail();
        break;
      }
    }
  }
  status = EndLogged(session, "[QzWfpGssAddStreamFilters]");
  // A failed addition is reported even when its abort went through.
  return addStatus != 0 ? addStatus : status;
}

DWORD DeleteGssStreamFilters() {
  if (isGSSFlowEstablishedFilterExist() == 1) return 0;
  HANDLE handle = nullptr;
  if (openEnumeratingEngine(&handle) != 0) return 0;
  // No transaction: each deletion stands by itself.
  for (const InterceptionFilter& f : kInterceptionFilters) {
    FilterEnumeration found(handle, providerTemplate(f.layer, f.callout), kAllEntries, nullptr);
    if (!found.ok()) break;
    for (const FWPM_FILTER0* filter : found.entries()) engine().FwpmFilterDeleteByKey0(handle, &filter->filterKey);
  }
  engine().FwpmEngineClose0(handle);
  return 0;
}

}  // namespace wfp
