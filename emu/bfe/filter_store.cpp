#include "emu/bfe/filter_store.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "emu/bfe/keys.h"
#include "emu/bfe/pack.h"

namespace emu::bfe {

using namespace os;

namespace {

// Of a filter key, for the key index.
std::uint64_t hashOf(const GUID& g) {
  std::uint64_t a, b;
  std::memcpy(&a, &g, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
  return splitmix(a ^ splitmix(b));
}

}  // namespace

FilterRec* copyFilter(const FWPM_FILTER0& f) {
  std::size_t bytes = 0;
  FilterRec* rec = newPacked<FilterRec>(f, &bytes);
  rec->bytes = static_cast<std::uint32_t>(bytes);
  return rec;
}

// ---- Id table ----

FilterStore::IdTable::~IdTable() {
  for (Chunk* c : chunks_)
    if (c != nullptr) arena_.release(c, sizeof(Chunk));
}

bool FilterStore::IdTable::contains(UINT64 id) const {
  if (id < base_) return false;
  std::size_t c = (id - base_) >> kShift;
  if (c >= chunks_.size() || chunks_[c] == nullptr) return false;
  const std::size_t i = (id - base_) & kMask;
  return (chunks_[c]->live[i / 64] >> (i % 64)) & 1;
}

void FilterStore::IdTable::put(UINT64 id, FilterRec* rec, bool dynamic) {
  static_assert(alignof(FilterRec) > kDynamic);
  std::size_t c = (id - base_) >> kShift;
  if (c >= chunks_.size()) {
    chunks_.resize(c + 1);
    live_.resize(c + 1);
  }
  if (chunks_[c] == nullptr) chunks_[c] = new (arena_.allocate(sizeof(Chunk))) Chunk{};
  const std::size_t i = (id - base_) & kMask;
  std::uintptr_t& slot = chunks_[c]->slots[i];
  if (slot == 0) ++live_[c];
  slot = reinterpret_cast<std::uintptr_t>(rec) | (dynamic ? kDynamic : 0);
  chunks_[c]->live[i / 64] |= std::uint64_t{1} << (i % 64);
}

void FilterStore::IdTable::releaseChunk(std::size_t c) {
  arena_.release(chunks_[c], sizeof(Chunk));
  chunks_[c] = nullptr;
}

// ---- Key index ----

// Caller-chosen filter keys to records: open addressing with linear probing, so that a lookup
// usually reads one slot (the stored hash spares reading records that cannot match). A deleted
// filter stays in its slot, unseen by lookups, until the commit erases the transaction's deleted
// filters together, so that their slots, which the hash scatters over the whole table, are
// fetched side by side rather than one cache miss per delete.
class FilterStore::KeyIndex {
 public:
  FilterRec* find(const GUID& k) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = hashOf(k);
    for (std::size_t i = h & mask(); slots_[i].rec != nullptr; i = (i + 1) & mask())
      if (slots_[i].hash == h && slots_[i].rec->linked() && slots_[i].rec->value.filterKey == k) return slots_[i].rec;
    return nullptr;
  }
  void insert(FilterRec* rec) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place({rec->keyHash, rec});
    ++count_;
  }
  void eraseAll(const std::vector<FilterRec*>& recs) {
    constexpr std::size_t kAhead = 8;  // about the misses a core keeps in flight
    for (std::size_t i = 0; i < recs.size(); ++i) {
      if (i + kAhead < recs.size()) {
        // The erase reads on from the home slot to the end of its probe run, which often
        // crosses into the next line.
        const std::size_t home = recs[i + kAhead]->keyHash & mask();
        __builtin_prefetch(&slots_[home]);
        __builtin_prefetch(&slots_[(home + 64 / sizeof(Slot)) & mask()]);
      }
      erase(recs[i]);
    }
  }
  void erase(const FilterRec* rec) {
    if (slots_.empty()) return;
    std::size_t i = rec->keyHash & mask();
    while (slots_[i].rec != nullptr && slots_[i].rec != rec) i = (i + 1) & mask();
    if (slots_[i].rec == nullptr) return;
    // Shift later members of the probe run back so that no lookup stops at the hole.
    for (std::size_t j = i;;) {
      j = (j + 1) & mask();
      if (slots_[j].rec == nullptr) break;
      const std::size_t home = slots_[j].hash & mask();
      const bool staysPut = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!staysPut) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = {};
    --count_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    FilterRec* rec = nullptr;
  };
  std::size_t mask() const { return slots_.size() - 1; }
  void place(const Slot& s) {
    std::size_t i = s.hash & mask();
    while (slots_[i].rec != nullptr) i = (i + 1) & mask();
    slots_[i] = s;
  }
  void grow() {
    Slots old(std::max<std::size_t>(16, slots_.size() * 2));
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.rec != nullptr) place(s);
  }
  using Slots = std::vector<Slot, HugePageAllocator<Slot>>;
  Slots slots_;
  std::size_t count_ = 0;
};

