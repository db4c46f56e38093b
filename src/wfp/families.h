// What the filter families share: record texts and keys, filter enumeration in one call, and the
// removal of a family's filters inside one transaction.
#pragma once

#include <span>

#include "os/fwp.h"
#include "wfp/wfp.h"

namespace wfp {

// The engine copies every record it is given, so records may point at constant texts and keys.
inline char16_t* text(const char16_t* s) { return const_cast<char16_t*>(s); }
inline os::GUID* keyOf(const os::GUID& g) { return const_cast<os::GUID*>(&g); }

inline constexpr os::UINT32 kAllEntries = 0xFFFFFFFF;

// Filters of one layer, fully contained, any action; of one provider and calling one callout
// where those are given.
os::FWPM_FILTER_ENUM_TEMPLATE0 filterTemplate(const os::GUID* provider, const os::GUID& layer,
                                              const os::GUID* callout);

// A filter of the provider with no conditions and an empty weight that hands its layer's
// traffic to a callout; name and description as given (nullptr: none).
os::FWPM_FILTER0 calloutFilter(const char16_t* name, const char16_t* description, const os::GUID& layer,
                               const os::GUID& sublayer, os::FWP_ACTION_TYPE action, const os::GUID& callout);

// One enumeration: handle created from the template, up to `requested` entries fetched in one
// call, handle destroyed. A failure is logged (level 256) as "<who> failed on <call>(),
// result=0x%x" unless `who` is nullptr. The entries are the engine's until destruction.
class FilterEnumeration {
 public:
  FilterEnumeration(os::HANDLE engine, const os::FWPM_FILTER_ENUM_TEMPLATE0& enumTemplate, os::UINT32 requested,
                    const char* who);
  ~FilterEnumeration();
  FilterEnumeration(const FilterEnumeration&) = delete;
  FilterEnumeration& operator=(const FilterEnumeration&) = delete;

  bool ok() const { return status_ == 0; }
  os::DWORD status() const { return status_; }
  std::span<os::FWPM_FILTER0* const> entries() const { return {entries_, count_}; }

 private:
  os::DWORD status_ = 0;
  os::FWPM_FILTER0** entries_ = nullptr;
  os::UINT32 count_ = 0;
};

// Ends a session that enumerated inside a transaction of its own, logging "[<who> ]Successfully
// Committed/Aborted Transaction" (level 16) when the commit or abort went through (`who` may be
// nullptr). The status of that commit or abort.
os::DWORD EndLogged(EngineSession& session, const char* who);

// A layer of a family, with the callout its filters call (nullptr: any).
struct FamilyLayer {
  const os::GUID& layer;
  const os::GUID* callout;
};

// Deletes by id, in one transaction of an enumerating session, every filter of the provider on
// the layers. An enumeration failure aborts the whole removal; a failed deletion is logged as
// "<routine>() delete filter ID (%I64d) failed" and skipped.
void DeleteProviderFilters(const char* routine, std::span<const FamilyLayer> layers);

}  // namespace wfp
