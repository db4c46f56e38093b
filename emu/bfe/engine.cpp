// The engine's construction and the frame of its management calls: each call counted, checked
// for planned failures and journaled; changes run in a transaction; records handed out are
// tracked until FwpmFreeMemory0.
#include "emu/bfe/engine.h"

#include "emu/bfe/engine_internal.h"

namespace emu::bfe {

using namespace os;

namespace {

// The value is the only member, so its address is also the block's. That lets FwpmFreeMemory0 find
// the block from the record pointer the caller holds.
template <class T>
struct OutBlock {
  T value;
};

}  // namespace

const char* opName(Op op) {
  // The names stand in the order of Op. The assertion below checks only their number, so a new
  // operation must be put at the same place in both lists. Op::Count itself yields "?".
  static constexpr const char* kNames[] = {
      "FwpmEngineOpen0", "FwpmEngineClose0", "FwpmTransactionBegin0", "FwpmTransactionCommit0",
      "FwpmTransactionAbort0", "FwpmProviderAdd0", "FwpmProviderGetByKey0", "FwpmProviderDeleteByKey0",
      "FwpmSubLayerAdd0", "FwpmSubLayerGetByKey0", "FwpmSubLayerDeleteByKey0", "FwpmCalloutAdd0",
      "FwpmCalloutGetByKey0", "FwpmCalloutDeleteByKey0", "FwpmFilterAdd0", "FwpmFilterDeleteById0",
      "FwpmFilterDeleteByKey0", "FwpmFilterGetById0", "FwpmFilterGetByKey0", "FwpmFilterCreateEnumHandle0",
      "FwpmFilterEnum0", "FwpmFilterDestroyEnumHandle0", "FwpmFreeMemory0", "restart"};
  static_assert(std::size(kNames) == kOpCount);
  auto i = static_cast<std::size_t>(op);
  return i < kOpCount ? kNames[i] : "?";
}

// The store gets one place per known layer, indexed as in knownLayers(). The universal sublayer is
// put straight into the map, outside any session or transaction, so it is there before the first
// call.
Engine::Engine() : filters_(std::make_unique<FilterStore>(knownLayers().size(), kFirstFilterId)) {
  FWPM_SUBLAYER0 universal{};
  universal.subLayerKey = FWPM_SUBLAYER_UNIVERSAL;
  // This text is local to the constructor, so the sublayer kept in the map is made through Copy.
  char16_t name[] = u"Universal sublayer";
  universal.displayData.name = name;
  universal.displayData.description = name;
  universal.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
  sublayers_.emplace(FWPM_SUBLAYER_UNIVERSAL, ObjectRec<FWPM_SUBLAYER0>{Copy(universal), Lifetime::Builtin, 0});
}

Engine::~Engine() {
  // The filters open transactions deleted are theirs; the store frees the linked ones.
  filters_->settle();
  // A filter deleted in a transaction still open is reachable only through that session's undo
  // list, so the lists are gathered before the sessions go and handed to the store in one batch.
  std::vector<FilterRec*> deleted;
  for (auto& [h, s] : sessions_)
    for (Undo& u : s->undo)
      if (u.what == Undo::Filter && u.kind == Undo::Del) deleted.push_back(u.filter);
  filters_->dropRetired(deleted);
  // Records the callers never freed end with the engine, so pointers to them must not be used
  // afterwards.
  for (auto& [p, bytes] : handedOut_) freeBlock(p);
}

HANDLE Engine::newHandle() {
  // Handles are plain numbers, 0x1000, 0x1004 and so on, and point to nothing. They are only
  // looked up, never dereferenced.
  auto h = reinterpret_cast<HANDLE>(nextHandle_);
  nextHandle_ += 4;
  return h;
}

// The common path of the calls that change objects. Each exit passes its status through call,
// which does the recording, so a new early return must do the same.
template <class F>
DWORD Engine::writeCall(Op op, HANDLE h, const void* required, const GUID* key, F&& change) {
  Guard g(*this);
  Call call(*this, op, h);
  // Planned failures come before the argument checks, so one is used up even by a call with a bad
  // handle.
  if (DWORD st = injected(op)) return call(st);
  Session* s = findSession(h);
  if (s == nullptr) return call(ERROR_INVALID_HANDLE);
  // Past this point required is not null, which is why the callers' lambdas dereference their
  // argument without a check of their own.
  if (required == nullptr) return call(FWP_E_NULL_POINTER);
  if (key != nullptr) call.key = *key;
  // write may have to wait for the engine-wide write lock, so it takes the lock and s by
  // reference. The change works on the session it is handed, not on a pointer found earlier.
  return call(write(g.lk, h, s, [&](Session& ss) { return change(ss, call); }));
}

template <class T>
T* Engine::handOut(const T& record) {
  std::size_t bytes = 0;
  // The record goes into one block, so a single freeBlock on its address releases it. The block
  // must be entered in handedOut_, or FwpmFreeMemory0 would count it as a bad free and leave it.
  auto* block = newPacked<OutBlock<T>>(record, &bytes);
  handedOut_.emplace(block, bytes);
  counters_.outstandingAllocations = handedOut_.size();
  return &block->value;
}

template <class T>
DWORD Engine::getByKey(Op op, HANDLE h, const GUID* key, T** out, const std::map<GUID, ObjectRec<T>>& objects,
                       DWORD notFound) {
  Lock lk(mu_);
  Call call(*this, op, h);
  if (DWORD st = injected(op)) return call(st);
  if (findSession(h) == nullptr) return call(ERROR_INVALID_HANDLE);
  if (key == nullptr || out == nullptr) return call(FWP_E_NULL_POINTER);
  // Set before the lookup, so a failed search is journaled with the key that was asked for. *out
  // is written only on success.
  call.key = *key;
  auto it = objects.find(*key);
  if (it == objects.end()) return call(notFound);
  *out = handOut(*it->second.data);
  // The flag goes on the copy handed out, not on the stored record, since drivers can register and
  // unregister while the callout object stays.
  if constexpr (std::is_same_v<T, FWPM_CALLOUT0>) {
    if (drivers_.count(*key) != 0) (*out)->flags |= FWPM_CALLOUT_FLAG_REGISTERED;
  }
  return call(0);
}

// ---- Providers, sublayers, callouts ----

DWORD Engine::FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  // The arguments are evaluated before writeCall can reject a null provider, hence the test before
  // taking the key's address. The security descriptor is ignored.
  return writeCall(Op::ProviderAdd, engineHandle, provider, provider ? &provider->providerKey : nullptr,
                   [&](Session& ss, Call&) { return providerAdd(ss, *provider); });
}