// ---- The store ----

FilterStore::FilterStore(std::size_t layers, UINT64 firstId)
    : ids_(firstId, records_), keys_(std::make_unique<KeyIndex>()), layers_(layers), nextId_(firstId) {
  assert(layers <= 256);  // a record keeps its layer in a byte
}

FilterStore::~FilterStore() {
  for (std::size_t l = 0; l < layers_.size(); ++l) forEach(l, [this](FilterRec* r) { free(r); });
}

FilterRec* FilterStore::add(const FWPM_FILTER0& f, bool ownKey, std::uint8_t layer, Lifetime lifetime,
                            std::uint64_t owner, FilterRefs refs) {
  static_assert(offsetof(FilterRec, value) == 64, "the bookkeeping fills one cache line");
  assert(f.filterId == nextId_);
  ++nextId_;
  std::size_t bytes = 0;
  FilterRec* rec = newPackedIn<FilterRec>(f, [&](std::size_t n) { return records_.allocate(n); }, &bytes);
  rec->bytes = static_cast<std::uint32_t>(bytes);
  rec->keyHash = hashOf(f.filterKey);
  rec->id = f.filterId;
  rec->layer = layer;
  rec->lifetime = lifetime;
  rec->owner = owner;
  rec->ownKey = ownKey;
  layers_[layer].ids.push_back(rec->id);  // ids ascend, so it goes last
  if (rec->ownKey) keys_->insert(rec);
  link(rec, refs);
  return rec;
}

void FilterStore::link(FilterRec* rec, FilterRefs refs) {
  ++layers_[rec->layer].live;
  ids_.put(rec->id, rec, rec->lifetime == Lifetime::Dynamic);
  ++count_;
  bytes_ += rec->bytes;
  rec->refs = refs;
  for (std::size_t* r : {refs.provider, refs.sublayer, refs.callout})
    if (r != nullptr) ++*r;
}

void FilterStore::release(FilterRec* rec) {
  --layers_[rec->layer].live;
  bytes_ -= rec->bytes;
  for (std::size_t* r : {rec->refs.provider, rec->refs.sublayer, rec->refs.callout})
    if (r != nullptr) --*r;
}

void FilterStore::free(FilterRec* rec) { records_.release(rec, rec->bytes); }

bool FilterStore::commit(FilterRec* rec) {
  if (rec->state != FilterState::Added) return false;
  rec->state = FilterState::Committed;
  return true;
}

void FilterStore::settle() {
  for (FilterRec* rec : unsettled_) {
    release(rec);
    rec->state = rec->state == FilterState::Added ? FilterState::Withdrawn : FilterState::Retired;
  }
  unsettled_.clear();
}

void FilterStore::restore(FilterRec* rec, FilterRefs refs) {
  assert(unsettled_.empty() && !rec->linked());
  rec->state = rec->state == FilterState::Withdrawn ? FilterState::Added : FilterState::Committed;
  link(rec, refs);  // its id is still in its layer, its key still in the index
}

void FilterStore::dropRetired(std::span<FilterRec* const> recs) {
  assert(unsettled_.empty());
  std::vector<FilterRec*> keyed;
  for (FilterRec* rec : recs)
    if (rec->ownKey) keyed.push_back(rec);
  keys_->eraseAll(keyed);
  for (FilterRec* rec : recs) free(rec);
}

void FilterStore::erase(FilterRec* rec) {
  ids_.erase(rec->id);
  --count_;
  if (rec->ownKey) keys_->erase(rec);
  release(rec);
  free(rec);
}

FilterRec* FilterStore::findByKey(const GUID& key) const {
  if (FilterRec* rec = keys_->find(key)) return rec;
  if (std::optional<UINT64> id = derivedId(key))
    if (FilterRec* rec = ids_.find(*id).rec; rec != nullptr && rec->value.filterKey == key) return rec;
  return nullptr;
}

std::size_t FilterStore::bytes() const {
  std::size_t n = bytes_;
  for (const FilterRec* r : unsettled_) n -= r->bytes;
  return n;
}

std::size_t FilterStore::unsettledRefs(const std::size_t& refs) const {
  return static_cast<std::size_t>(std::count_if(unsettled_.begin(), unsettled_.end(), [&](const FilterRec* r) {
    return r->refs.provider == &refs || r->refs.sublayer == &refs || r->refs.callout == &refs;
  }));
}

void FilterStore::compact() {
  for (LayerState& l : layers_) {
    if (l.ids.size() < 64 || l.ids.size() < 2 * l.live) continue;
    std::erase_if(l.ids, [&](UINT64 id) { return !ids_.contains(id); });
  }
}

}  // namespace emu::bfe
