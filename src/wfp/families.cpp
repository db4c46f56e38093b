#include "wfp/families.h"

#include <string>

#include "common/debug_log.h"
#include "qzwfp_keys.h"

namespace wfp {

using namespace os;

FWPM_FILTER_ENUM_TEMPLATE0 filterTemplate(const GUID* provider, const GUID& layer, const GUID* callout) {
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.providerKey = const_cast<GUID*>(provider);
  t.layerKey = layer;
  t.enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
  t.actionMask = 0xFFFFFFFF;
  t.calloutKey = const_cast<GUID*>(callout);
  return t;
}

FWPM_FILTER0 calloutFilter(const char16_t* name, const char16_t* description, const GUID& layer,
                           const GUID& sublayer, FWP_ACTION_TYPE action, const GUID& callout) {
  FWPM_FILTER0 f{};
  f.displayData.name = text(name);
  f.displayData.description = text(description);
  f.providerKey = keyOf(VESTRIX_KPL_PROVIDER);
  f.layerKey = layer;
  f.subLayerKey = sublayer;
  f.weight.type = FWP_EMPTY;
  f.action.type = action;
  f.action.calloutKey = callout;
  return f;
}

FilterEnumeration::FilterEnumeration(HANDLE engine, const FWPM_FILTER_ENUM_TEMPLATE0& enumTemplate,
                                     UINT32 requested, const char* who) {
  HANDLE enumHandle = nullptr;
  status_ = os::engine().FwpmFilterCreateEnumHandle0(engine, &enumTemplate, &enumHandle);
  if (status_ != 0) {
    if (who != nullptr) QZ_TRACE(DBG_LEVEL_ERROR, "%s failed on FwpmFilterCreateEnumHandle0(), result=0x%x", who, status_);
    return;
  }
  status_ = os::engine().FwpmFilterEnum0(engine, enumHandle, requested, &entries_, &count_);
  os::engine().FwpmFilterDestroyEnumHandle0(engine, enumHandle);
  if (status_ != 0) {
    count_ = 0;
    if (who != nullptr) QZ_TRACE(DBG_LEVEL_ERROR, "%s failed on FwpmFilterEnum0(), result=0x%x", who, status_);
  }
  if (entries_ == nullptr) count_ = 0;
}

FilterEnumeration::~FilterEnumeration() {
  if (entries_ != nullptr) os::engine().FwpmFreeMemory0(reinterpret_cast<void**>(&entries_));
}

DWORD EndLogged(EngineSession& session, const char* who) {
  const bool aborting = session.failed();
  const DWORD status = session.end();
  if (status == 0)
    QZ_TRACE(DBG_LEVEL_INFO, "%s%sSuccessfully %s Transaction", who != nullptr ? who : "", who != nullptr ? " " : "",
             aborting ? "Aborted" : "Committed");
  return status;
}

void DeleteProviderFilters(const char* routine, std::span<const FamilyLayer> layers) {
  EngineSession session;
  if (session.openEnumerating() != 0) return;
  if (session.begin() != 0) {
    session.fail();
  } else {
    const std::string who = std::string("ERROR: ") + routine + "()";
    for (const FamilyLayer& target : layers) {
      FilterEnumeration found(session.handle(), filterTemplate(&VESTRIX_KPL_PROVIDER, target.layer, target.callout),
                              kAllEntries, who.c_str());
      if (!found.ok()) {
        session.fail();
        break;
      }
      for (const FWPM_FILTER0* f : found.entries()) {
        if (os::engine().FwpmFilterDeleteById0(session.handle(), f->filterId) != 0)
          QZ_TRACE(DBG_LEVEL_ERROR, "%s() delete filter ID (%lld) failed", routine, static_cast<long long>(f->filterId));
      }
    }
  }
  EndLogged(session, nullptr);
}

}  // namespace wfp