DWORD Engine::FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider) {
  return getByKey(Op::ProviderGetByKey, engineHandle, key, provider, providers_, FWP_E_PROVIDER_NOT_FOUND);
}

DWORD Engine::FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  // The key is passed twice: once as the pointer that must not be null, once as the key to
  // journal.
  return writeCall(Op::ProviderDeleteByKey, engineHandle, key, key, [&](Session& ss, Call&) {
    return objectDelete(ss, providers_, *key, FWP_E_PROVIDER_NOT_FOUND, Undo::Provider);
  });
}

DWORD Engine::FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR) {
  return writeCall(Op::SubLayerAdd, engineHandle, subLayer, subLayer ? &subLayer->subLayerKey : nullptr,
                   [&](Session& ss, Call&) { return sublayerAdd(ss, *subLayer); });
}

DWORD Engine::FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer) {
  return getByKey(Op::SubLayerGetByKey, engineHandle, key, subLayer, sublayers_, FWP_E_SUBLAYER_NOT_FOUND);
}

DWORD Engine::FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return writeCall(Op::SubLayerDeleteByKey, engineHandle, key, key, [&](Session& ss, Call&) {
    // The map, the not-found status and the undo kind must belong together, as objectDelete is
    // shared by three kinds of object.
    return objectDelete(ss, sublayers_, *key, FWP_E_SUBLAYER_NOT_FOUND, Undo::Sublayer);
  });
}

DWORD Engine::FwpmCalloutAdd0(HANDLE engineHandle, const FWPM_CALLOUT0* callout, PSECURITY_DESCRIPTOR, UINT32* id) {
  return writeCall(Op::CalloutAdd, engineHandle, callout, callout ? &callout->calloutKey : nullptr,
                   [&](Session& ss, Call&) { return calloutAdd(ss, *callout, id); });
}

DWORD Engine::FwpmCalloutGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_CALLOUT0** callout) {
  return getByKey(Op::CalloutGetByKey, engineHandle, key, callout, callouts_, FWP_E_CALLOUT_NOT_FOUND);
}

