// Providers, sublayers, callouts and filters: what each add and delete checks, and what it
// changes (recorded for an abort).
#include <algorithm>

#include "emu/bfe/engine_internal.h"
#include "emu/bfe/layer_fields.h"

namespace emu::bfe {

using namespace os;

namespace {

// Puts the lifetimes in order, shortest first, so that mayReference can compare two of them as
// numbers.
int rank(Lifetime l) {
  switch (l) {
    case Lifetime::Dynamic: return 0;
    case Lifetime::Static: return 1;
    case Lifetime::Persistent: return 2;
    case Lifetime::Builtin: return 3;
  }
  return 0;
}

// An object may name only objects that live at least as long; dynamic ones only within a session.
bool mayReference(Lifetime child, std::uint64_t childOwner, Lifetime parent, std::uint64_t parentOwner) {
  // A persistent sublayer (2) cannot name a static provider (1), which would be gone after a
  // service stop; a static sublayer may name a persistent provider.
  if (rank(parent) < rank(child)) return false;
  // A dynamic parent gets this far only with a dynamic child, so both owners are session ids here
  // and have to match.
  return !(parent == Lifetime::Dynamic && parentOwner != childOwner);
}

bool validActionType(FWP_ACTION_TYPE t) {
  switch (t) {
    case FWP_ACTION_BLOCK:
    case FWP_ACTION_PERMIT:
    case FWP_ACTION_CALLOUT_TERMINATING:
    case FWP_ACTION_CALLOUT_INSPECTION:
    case FWP_ACTION_CALLOUT_UNKNOWN:
    case FWP_ACTION_CONTINUE:
    case FWP_ACTION_NONE:
    case FWP_ACTION_NONE_NO_MATCH: return true;
    default: return false;
  }
}

// Who may delete an object: one a dynamic session added only that session, and a dynamic
// session only what it added. `owner` is asked only when it decides.
template <class Owner>
DWORD mayDelete(const bool dynamicSession, const std::uint64_t session, const bool dynamicObject, Owner&& owner) {
  // An object that is not dynamic has no owning session: any ordinary session may delete it, a
  // dynamic one may not.
  if (!dynamicObject) return dynamicSession ? FWP_E_DYNAMIC_SESSION_IN_PROGRESS : 0;
  // The short circuit matters to filterDelete: for an ordinary session the refusal comes without
  // calling owner(), which would read the filter's record.
  return dynamicSession && owner() == session ? 0 : FWP_E_WRONG_SESSION;
}

// A condition names a field its layer offers, with a value of a type the field takes.
DWORD checkField(int layer, const FWPM_FILTER_CONDITION0& c) {
  // `layer` must be a valid index: it goes unchecked into the field table.
  const LayerField* field = fieldAt(layer, c.fieldKey);
  if (field == nullptr) return FWP_E_CONDITION_NOT_FOUND;
  FWP_DATA_TYPE t = c.conditionValue.type;
  // A range is judged by its low end alone, since checkConditionValue has made sure that both ends
  // share a type. It has also ruled out a null rangeValue, so checkConditions must run before
  // this.
  if (t == FWP_RANGE_TYPE) t = c.conditionValue.rangeValue->valueLow.type;
  return field->takes(t) ? 0 : FWP_E_TYPE_MISMATCH;
}

}  // namespace

const char* lifetimeName(Lifetime l) {
  switch (l) {
    case Lifetime::Dynamic: return "dynamic";
    case Lifetime::Static: return "static";
    case Lifetime::Persistent: return "persistent";
    case Lifetime::Builtin: return "built-in";
  }
  return "?";
}

// Stops at the first bad condition and returns its error. With a count of zero the pointer is not
// looked at and may be null.
DWORD checkConditions(UINT32 n, const FWPM_FILTER_CONDITION0* conditions) {
  if (n != 0 && conditions == nullptr) return FWP_E_NULL_POINTER;
  for (UINT32 i = 0; i < n; ++i)
    if (DWORD st = checkCondition(conditions[i])) return st;
  return 0;
}

// Derives an object's lifetime from the session and the persistent flag. `owner` is the session id
// for a dynamic object and 0 for the others; on failure `lifetime` stays unset, so callers must
// return at once.
DWORD Engine::lifetimeOf(const Session& s, bool persistent, Lifetime& lifetime, std::uint64_t& owner) const {
  owner = 0;
  if (persistent) {
    if (s.dynamic) return FWP_E_DYNAMIC_SESSION_IN_PROGRESS;
    lifetime = Lifetime::Persistent;
  } else if (s.dynamic) {
    lifetime = Lifetime::Dynamic;
    owner = s.id;
  } else {
    lifetime = Lifetime::Static;
  }
  return 0;
}

// Naming no provider is valid. A named one must exist and live at least as long as the object that
// names it.
DWORD Engine::checkProviderRef(const GUID* providerKey, Lifetime l, std::uint64_t owner) {
  if (providerKey == nullptr) return 0;
  auto it = providers_.find(*providerKey);
  if (it == providers_.end()) return FWP_E_PROVIDER_NOT_FOUND;
  return mayReference(l, owner, it->second.lifetime, it->second.owner) ? 0 : FWP_E_LIFETIME_MISMATCH;
}

// Call this only after the checks: at() throws for a key that is not there, and a zero sublayer
// key must already be replaced by the universal one. The pointers lead into map nodes, which stay
// put while other entries come and go, but not past the erasure of their own entry.
FilterRefs Engine::refsOf(const FWPM_FILTER0& f) {
  return {f.providerKey != nullptr ? &providers_.at(*f.providerKey).refs : nullptr, &sublayers_.at(f.subLayerKey).refs,
          (f.action.type & FWP_ACTION_FLAG_CALLOUT) ? &callouts_.at(f.action.calloutKey).refs : nullptr};
}

// The checks all come before the first change, so a refused add leaves no entry and no undo
// record. The sublayer and callout adds keep the same order.
DWORD Engine::providerAdd(Session& s, const FWPM_PROVIDER0& p) {
  if (p.displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if (DWORD st = checkBlob(p.providerData)) return st;
  Lifetime lt;
  std::uint64_t owner;
  if (DWORD st = lifetimeOf(s, p.flags & FWPM_PROVIDER_FLAG_PERSISTENT, lt, owner)) return st;
  FWPM_PROVIDER0 r = p;
  if (IsZeroGuid(r.providerKey)) {
    // The random sequence is the same in every engine, so a caller may already hold the next key;
    // draw until one is unused.
    do r.providerKey = randomKeys_.next();
    while (providers_.count(r.providerKey) != 0);
  } else if (providers_.count(r.providerKey) != 0) {
    return FWP_E_ALREADY_EXISTS;
  }
  providers_.emplace(r.providerKey, ObjectRec<FWPM_PROVIDER0>{Copy(r), lt, owner});
  s.undo.push_back(Undo{Undo::Add, Undo::Provider, r.providerKey, nullptr, {}});
  if (lt == Lifetime::Dynamic) s.ownsDynamic = true;
  return 0;
}

DWORD Engine::sublayerAdd(Session& s, const FWPM_SUBLAYER0& sl) {
  if (sl.displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if (DWORD st = checkBlob(sl.providerData)) return st;
  Lifetime lt;
  std::uint64_t owner;
  if (DWORD st = lifetimeOf(s, sl.flags & FWPM_SUBLAYER_FLAG_PERSISTENT, lt, owner)) return st;
  if (DWORD st = checkProviderRef(sl.providerKey, lt, owner)) return st;
  FWPM_SUBLAYER0 r = sl;
  if (IsZeroGuid(r.subLayerKey)) {
    do r.subLayerKey = randomKeys_.next();
    while (sublayers_.count(r.subLayerKey) != 0);
  } else if (sublayers_.count(r.subLayerKey) != 0) {
    return FWP_E_ALREADY_EXISTS;
  }
  // Counted only once nothing can refuse the add any more, since an early return would leave the
  // provider in use for good. objectDelete gives the count back.
  if (r.providerKey != nullptr) ++providers_.at(*r.providerKey).refs;
  sublayers_.emplace(r.subLayerKey, ObjectRec<FWPM_SUBLAYER0>{Copy(r), lt, owner});
  s.undo.push_back(Undo{Undo::Add, Undo::Sublayer, r.subLayerKey, nullptr, {}});
  if (lt == Lifetime::Dynamic) s.ownsDynamic = true;
  return 0;
}

DWORD Engine::calloutAdd(Session& s, const FWPM_CALLOUT0& c, UINT32* id) {
  if (c.displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if (c.flags & FWPM_CALLOUT_FLAG_REGISTERED) return FWP_E_INVALID_FLAGS;  // a state, never set by adders
  if (DWORD st = checkBlob(c.providerData)) return st;
  Lifetime lt;
  std::uint64_t owner;
  if (DWORD st = lifetimeOf(s, c.flags & FWPM_CALLOUT_FLAG_PERSISTENT, lt, owner)) return st;
  if (layerIndex(c.applicableLayer) < 0) return FWP_E_LAYER_NOT_FOUND;
  if (DWORD st = checkProviderRef(c.providerKey, lt, owner)) return st;
  FWPM_CALLOUT0 r = c;
  if (IsZeroGuid(r.calloutKey)) {
    do r.calloutKey = randomKeys_.next();
    while (callouts_.count(r.calloutKey) != 0);
  } else if (callouts_.count(r.calloutKey) != 0) {
    return FWP_E_ALREADY_EXISTS;
  }
  // The engine numbers callouts itself and overwrites whatever id the caller passed. A refused add
  // has returned by now and uses up no number.
  r.calloutId = nextCalloutId_++;
  if (r.providerKey != nullptr) ++providers_.at(*r.providerKey).refs;
  // A second index, from id to key, which has to change together with callouts_; objectDelete
  // removes the entry again.
  calloutIds_.emplace(r.calloutId, r.calloutKey);
  callouts_.emplace(r.calloutKey, ObjectRec<FWPM_CALLOUT0>{Copy(r), lt, owner});
  s.undo.push_back(Undo{Undo::Add, Undo::Callout, r.calloutKey, nullptr, {}});
  if (lt == Lifetime::Dynamic) s.ownsDynamic = true;
  if (id != nullptr) *id = r.calloutId;
  return 0;
}

// Checks the filter against its layer, sublayer, provider and callout, fills in the weight, key
// and id on a local copy, and only then hands it to the store. Up to that call a failure leaves
// the store as it was.
DWORD Engine::filterAdd(Session& s, const FWPM_FILTER0& f, UINT64* id) {
  if ((f.flags & FWPM_FILTER_FLAG_PERSISTENT) && (f.flags & FWPM_FILTER_FLAG_BOOTTIME)) return FWP_E_INVALID_FLAGS;
  Lifetime lt;
  std::uint64_t owner;
  if (DWORD st = lifetimeOf(s, f.flags & FWPM_FILTER_FLAG_PERSISTENT, lt, owner)) return st;
  if (f.displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if (f.flags & FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT) return FWP_E_PROVIDER_CONTEXT_NOT_FOUND;  // none are kept
  if (f.reserved != nullptr) return FWP_E_INVALID_PARAMETER;
  const int layer = layerIndex(f.layerKey);
  if (layer < 0) return FWP_E_LAYER_NOT_FOUND;

  // A zero key stands for the universal sublayer. The record gets the resolved key further down,
  // so that refsOf finds the sublayer by it.
  const GUID sublayer = IsZeroGuid(f.subLayerKey) ? FWPM_SUBLAYER_UNIVERSAL : f.subLayerKey;
  auto sit = sublayers_.find(sublayer);
  if (sit == sublayers_.end()) return FWP_E_SUBLAYER_NOT_FOUND;
  if (!mayReference(lt, owner, sit->second.lifetime, sit->second.owner)) return FWP_E_LIFETIME_MISMATCH;
  if (DWORD st = checkProviderRef(f.providerKey, lt, owner)) return st;
  if (DWORD st = checkBlob(f.providerData)) return st;

  // Weight: the top 4 bits from a weight-range index, the low 60 picked by the engine, which
  // ranks filters with more conditions higher.
  const UINT64 automatic = UINT64{std::min<UINT32>(f.numFilterConditions, 0xFFF)} << 48;
  // Three conditions give 0x0003000000000000, and with weight range 2 that becomes
  // 0x2003000000000000. The cap at 0xFFF keeps the count in bits 48 to 59, so it cannot spill into
  // the range index.
  UINT64 effective = 0;
  switch (f.weight.type) {
    case FWP_EMPTY: effective = automatic; break;
    case FWP_UINT8:
      if (f.weight.uint8 > 15) return FWP_E_INVALID_WEIGHT;
      effective = (UINT64{f.weight.uint8} << 60) | automatic;
      break;
    case FWP_UINT64:
      if (f.weight.uint64 == nullptr) return FWP_E_NULL_POINTER;
      // A full 64-bit weight is taken as it is, top four bits included, and the number of
      // conditions adds nothing to it.
      effective = *f.weight.uint64;
      break;
    default: return FWP_E_INVALID_WEIGHT;
  }

  // This has to come before checkField, which follows a range's pointer without testing it.
  if (DWORD st = checkConditions(f.numFilterConditions, f.filterCondition)) return st;
  for (UINT32 i = 0; i < f.numFilterConditions; ++i)
    if (DWORD st = checkField(layer, f.filterCondition[i])) return st;

  if (!validActionType(f.action.type)) return FWP_E_INVALID_ACTION_TYPE;
  if ((f.flags & FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED) && f.action.type != FWP_ACTION_CALLOUT_TERMINATING &&
      f.action.type != FWP_ACTION_CALLOUT_UNKNOWN)
    return FWP_E_INVALID_FLAGS;  // an inspection callout's filter never decides
  if (f.action.type & FWP_ACTION_FLAG_CALLOUT) {
    auto cit = callouts_.find(f.action.calloutKey);
    if (cit == callouts_.end()) return FWP_E_CALLOUT_NOT_FOUND;
    // A callout serves one layer only, so its filter must sit at that layer.
    if (cit->second.data->applicableLayer != f.layerKey) return FWP_E_INCOMPATIBLE_LAYER;
    if (!mayReference(lt, owner, cit->second.lifetime, cit->second.owner)) return FWP_E_LIFETIME_MISMATCH;
  }

  FWPM_FILTER0 r = f;
  bool ownKey = !IsZeroGuid(r.filterKey);
  if (ownKey && filters_->findByKey(r.filterKey) != nullptr) return FWP_E_ALREADY_EXISTS;
  // Reading the id does not use it up; add() does. No other add may come between the two, or the
  // record and the id table would disagree.
  r.filterId = filters_->nextId();
  if (!ownKey) {
    // A caller may hold the generated key already; then one at random, indexed as theirs are.
    r.filterKey = generatedFilterKey(r.filterId);
    // The id cannot be read back from a random key, so without ownKey the key index would not hold
    // it and no lookup by key would find the filter.
    while (filters_->findByKey(r.filterKey) != nullptr) {
      r.filterKey = randomKeys_.next();
      ownKey = true;
    }
  }
  r.subLayerKey = sublayer;
  r.effectiveWeight = FWP_VALUE0{};
  r.effectiveWeight.type = FWP_UINT64;
  // Points at a local variable, which is enough because the store links a deep copy made before
  // this function returns.
  r.effectiveWeight.uint64 = &effective;

  FilterRec* rec = filters_->add(r, ownKey, static_cast<std::uint8_t>(layer), lt, owner, refsOf(r));
  s.undo.push_back(Undo{Undo::Add, Undo::Filter, r.filterKey, rec, {}});
  if (lt == Lifetime::Dynamic) s.ownsDynamic = true;
  if (id != nullptr) *id = r.filterId;
  return 0;
}

// `dynamic` comes from the caller, so that the id table can supply it without a read of the
// record. The owner is read only when a dynamic session deletes a dynamic filter.
DWORD Engine::filterDelete(Session& s, UINT64 id, FilterRec* rec, bool dynamic) {
  if (DWORD st = mayDelete(s.dynamic, s.id, dynamic, [rec] { return rec->owner; })) return st;
  filters_->remove(id, rec);  // reads nothing of the record (see FilterStore)
  // The undo entry identifies the filter by its record pointer and leaves the key empty, as
  // filling it in would mean reading the record.
  s.undo.push_back(Undo{Undo::Del, Undo::Filter, {}, rec, {}});
  return 0;
}

// Deletes a provider, sublayer or callout. `notFound` is the error for a missing object of that
// kind, and `what` is its Undo::What value passed as an int.
template <class T>
DWORD Engine::objectDelete(Session& s, std::map<GUID, ObjectRec<T>>& objects, const GUID& key, DWORD notFound,
                           int what) {
  auto it = objects.find(key);
  if (it == objects.end()) return notFound;
  if (it->second.lifetime == Lifetime::Builtin) return FWP_E_BUILTIN_OBJECT;
  const ObjectRec<T>& object = it->second;
  if (DWORD st = mayDelete(s.dynamic, s.id, object.lifetime == Lifetime::Dynamic, [&] { return object.owner; }))
    return st;
  // Removed filters hold their counts until they settle, so settle() has to run before this test;
  // otherwise an object whose last filter was just deleted would still look in use.
  if (it->second.refs != 0) return FWP_E_IN_USE;
  // Providers name no provider and have no such member, so this is compiled for the other two
  // types only.
  if constexpr (!std::is_same_v<T, FWPM_PROVIDER0>) {
    if (const GUID* p = it->second.data->providerKey) --providers_.at(*p).refs;
  }
  if constexpr (std::is_same_v<T, FWPM_CALLOUT0>) calloutIds_.erase(it->second.data->calloutId);
  // The record moves into the undo entry, from which an abort can put it back. Everything that
  // reads it, the callout id included, must therefore come before this line.
  Undo u{Undo::Del, static_cast<Undo::What>(what), key, nullptr, std::move(it->second)};
  objects.erase(it);
  s.undo.push_back(std::move(u));
  return 0;
}

// The template's body is in this source file only, so each object type needs its instantiation
// here for callers elsewhere to link.
template DWORD Engine::objectDelete(Session&, std::map<GUID, ObjectRec<FWPM_PROVIDER0>>&, const GUID&, DWORD, int);
template DWORD Engine::objectDelete(Session&, std::map<GUID, ObjectRec<FWPM_SUBLAYER0>>&, const GUID&, DWORD, int);
template DWORD Engine::objectDelete(Session&, std::map<GUID, ObjectRec<FWPM_CALLOUT0>>&, const GUID&, DWORD, int);

}  // namespace emu::bfe
