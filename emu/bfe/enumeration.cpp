// Filter enumeration: a handle holds copies of the filters a template matches when it is made,
// and hands them out in pages.
#include <algorithm>
#include <cassert>

#include "emu/bfe/engine_internal.h"

namespace emu::bfe {

using namespace os;

namespace {

// Conditions of a template against a filter's: fully contained means every template condition
// is one of the filter's (so the filter matches no more than the template describes);
// overlapping allows the filter to leave a template field unconstrained.
bool conditionsMatch(const FWPM_FILTER_ENUM_TEMPLATE0& t, const FWPM_FILTER0& f) {
  for (UINT32 i = 0; i < t.numFilterConditions; ++i) {
    const FWPM_FILTER_CONDITION0& want = t.filterCondition[i];
    bool equal = false, sameField = false;
    for (UINT32 j = 0; j < f.numFilterConditions && !equal; ++j) {
      sameField |= f.filterCondition[j].fieldKey == want.fieldKey;
      equal = equalConditions(f.filterCondition[j], want);
    }
    if (equal) continue;
    if (t.enumType == FWP_FILTER_ENUM_OVERLAPPING && !sameField) continue;
    return false;
  }
  return true;
}

bool templateMatches(const FWPM_FILTER_ENUM_TEMPLATE0* t, const FWPM_FILTER0& f) {
  const UINT32 flags = t != nullptr ? t->flags : 0;
  const bool boot = f.flags & FWPM_FILTER_FLAG_BOOTTIME;
  if (flags & FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY) {
    if (!boot) return false;
  } else if (boot && !(flags & FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME)) {
    return false;
  }
  if ((f.flags & FWPM_FILTER_FLAG_DISABLED) && !(flags & FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED)) return false;
  if (t == nullptr) return true;
  if (t->providerKey != nullptr && (f.providerKey == nullptr || *f.providerKey != *t->providerKey)) return false;
  if ((f.action.type & t->actionMask) == 0) return false;
  if (t->calloutKey != nullptr &&
      (!(f.action.type & FWP_ACTION_FLAG_CALLOUT) || f.action.calloutKey != *t->calloutKey))
    return false;
  if (t->providerContextTemplate != nullptr) return false;  // no filter has a provider context
  return conditionsMatch(*t, f);
}

// 0, or why the template cannot be enumerated; [first, last) are the layers it covers.
DWORD checkTemplate(const FWPM_FILTER_ENUM_TEMPLATE0& t, std::size_t& first, std::size_t& last) {
  if (t.enumType > FWP_FILTER_ENUM_OVERLAPPING) return FWP_E_INVALID_ENUMERATOR;
  if (DWORD st = checkConditions(t.numFilterConditions, t.filterCondition)) return st;
  for (UINT32 i = 0; i < t.numFilterConditions; ++i)
    for (UINT32 j = 0; j < i; ++j)
      if (equalConditions(t.filterCondition[i], t.filterCondition[j])) return FWP_E_DUPLICATE_CONDITION;
  if (IsZeroGuid(t.layerKey)) return 0;  // every layer
  const int layer = layerIndex(t.layerKey);
  if (layer < 0) return FWP_E_LAYER_NOT_FOUND;
  first = static_cast<std::size_t>(layer);
  last = first + 1;
  return 0;
}

}  // namespace

DWORD Engine::FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* t,
                                          HANDLE* enumHandle) {
  Lock lk(mu_);
  Call call(*this, Op::FilterCreateEnumHandle, engineHandle);
  if (DWORD st = injected(Op::FilterCreateEnumHandle)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  if (enumHandle == nullptr) return call(FWP_E_NULL_POINTER);
  std::size_t first = 0, last = filters_->layerCount();
  if (t != nullptr)
    if (DWORD st = checkTemplate(*t, first, last)) return call(st);
  std::vector<const FilterRec*> matching;
  for (std::size_t l = first; l < last; ++l)
    filters_->forEach(l, [&](const FilterRec* r) {
      if (templateMatches(t, r->value)) matching.push_back(r);
    });
  if (t != nullptr && (t->flags & FWP_FILTER_ENUM_FLAG_SORTED)) {
    std::stable_sort(matching.begin(), matching.end(), [](const FilterRec* a, const FilterRec* b) {
      return *a->value.effectiveWeight.uint64 > *b->value.effectiveWeight.uint64;
    });
  }
  auto state = std::make_unique<EnumState>();
  state->session = engineHandle;
  state->filters.reserve(matching.size());
  for (const FilterRec* r : matching) state->filters.push_back(copyFilter(r->value));
  HANDLE h = newHandle();
  enums_.emplace(h, std::move(state));
  *enumHandle = h;
  return call(0);
}

DWORD Engine::FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested,
                              FWPM_FILTER0*** entries, UINT32* numEntriesReturned) {
  Lock lk(mu_);
  Call call(*this, Op::FilterEnum, engineHandle);
  if (DWORD st = injected(Op::FilterEnum)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  if (entries == nullptr || numEntriesReturned == nullptr) return call(FWP_E_NULL_POINTER);
  auto it = enums_.find(enumHandle);
  if (it == enums_.end()) return call(ERROR_INVALID_HANDLE);
  if (it->second->session != engineHandle) return call(FWP_E_WRONG_SESSION);
  EnumState& e = *it->second;

  // The block holds the pointer array, then each filter laid out as in its record (same
  // alignment, so the same size).
  std::vector<const FilterRec*> page;
  std::size_t total = 0;
  auto align8 = [](std::size_t n) { return (n + 7) & ~std::size_t{7}; };
  while (e.pos < e.filters.size() && page.size() < numEntriesRequested) page.push_back(e.filters[e.pos++]);
  *entries = nullptr;
  *numEntriesReturned = 0;
  if (page.empty()) return call(0);
  total = sizeof(FWPM_FILTER0*) * page.size();
  for (const FilterRec* rec : page) total = align8(total) + rec->bytes - offsetof(FilterRec, value);

  auto* base = static_cast<std::byte*>(::operator new(total));
  Packer w(base);
  auto** array = w.alloc<FWPM_FILTER0*>(page.size());
  for (std::size_t i = 0; i < page.size(); ++i) {
    FWPM_FILTER0* d = w.alloc<FWPM_FILTER0>();
    *d = pack(w, page[i]->value);
    array[i] = d;
  }
  assert(w.size() <= total);
  handedOut_.emplace(base, total);
  counters_.outstandingAllocations = handedOut_.size();
  *entries = array;
  *numEntriesReturned = static_cast<UINT32>(page.size());
  return call(0);
}

DWORD Engine::FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle) {
  Lock lk(mu_);
  Call call(*this, Op::FilterDestroyEnumHandle, engineHandle);
  if (DWORD st = injected(Op::FilterDestroyEnumHandle)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  auto it = enums_.find(enumHandle);
  if (it == enums_.end()) return call(ERROR_INVALID_HANDLE);
  if (it->second->session != engineHandle) return call(FWP_E_WRONG_SESSION);
  enums_.erase(it);
  return call(0);
}

}  // namespace emu::bfe