DWORD Engine::FwpmCalloutDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return writeCall(Op::CalloutDeleteByKey, engineHandle, key, key, [&](Session& ss, Call&) {
    return objectDelete(ss, callouts_, *key, FWP_E_CALLOUT_NOT_FOUND, Undo::Callout);
  });
}

// ---- Filters ----

DWORD Engine::FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR, UINT64* id) {
  return writeCall(Op::FilterAdd, engineHandle, filter, filter ? &filter->filterKey : nullptr,
                   [&](Session& ss, Call& call) {
                     // A local id keeps the caller's variable untouched when the add fails, and
                     // lets the caller pass null for it.
                     UINT64 newId = 0;
                     DWORD st = filterAdd(ss, *filter, &newId);
                     if (st != 0) return st;
                     // Reached only on success; a failed add is journaled with the caller's key
                     // and no id.
                     call.id = newId;
                     call.key = filters_->find(newId)->value.filterKey;  // a generated one
                     if (id != nullptr) *id = newId;
                     return st;
                   });
}

DWORD Engine::FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  // The address of id stands in for the required pointer and is never null, so that check passes.
  // There is no key to journal.
  return writeCall(Op::FilterDeleteById, engineHandle, &id, nullptr, [&](Session& ss, Call& call) {
    call.id = id;
    // The id table alone tells whether the filter exists and is dynamic, so the record need not be
    // read for it.
    const FilterStore::Found found = filters_->lookup(id);
    return found.rec == nullptr ? FWP_E_FILTER_NOT_FOUND : filterDelete(ss, id, found.rec, found.dynamic);
  });
}

DWORD Engine::FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return writeCall(Op::FilterDeleteByKey, engineHandle, key, key, [&](Session& ss, Call& call) {
    FilterRec* rec = filters_->findByKey(*key);
    if (rec == nullptr) return FWP_E_FILTER_NOT_FOUND;
    call.id = rec->value.filterId;
    // The record has been read for its id already, so its lifetime is taken from there too, not
    // from the id table.
    return filterDelete(ss, rec->id, rec, rec->lifetime == Lifetime::Dynamic);
  });
}

DWORD Engine::FwpmFilterGetById0(HANDLE engineHandle, UINT64 id, FWPM_FILTER0** filter) {
  Lock lk(mu_);
  Call call(*this, Op::FilterGetById, engineHandle);
  // Noted before any check, so failed calls also show which id was asked for.
  call.id = id;
  if (DWORD st = injected(Op::FilterGetById)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  if (filter == nullptr) return call(FWP_E_NULL_POINTER);
  FilterRec* rec = filters_->find(id);
  if (rec == nullptr) return call(FWP_E_FILTER_NOT_FOUND);
  *filter = handOut(rec->value);
  return call(0);
}

DWORD Engine::FwpmFilterGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_FILTER0** filter) {
  Lock lk(mu_);
  Call call(*this, Op::FilterGetByKey, engineHandle);
  if (DWORD st = injected(Op::FilterGetByKey)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  if (key == nullptr || filter == nullptr) return call(FWP_E_NULL_POINTER);
  call.key = *key;
  FilterRec* rec = filters_->findByKey(*key);
  if (rec == nullptr) return call(FWP_E_FILTER_NOT_FOUND);
  // The id is known only once the key is found; a failed lookup is journaled with the key alone.
  call.id = rec->value.filterId;
  *filter = handOut(rec->value);
  return call(0);
}

// ---- Memory handed out ----

void Engine::FwpmFreeMemory0(void** p) {
  Lock lk(mu_);
  // Counted by hand, as this call returns no status and does not go through Call. A null argument
  // still counts.
  ++counters_.calls[static_cast<std::size_t>(Op::FreeMemory)];
  if (p == nullptr || *p == nullptr) return;
  // Only addresses the engine handed out are freed. The caller's pointer is cleared in either
  // case, so freeing through the same variable again does nothing.
  auto it = handedOut_.find(*p);
  if (it == handedOut_.end()) {
    ++counters_.badFrees;  // left alone: freeing it would corrupt the caller's heap
  } else {
    // Freed before the erase, because the address is read from the entry being erased.
    freeBlock(it->first);
    handedOut_.erase(it);
    counters_.outstandingAllocations = handedOut_.size();
  }
  *p = nullptr;
}

}  // namespace emu::bfe
