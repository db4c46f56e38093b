#include "emu/bfe/engine.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <type_traits>
#include <variant>

#include "emu/bfe/arena.h"
#include "emu/bfe/layer_fields.h"

namespace emu::bfe {

using namespace os;

namespace {

constexpr DWORD kDefaultTxnWaitMs = 15000;  // what a session's 0 wait time means
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;

const std::vector<LayerDef> kLayers = {
    {FWPM_LAYER_ALE_AUTH_CONNECT_V4, "FWPM_LAYER_ALE_AUTH_CONNECT_V4"},
    {FWPM_LAYER_ALE_AUTH_CONNECT_V6, "FWPM_LAYER_ALE_AUTH_CONNECT_V6"},
    {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4"},
    {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, "FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6"},
    {FWPM_LAYER_ALE_AUTH_LISTEN_V4, "FWPM_LAYER_ALE_AUTH_LISTEN_V4"},
    {FWPM_LAYER_ALE_AUTH_LISTEN_V6, "FWPM_LAYER_ALE_AUTH_LISTEN_V6"},
    {FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, "FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4"},
    {FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6, "FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6"},
    {FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, "FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4"},
    {FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, "FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6"},
    {FWPM_LAYER_STREAM_V4, "FWPM_LAYER_STREAM_V4"},
    {FWPM_LAYER_STREAM_V6, "FWPM_LAYER_STREAM_V6"},
    {FWPM_LAYER_DATAGRAM_DATA_V4, "FWPM_LAYER_DATAGRAM_DATA_V4"},
    {FWPM_LAYER_DATAGRAM_DATA_V6, "FWPM_LAYER_DATAGRAM_DATA_V6"},
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, "FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4"},
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, "FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6"},
    {FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD, "FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD"},
    {FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD, "FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD"},
};

int layerIndex(const GUID& key) {
  for (std::size_t i = 0; i < kLayers.size(); ++i)
    if (kLayers[i].key == key) return static_cast<int>(i);
  return -1;
}

// A layer's fields are in ascending order of key.
const LayerField* findField(std::span<const LayerField> fields, const GUID& key) {
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const LayerField& f, const GUID& k) { return f.key < k; });
  return it != fields.end() && it->key == key ? &*it : nullptr;
}

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Of a filter key, for the key index.
std::uint64_t hashOf(const GUID& g) {
  std::uint64_t a, b;
  std::memcpy(&a, &g, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
  return splitmix(a ^ splitmix(b));
}

// The key of a filter added without one is made from its id, so that finding a filter by such a
// key needs no index (its id is read back from the key) and adding or deleting one touches none.
// Ids are never reused, so no two filters get the same key. The id is mixed to look as random as
// other generated keys; the last seven bytes check that a key is of this form.
constexpr std::uint64_t kMixA = 0x9E3779B97F4A7C15ull, kMixB = 0xD6E8FEB86659FD93ull;  // odd
constexpr std::uint64_t inverseOf(std::uint64_t odd) {
  std::uint64_t x = odd;  // right in the low three bits; each step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
static_assert(kMixA * inverseOf(kMixA) == 1 && kMixB * inverseOf(kMixB) == 1);

std::uint64_t mixedId(UINT64 id) {
  const std::uint64_t x = id * kMixA;
  return (x ^ (x >> 32)) * kMixB;
}

// The id generatedFilterKey made `key` from, if it is of that form.
std::optional<UINT64> derivedId(const GUID& key) {
  if ((key.Data3 & 0xF000) != 0x4000 || (key.Data4[0] & 0xF0) != 0x80) return std::nullopt;
  const std::uint64_t x = key.Data1 | (std::uint64_t{key.Data2} << 32) | (std::uint64_t{key.Data3 & 0x0FFFu} << 48) |
                          (std::uint64_t{key.Data4[0] & 0x0Fu} << 60);
  const std::uint64_t check = splitmix(x);
  for (int i = 1; i < 8; ++i)
    if (key.Data4[i] != static_cast<UINT8>(check >> (8 * i))) return std::nullopt;
  std::uint64_t z = x * inverseOf(kMixB);
  return (z ^ (z >> 32)) * inverseOf(kMixA);
}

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
  if (rank(parent) < rank(child)) return false;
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

// A condition names a field its layer offers, with a value of a type the field takes.
DWORD checkField(int layer, const FWPM_FILTER_CONDITION0& c) {
  const LayerField* field = findField(layerFieldTable()[static_cast<std::size_t>(layer)].fields, c.fieldKey);
  if (field == nullptr) return FWP_E_CONDITION_NOT_FOUND;
  FWP_DATA_TYPE t = c.conditionValue.type;
  if (t == FWP_RANGE_TYPE) t = c.conditionValue.rangeValue->valueLow.type;
  return field->takes(t) ? 0 : FWP_E_TYPE_MISMATCH;
}

DWORD checkConditions(UINT32 n, const FWPM_FILTER_CONDITION0* conditions) {
  if (n != 0 && conditions == nullptr) return FWP_E_NULL_POINTER;
  for (UINT32 i = 0; i < n; ++i)
    if (DWORD st = checkCondition(conditions[i])) return st;
  return 0;
}

std::u16string text(const char16_t* s) { return s != nullptr ? std::u16string(s) : std::u16string(); }

template <class T>
struct OutBlock {
  T value;
};

}  // namespace

const char* opName(Op op) {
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

const char* lifetimeName(Lifetime l) {
  switch (l) {
    case Lifetime::Dynamic: return "dynamic";
    case Lifetime::Static: return "static";
    case Lifetime::Persistent: return "persistent";
    case Lifetime::Builtin: return "built-in";
  }
  return "?";
}

const std::vector<LayerDef>& knownLayers() { return kLayers; }

GUID generatedFilterKey(UINT64 id) {
  const std::uint64_t x = mixedId(id);
  GUID g;
  g.Data1 = static_cast<UINT32>(x);
  g.Data2 = static_cast<UINT16>(x >> 32);
  g.Data3 = static_cast<UINT16>(0x4000 | ((x >> 48) & 0x0FFF));
  g.Data4[0] = static_cast<UINT8>(0x80 | (x >> 60));
  const std::uint64_t check = splitmix(x);
  for (int i = 1; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(check >> (8 * i));
  return g;
}

const char* layerName(const GUID& layer) {
  int i = layerIndex(layer);
  return i < 0 ? nullptr : kLayers[i].name;
}

std::span<const LayerField> layerFields(const GUID& layer) {
  int i = layerIndex(layer);
  if (i < 0) return {};
  return layerFieldTable()[static_cast<std::size_t>(i)].fields;
}

const LayerField* layerField(const GUID& layer, const GUID& field) { return findField(layerFields(layer), field); }

// ---- Records ----

// A filter: bookkeeping, then the filter record and all it points to, in one block. The
// bookkeeping holds all that unlinking, committing and freeing the filter read, so that a
// delete touches the block's first line only and not the record behind it.
struct Engine::FilterRec {
  std::uint64_t keyHash = 0;  // of value.filterKey
  UINT64 id = 0;              // value.filterId
  // The reference counts of the provider, sublayer and callout the filter names (nullptr for
  // none), taken when it is linked: none of them can go while it is.
  std::size_t* providerRefs = nullptr;
  std::size_t* sublayerRefs = nullptr;
  std::size_t* calloutRefs = nullptr;
  std::uint32_t bytes = 0;
  std::uint8_t layer = 0;
  Lifetime lifetime = Lifetime::Static;
  bool pending = false;  // added by the open transaction, not yet seen by callout drivers
  bool linked = false;
  // In the key index (a key the caller chose, not generatedFilterKey(id)); a deleted filter
  // stays there until the commit.
  bool keyed = false;
  std::uint64_t owner = 0;  // session id of a dynamic filter
  FWPM_FILTER0 value;
};

Engine::FilterRec* Engine::newFilterRec(const FWPM_FILTER0& f, RecordArena* arena) {
  static_assert(offsetof(FilterRec, value) == 64, "the bookkeeping fills one cache line");
  std::size_t bytes = 0;
  FilterRec* rec = arena != nullptr
                       ? newPackedIn<FilterRec>(f, [&](std::size_t n) { return arena->allocate(n); }, &bytes)
                       : newPacked<FilterRec>(f, &bytes);
  rec->bytes = static_cast<std::uint32_t>(bytes);
  rec->keyHash = hashOf(f.filterKey);
  rec->id = f.filterId;
  return rec;
}

void Engine::freeFilterRec(FilterRec* rec) { records_->release(rec, rec->bytes); }

template <class T>
struct Engine::ObjectRec {
  Copy<T> data;
  Lifetime lifetime;
  std::uint64_t owner;
  std::size_t refs = 0;
};

struct Engine::Undo {
  enum Kind : std::uint8_t { Add, Del } kind;
  enum What : std::uint8_t { Provider, Sublayer, Callout, Filter } what;
  GUID key{};
  FilterRec* filter = nullptr;  // Add: the live record; Del: the removed record, owned here
  std::variant<std::monostate, ObjectRec<FWPM_PROVIDER0>, ObjectRec<FWPM_SUBLAYER0>, ObjectRec<FWPM_CALLOUT0>> saved;
};

struct Engine::Session {
  std::uint64_t id = 0;
  bool dynamic = false;
  DWORD waitMs = 0;
  enum class Txn : std::uint8_t { None, ReadOnly, ReadWrite } txn = Txn::None;
  std::vector<Undo> undo;
  bool ownsDynamic = false;
};

// What an enumeration handle returns: copies of the matching filters as they were when it was
// made, so that nothing done to the engine afterwards shows through it.
struct Engine::EnumState {
  HANDLE session = nullptr;
  std::vector<FilterRec*> filters;
  std::size_t pos = 0;

  EnumState() = default;
  EnumState(const EnumState&) = delete;
  EnumState& operator=(const EnumState&) = delete;
  ~EnumState() {
    for (FilterRec* r : filters) freeBlock(r);
  }
};

// Filter ids are handed out in ascending order, so a table of chunks indexed by id finds a
// record in constant time; a chunk goes when its last filter does.
class Engine::IdTable {
 public:
  IdTable(UINT64 base, RecordArena& arena) : base_(base), arena_(arena) {}
  IdTable(const IdTable&) = delete;
  IdTable& operator=(const IdTable&) = delete;
  ~IdTable() {
    for (Chunk* c : chunks_)
      if (c != nullptr) arena_.release(c, sizeof(Chunk));
  }
  FilterRec* find(UINT64 id) const {
    if (id < base_) return nullptr;
    std::size_t c = (id - base_) >> kShift;
    if (c >= chunks_.size() || chunks_[c] == nullptr) return nullptr;
    return chunks_[c]->slots[(id - base_) & kMask];
  }
  // find(id) != nullptr, reading a bit where find reads a pointer: a walk over one layer's
  // ids, which lie sparse among all the others, then reads a line per 512 ids, not per 8.
  bool contains(UINT64 id) const {
    if (id < base_) return false;
    std::size_t c = (id - base_) >> kShift;
    if (c >= chunks_.size() || chunks_[c] == nullptr) return false;
    const std::size_t i = (id - base_) & kMask;
    return (chunks_[c]->live[i / 64] >> (i % 64)) & 1;
  }
  void put(UINT64 id, FilterRec* rec) {
    std::size_t c = (id - base_) >> kShift;
    if (c >= chunks_.size()) {
      chunks_.resize(c + 1);
      live_.resize(c + 1);
    }
    if (chunks_[c] == nullptr) chunks_[c] = new (arena_.allocate(sizeof(Chunk))) Chunk{};
    const std::size_t i = (id - base_) & kMask;
    FilterRec*& slot = chunks_[c]->slots[i];
    if (slot == nullptr) ++live_[c];
    slot = rec;
    chunks_[c]->live[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  void erase(UINT64 id) {
    std::size_t c = (id - base_) >> kShift;
    const std::size_t i = (id - base_) & kMask;
    chunks_[c]->slots[i] = nullptr;
    chunks_[c]->live[i / 64] &= ~(std::uint64_t{1} << (i % 64));
    if (--live_[c] == 0) {
      arena_.release(chunks_[c], sizeof(Chunk));
      chunks_[c] = nullptr;
    }
  }

 private:
  static constexpr unsigned kShift = 12;
  static constexpr UINT64 kMask = (UINT64{1} << kShift) - 1;
  struct Chunk {
    std::array<FilterRec*, std::size_t{1} << kShift> slots{};
    std::array<std::uint64_t, (std::size_t{1} << kShift) / 64> live{};  // a bit per non-null slot
  };
  static_assert(std::is_trivially_destructible_v<Chunk>);
  UINT64 base_;
  RecordArena& arena_;  // chunks lie among the records, in huge pages
  std::vector<Chunk*> chunks_;
  std::vector<std::uint32_t> live_;  // per chunk, apart from the slots: a delete then reads one line of them
};

// Filter keys to records: open addressing with linear probing, so that a lookup usually reads
// one slot (the stored hash spares reading records that cannot match). A filter deleted by an
// open transaction is retired: it stays in its slot, unseen by lookups, until the commit erases
// the transaction's retired filters together, so that their slots, which the hash scatters over
// the whole table, are fetched side by side rather than one cache miss per delete.
class Engine::KeyIndex {
 public:
  FilterRec* find(const GUID& k) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t h = hashOf(k);
    for (std::size_t i = h & mask(); slots_[i].rec != nullptr; i = (i + 1) & mask())
      if (slots_[i].hash == h && slots_[i].rec->linked && slots_[i].rec->value.filterKey == k) return slots_[i].rec;
    return nullptr;
  }
  void insert(FilterRec* rec) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place({rec->keyHash, rec});
    ++count_;
  }
  void eraseRetired(const std::vector<FilterRec*>& recs) {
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

// One management call: counted and journaled with its status when it returns.
class Engine::Call {
 public:
  // Any call but a filter delete may read what the deletes before it left to settle.
  Call(Engine& e, Op op, HANDLE h) : e_(e), op_(op), h_(h) {
    if (op != Op::FilterDeleteById) e_.settleDeletes();
  }
  ~Call() {
    auto i = static_cast<std::size_t>(op_);
    ++e_.counters_.calls[i];
    if (status_ != 0) ++e_.counters_.failures[i];
    e_.journalAdd({op_, h_, status_, key, id});
  }
  DWORD operator()(DWORD status) {
    status_ = status;
    return status;
  }
  GUID key{};
  UINT64 id = 0;

 private:
  Engine& e_;
  Op op_;
  HANDLE h_;
  DWORD status_ = 0;
};

// ---- Engine ----

Engine::Engine()
    : records_(std::make_unique<RecordArena>()),
      filtersById_(std::make_unique<IdTable>(65536, *records_)), filtersByKey_(std::make_unique<KeyIndex>()), layers_(kLayers.size()) {
  FWPM_SUBLAYER0 universal{};
  universal.subLayerKey = FWPM_SUBLAYER_UNIVERSAL;
  char16_t name[] = u"Universal sublayer";
  universal.displayData.name = name;
  universal.displayData.description = name;
  universal.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
  sublayers_.emplace(FWPM_SUBLAYER_UNIVERSAL, ObjectRec<FWPM_SUBLAYER0>{Copy(universal), Lifetime::Builtin, 0});
}

Engine::~Engine() {
  for (auto& [h, s] : sessions_)
    for (Undo& u : s->undo)
      if (u.what == Undo::Filter && u.kind == Undo::Del) freeFilterRec(u.filter);
  for (std::size_t l = 0; l < layers_.size(); ++l) forEachFilter(l, [this](FilterRec* r) { freeFilterRec(r); });
  for (auto& [p, bytes] : handedOut_) freeBlock(p);
}

Engine::Session* Engine::findSession(HANDLE h) const {
  auto it = sessions_.find(h);
  return it == sessions_.end() ? nullptr : it->second.get();
}

void Engine::journalAdd(const JournalEntry& e) {
  if (journalLimit_ == 0) return;
  journal_.push_back(e);
  while (journal_.size() > journalLimit_) journal_.pop_front();
}

DWORD Engine::injected(Op op) {
  auto& faults = faults_[static_cast<std::size_t>(op)];
  auto ready = faults.end();
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->countdown > 1) {
      --it->countdown;
    } else if (ready == faults.end()) {
      ready = it;
    }
  }
  if (ready == faults.end()) {
    DWORD status = faultHook_ ? faultHook_(op) : 0;
    if (status != 0) ++counters_.injected;
    return status;
  }
  DWORD status = ready->status;
  if (ready->times == 1) {
    faults.erase(ready);
  } else if (ready->times > 1) {
    --ready->times;
  }
  ++counters_.injected;
  return status;
}

GUID Engine::newGuid() {
  std::uint64_t x = splitmix(++guidCounter_ ^ 0x51ED270B27AB5A17ull);
  std::uint64_t y = splitmix(x);
  GUID g;
  std::memcpy(&g, &x, 8);
  std::memcpy(reinterpret_cast<char*>(&g) + 8, &y, 8);
  g.Data3 = static_cast<UINT16>((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = static_cast<UINT8>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

// ---- Write lock and transactions ----

DWORD Engine::acquireWrite(Lock& lk, HANDLE h, Session*& s) {
  const std::uint64_t id = s->id;
  if (writeOwner_ == 0) {
    writeOwner_ = id;
    return 0;
  }
  ++counters_.lockWaits;
  const DWORD wait = s->waitMs == 0 ? kDefaultTxnWaitMs : s->waitMs;
  auto freeOrGone = [&] {
    Session* now = findSession(h);
    return writeOwner_ == 0 || now == nullptr || now->id != id;
  };
  if (wait == INFINITE) {
    writeFree_.wait(lk, freeOrGone);
  } else if (!writeFree_.wait_for(lk, std::chrono::milliseconds(wait), freeOrGone)) {
    ++counters_.lockTimeouts;
    return FWP_E_TIMEOUT;
  }
  s = findSession(h);
  if (s == nullptr || s->id != id) return ERROR_INVALID_HANDLE;  // the session ended meanwhile
  writeOwner_ = id;
  return 0;
}

void Engine::releaseWrite() {
  writeOwner_ = 0;
  std::vector<std::uint64_t> owners;
  owners.swap(pendingCleanup_);
  for (std::uint64_t owner : owners) removeDynamicObjects(owner);
  compactLayers();
  writeFree_.notify_all();
}

template <class F>
DWORD Engine::write(Lock& lk, HANDLE h, Session*& s, F&& change) {
  if (s->txn == Session::Txn::ReadOnly) return FWP_E_INCOMPATIBLE_TXN;
  if (s->txn == Session::Txn::ReadWrite) return change(*s);
  // Outside a transaction the change runs in one of its own.
  if (DWORD st = acquireWrite(lk, h, s)) return st;
  s->txn = Session::Txn::ReadWrite;
  DWORD st = change(*s);
  if (st == 0) {
    commitLocked(*s);
  } else {
    abortLocked(*s);
  }
  return st;
}

void Engine::commitLocked(Session& s) {
  settleDeletes();
  std::vector<FilterRec*> deleted;
  for (const Undo& u : s.undo)
    if (u.what == Undo::Filter && u.kind == Undo::Del && u.filter->keyed) deleted.push_back(u.filter);
  filtersByKey_->eraseRetired(deleted);
  for (Undo& u : s.undo) {
    if (u.what != Undo::Filter) continue;
    FilterRec* rec = u.filter;
    if (u.kind == Undo::Add) {
      if (rec->linked && rec->pending) {
        rec->pending = false;
        notify(NotifyType::AddFilter, *rec);
      }
    } else {
      if (!rec->pending) notify(NotifyType::DeleteFilter, *rec);
      freeFilterRec(rec);
    }
  }
  s.undo.clear();
  s.txn = Session::Txn::None;
  ++counters_.commits;
  releaseWrite();
}

void Engine::abortLocked(Session& s) {
  settleDeletes();
  for (auto it = s.undo.rbegin(); it != s.undo.rend(); ++it) {
    Undo& u = *it;
    switch (u.what) {
      case Undo::Filter:
        if (u.kind == Undo::Add) {
          unlinkFilter(u.filter);
          freeFilterRec(u.filter);
        } else {
          linkFilter(u.filter);
        }
        break;
      case Undo::Provider:
        if (u.kind == Undo::Add) {
          providers_.erase(u.key);
        } else {
          providers_.emplace(u.key, std::move(std::get<ObjectRec<FWPM_PROVIDER0>>(u.saved)));
        }
        break;
      case Undo::Sublayer:
      case Undo::Callout: {
        const GUID* provider = nullptr;
        if (u.what == Undo::Sublayer) {
          if (u.kind == Undo::Add) {
            auto node = sublayers_.extract(u.key);
            provider = node.mapped().data->providerKey;
            if (provider != nullptr) --providers_.at(*provider).refs;
          } else {
            auto& rec = std::get<ObjectRec<FWPM_SUBLAYER0>>(u.saved);
            if (rec.data->providerKey != nullptr) ++providers_.at(*rec.data->providerKey).refs;
            sublayers_.emplace(u.key, std::move(rec));
          }
        } else {
          if (u.kind == Undo::Add) {
            auto node = callouts_.extract(u.key);
            calloutIds_.erase(node.mapped().data->calloutId);
            provider = node.mapped().data->providerKey;
            if (provider != nullptr) --providers_.at(*provider).refs;
          } else {
            auto& rec = std::get<ObjectRec<FWPM_CALLOUT0>>(u.saved);
            if (rec.data->providerKey != nullptr) ++providers_.at(*rec.data->providerKey).refs;
            calloutIds_.emplace(rec.data->calloutId, u.key);
            callouts_.emplace(u.key, std::move(rec));
          }
        }
        break;
      }
    }
  }
  s.undo.clear();
  s.txn = Session::Txn::None;
  ++counters_.aborts;
  releaseWrite();
}

void Engine::endSessionLocked(HANDLE h) {
  Session* s = findSession(h);
  if (s == nullptr) return;
  if (s->txn == Session::Txn::ReadWrite) abortLocked(*s);
  for (auto it = enums_.begin(); it != enums_.end();) {
    it = it->second->session == h ? enums_.erase(it) : std::next(it);
  }
  for (auto it = sessionRecords_.rbegin(); it != sessionRecords_.rend(); ++it) {
    if (it->handle == h) {
      it->open = false;
      break;
    }
  }
  const std::uint64_t id = s->id;
  const bool dynamic = s->ownsDynamic;
  sessions_.erase(h);
  writeFree_.notify_all();  // a call of this session waiting for the write lock gives up now
  if (!dynamic) return;
  // Another session's transaction may hold records next to these: wait until it ends.
  if (writeOwner_ == 0) {
    removeDynamicObjects(id);
  } else {
    pendingCleanup_.push_back(id);
  }
}

void Engine::removeDynamicObjects(std::uint64_t owner) {
  removeIf([owner](Lifetime l, std::uint64_t o) { return l == Lifetime::Dynamic && o == owner; });
}

void Engine::removeIf(const std::function<bool(Lifetime, std::uint64_t)>& doomed) {
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    forEachFilter(l, [&](FilterRec* r) {
      if (!doomed(r->lifetime, r->owner)) return;
      unlinkFilter(r);
      notify(NotifyType::DeleteFilter, *r);
      freeFilterRec(r);
    });
  }
  for (auto it = callouts_.begin(); it != callouts_.end();) {
    if (!doomed(it->second.lifetime, it->second.owner)) {
      ++it;
      continue;
    }
    if (const GUID* p = it->second.data->providerKey) --providers_.at(*p).refs;
    calloutIds_.erase(it->second.data->calloutId);
    it = callouts_.erase(it);
  }
  for (auto it = sublayers_.begin(); it != sublayers_.end();) {
    if (it->second.lifetime == Lifetime::Builtin || !doomed(it->second.lifetime, it->second.owner)) {
      ++it;
      continue;
    }
    if (const GUID* p = it->second.data->providerKey) --providers_.at(*p).refs;
    it = sublayers_.erase(it);
  }
  std::erase_if(providers_, [&](const auto& kv) { return doomed(kv.second.lifetime, kv.second.owner); });
}

// ---- Filters in the indexes ----

// A new record's id goes last in its layer; a restored one's is still in place (see LayerState).
void Engine::linkFilter(FilterRec* rec) {
  LayerState& l = layers_[rec->layer];
  const FWPM_FILTER0& f = rec->value;
  if (!rec->linked && (l.ids.empty() || l.ids.back() < rec->id)) l.ids.push_back(rec->id);
  ++l.live;
  rec->linked = true;
  filtersById_->put(rec->id, rec);
  ++filterCount_;
  // A restored filter may still be in the key index: the commit had not erased it.
  if (!rec->keyed && !(f.filterKey == generatedFilterKey(rec->id))) {
    filtersByKey_->insert(rec);
    rec->keyed = true;
  }
  filterBytes_ += rec->bytes;
  // Looked up afresh: an abort may have restored the objects in new places.
  rec->providerRefs = f.providerKey != nullptr ? &providers_.at(*f.providerKey).refs : nullptr;
  rec->sublayerRefs = &sublayers_.at(f.subLayerKey).refs;
  rec->calloutRefs = (f.action.type & FWP_ACTION_FLAG_CALLOUT) ? &callouts_.at(f.action.calloutKey).refs : nullptr;
  for (std::size_t* refs : {rec->providerRefs, rec->sublayerRefs, rec->calloutRefs})
    if (refs != nullptr) ++*refs;
}

void Engine::unlinkFilter(FilterRec* rec) {
  filtersById_->erase(rec->id);
  --filterCount_;
  if (rec->keyed) {
    filtersByKey_->erase(rec);
    rec->keyed = false;
  }
  releaseFilter(rec);
}

void Engine::releaseFilter(FilterRec* rec) {
  --layers_[rec->layer].live;
  rec->linked = false;
  filterBytes_ -= rec->bytes;
  for (std::size_t* refs : {rec->providerRefs, rec->sublayerRefs, rec->calloutRefs})
    if (refs != nullptr) --*refs;
}

void Engine::settleDeletes() {
  for (FilterRec* rec : unsettled_) releaseFilter(rec);
  unsettled_.clear();
}

std::size_t Engine::unsettledRefs(const std::size_t& refs) const {
  return static_cast<std::size_t>(std::count_if(unsettled_.begin(), unsettled_.end(), [&](const FilterRec* r) {
    return r->providerRefs == &refs || r->sublayerRefs == &refs || r->calloutRefs == &refs;
  }));
}

Engine::FilterRec* Engine::findByKey(const GUID& key) const {
  if (FilterRec* rec = filtersByKey_->find(key)) return rec;
  if (std::optional<UINT64> id = derivedId(key))
    if (FilterRec* rec = filtersById_->find(*id); rec != nullptr && rec->value.filterKey == key) return rec;
  return nullptr;
}

template <class F>
void Engine::forEachFilter(std::size_t layer, F&& f) const {
  for (UINT64 id : layers_[layer].ids)
    if (FilterRec* r = filtersById_->find(id)) f(r);
}

void Engine::compactLayers() {
  for (LayerState& l : layers_) {
    if (l.ids.size() < 64 || l.ids.size() < 2 * l.live) continue;
    std::erase_if(l.ids, [&](UINT64 id) { return !filtersById_->contains(id); });
  }
}

void Engine::notify(NotifyType type, const FilterRec& rec) {
  if (rec.calloutRefs == nullptr) return;  // no callout action
  const FWPM_FILTER0& f = rec.value;
  auto it = drivers_.find(f.action.calloutKey);
  if (it == drivers_.end()) return;
  ++counters_.notifications;
  it->second(type, f.filterId, f);
}

// ---- Object rules ----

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

DWORD Engine::checkProviderRef(const GUID* providerKey, Lifetime l, std::uint64_t owner) {
  if (providerKey == nullptr) return 0;
  auto it = providers_.find(*providerKey);
  if (it == providers_.end()) return FWP_E_PROVIDER_NOT_FOUND;
  return mayReference(l, owner, it->second.lifetime, it->second.owner) ? 0 : FWP_E_LIFETIME_MISMATCH;
}

DWORD Engine::providerAdd(Session& s, const FWPM_PROVIDER0& p) {
  if (p.displayData.name == nullptr) return FWP_E_NULL_DISPLAY_NAME;
  if (DWORD st = checkBlob(p.providerData)) return st;
  Lifetime lt;
  std::uint64_t owner;
  if (DWORD st = lifetimeOf(s, p.flags & FWPM_PROVIDER_FLAG_PERSISTENT, lt, owner)) return st;
  FWPM_PROVIDER0 r = p;
  if (IsZeroGuid(r.providerKey)) {
    do r.providerKey = newGuid();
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
    do r.subLayerKey = newGuid();
    while (sublayers_.count(r.subLayerKey) != 0);
  } else if (sublayers_.count(r.subLayerKey) != 0) {
    return FWP_E_ALREADY_EXISTS;
  }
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
    do r.calloutKey = newGuid();
    while (callouts_.count(r.calloutKey) != 0);
  } else if (callouts_.count(r.calloutKey) != 0) {
    return FWP_E_ALREADY_EXISTS;
  }
  r.calloutId = nextCalloutId_++;
  if (r.providerKey != nullptr) ++providers_.at(*r.providerKey).refs;
  calloutIds_.emplace(r.calloutId, r.calloutKey);
  callouts_.emplace(r.calloutKey, ObjectRec<FWPM_CALLOUT0>{Copy(r), lt, owner});
  s.undo.push_back(Undo{Undo::Add, Undo::Callout, r.calloutKey, nullptr, {}});
  if (lt == Lifetime::Dynamic) s.ownsDynamic = true;
  if (id != nullptr) *id = r.calloutId;
  return 0;
}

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

  const GUID sublayer = IsZeroGuid(f.subLayerKey) ? FWPM_SUBLAYER_UNIVERSAL : f.subLayerKey;
  auto sit = sublayers_.find(sublayer);
  if (sit == sublayers_.end()) return FWP_E_SUBLAYER_NOT_FOUND;
  if (!mayReference(lt, owner, sit->second.lifetime, sit->second.owner)) return FWP_E_LIFETIME_MISMATCH;
  if (DWORD st = checkProviderRef(f.providerKey, lt, owner)) return st;
  if (DWORD st = checkBlob(f.providerData)) return st;

  // Weight: the top 4 bits from a weight-range index, the low 60 picked by the engine, which
  // ranks filters with more conditions higher.
  const UINT64 automatic = UINT64{std::min<UINT32>(f.numFilterConditions, 0xFFF)} << 48;
  UINT64 effective = 0;
  switch (f.weight.type) {
    case FWP_EMPTY: effective = automatic; break;
    case FWP_UINT8:
      if (f.weight.uint8 > 15) return FWP_E_INVALID_WEIGHT;
      effective = (UINT64{f.weight.uint8} << 60) | automatic;
      break;
    case FWP_UINT64:
      if (f.weight.uint64 == nullptr) return FWP_E_NULL_POINTER;
      effective = *f.weight.uint64;
      break;
    default: return FWP_E_INVALID_WEIGHT;
  }

  if (DWORD st = checkConditions(f.numFilterConditions, f.filterCondition)) return st;
  for (UINT32 i = 0; i < f.numFilterConditions; ++i)
    if (DWORD st = checkField(layer, f.filterCondition[i])) return st;

  if (!validActionType(f.action.type)) return FWP_E_INVALID_ACTION_TYPE;
  if (f.action.type & FWP_ACTION_FLAG_CALLOUT) {
    auto cit = callouts_.find(f.action.calloutKey);
    if (cit == callouts_.end()) return FWP_E_CALLOUT_NOT_FOUND;
    if (cit->second.data->applicableLayer != f.layerKey) return FWP_E_INCOMPATIBLE_LAYER;
    if (!mayReference(lt, owner, cit->second.lifetime, cit->second.owner)) return FWP_E_LIFETIME_MISMATCH;
  }

  FWPM_FILTER0 r = f;
  if (IsZeroGuid(r.filterKey)) {
    // A caller may hold the generated key already; then one at random, indexed as theirs are.
    r.filterKey = generatedFilterKey(nextFilterId_);
    while (findByKey(r.filterKey) != nullptr) r.filterKey = newGuid();
  } else if (findByKey(r.filterKey) != nullptr) {
    return FWP_E_ALREADY_EXISTS;
  }
  r.subLayerKey = sublayer;
  r.filterId = nextFilterId_++;
  r.effectiveWeight = FWP_VALUE0{};
  r.effectiveWeight.type = FWP_UINT64;
  r.effectiveWeight.uint64 = &effective;

  FilterRec* rec = newFilterRec(r, records_.get());
  rec->layer = static_cast<std::uint8_t>(layer);
  rec->lifetime = lt;
  rec->owner = owner;
  rec->pending = true;
  linkFilter(rec);
  s.undo.push_back(Undo{Undo::Add, Undo::Filter, r.filterKey, rec, {}});
  if (lt == Lifetime::Dynamic) s.ownsDynamic = true;
  if (id != nullptr) *id = r.filterId;
  return 0;
}

DWORD Engine::filterDelete(Session& s, FilterRec* rec, UINT64 id) {
  // Only the id table is changed now; the record is fetched in the background and read when
  // the deletes settle, together, so that deleting a rule's filters costs one miss on the id
  // table rather than one more on each record. Its key waits for the commit (see KeyIndex).
  filtersById_->erase(id);
  --filterCount_;
  __builtin_prefetch(rec);
  unsettled_.push_back(rec);
  s.undo.push_back(Undo{Undo::Del, Undo::Filter, {}, rec, {}});
  return 0;
}

template <class T>
DWORD Engine::objectDelete(Session& s, std::map<GUID, ObjectRec<T>>& objects, const GUID& key, DWORD notFound,
                           int what) {
  auto it = objects.find(key);
  if (it == objects.end()) return notFound;
  if (it->second.lifetime == Lifetime::Builtin) return FWP_E_BUILTIN_OBJECT;
  if (it->second.refs != 0) return FWP_E_IN_USE;
  if constexpr (!std::is_same_v<T, FWPM_PROVIDER0>) {
    if (const GUID* p = it->second.data->providerKey) --providers_.at(*p).refs;
  }
  if constexpr (std::is_same_v<T, FWPM_CALLOUT0>) calloutIds_.erase(it->second.data->calloutId);
  Undo u{Undo::Del, static_cast<Undo::What>(what), key, nullptr, std::move(it->second)};
  objects.erase(it);
  s.undo.push_back(std::move(u));
  return 0;
}

// ---- Management interface ----

DWORD Engine::FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W*,
                              const FWPM_SESSION0* session, HANDLE* engineHandle) {
  Lock lk(mu_);
  Call call(*this, Op::EngineOpen, nullptr);
  SessionRecord record{nullptr, session != nullptr, {}, {}, 0, 0, authnService, false};
  if (session != nullptr) {
    record.name = text(session->displayData.name);
    record.description = text(session->displayData.description);
    record.flags = session->flags;
    record.txnWaitTimeoutInMSec = session->txnWaitTimeoutInMSec;
  }
  auto finish = [&](DWORD st) {
    if (journalLimit_ != 0) {
      sessionRecords_.push_back(record);
      while (sessionRecords_.size() > journalLimit_) sessionRecords_.pop_front();
    }
    return call(st);
  };
  if (DWORD st = injected(Op::EngineOpen)) return finish(st);
  if (engineHandle == nullptr) return finish(FWP_E_NULL_POINTER);
  if (serverName != nullptr && serverName[0] != 0) return finish(RPC_S_SERVER_UNAVAILABLE);
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT)
    return finish(RPC_S_UNKNOWN_AUTHN_SERVICE);
  auto s = std::make_unique<Session>();
  s->id = nextSessionId_++;
  if (session != nullptr) {
    s->dynamic = session->flags & FWPM_SESSION_FLAG_DYNAMIC;
    s->waitMs = session->txnWaitTimeoutInMSec;
  }
  auto h = reinterpret_cast<HANDLE>(nextHandle_);
  nextHandle_ += 4;
  sessions_.emplace(h, std::move(s));
  *engineHandle = h;
  record.handle = h;
  record.open = true;
  return finish(0);
}

DWORD Engine::FwpmEngineClose0(HANDLE engineHandle) {
  Lock lk(mu_);
  Call call(*this, Op::EngineClose, engineHandle);
  if (DWORD st = injected(Op::EngineClose)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  endSessionLocked(engineHandle);
  return call(0);
}

DWORD Engine::FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
  Lock lk(mu_);
  Call call(*this, Op::TransactionBegin, engineHandle);
  if (DWORD st = injected(Op::TransactionBegin)) return call(st);
  Session* s = findSession(engineHandle);
  if (s == nullptr) return call(ERROR_INVALID_HANDLE);
  if (flags & ~FWPM_TXN_READ_ONLY) return call(FWP_E_INVALID_FLAGS);
  if (s->txn != Session::Txn::None) return call(FWP_E_TXN_IN_PROGRESS);
  if (flags & FWPM_TXN_READ_ONLY) {
    s->txn = Session::Txn::ReadOnly;
    return call(0);
  }
  if (DWORD st = acquireWrite(lk, engineHandle, s)) return call(st);
  s->txn = Session::Txn::ReadWrite;
  return call(0);
}

DWORD Engine::FwpmTransactionCommit0(HANDLE engineHandle) {
  Lock lk(mu_);
  Call call(*this, Op::TransactionCommit, engineHandle);
  if (DWORD st = injected(Op::TransactionCommit)) return call(st);
  Session* s = findSession(engineHandle);
  if (s == nullptr) return call(ERROR_INVALID_HANDLE);
  switch (s->txn) {
    case Session::Txn::None: return call(FWP_E_NO_TXN_IN_PROGRESS);
    case Session::Txn::ReadOnly: s->txn = Session::Txn::None; return call(0);
    case Session::Txn::ReadWrite: commitLocked(*s); return call(0);
  }
  return call(0);
}

DWORD Engine::FwpmTransactionAbort0(HANDLE engineHandle) {
  Lock lk(mu_);
  Call call(*this, Op::TransactionAbort, engineHandle);
  if (DWORD st = injected(Op::TransactionAbort)) return call(st);
  Session* s = findSession(engineHandle);
  if (s == nullptr) return call(ERROR_INVALID_HANDLE);
  switch (s->txn) {
    case Session::Txn::None: return call(FWP_E_NO_TXN_IN_PROGRESS);
    case Session::Txn::ReadOnly: s->txn = Session::Txn::None; return call(0);
    case Session::Txn::ReadWrite: abortLocked(*s); return call(0);
  }
  return call(0);
}

template <class F>
DWORD Engine::writeCall(Op op, HANDLE h, const void* required, const GUID* key, F&& change) {
  Lock lk(mu_);
  Call call(*this, op, h);
  if (DWORD st = injected(op)) return call(st);
  Session* s = findSession(h);
  if (s == nullptr) return call(ERROR_INVALID_HANDLE);
  if (required == nullptr) return call(FWP_E_NULL_POINTER);
  if (key != nullptr) call.key = *key;
  return call(write(lk, h, s, [&](Session& ss) { return change(ss, call); }));
}

DWORD Engine::FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR) {
  return writeCall(Op::ProviderAdd, engineHandle, provider, provider ? &provider->providerKey : nullptr,
                   [&](Session& ss, Call&) { return providerAdd(ss, *provider); });
}

template <class T>
T* Engine::handOut(const T& record) {
  std::size_t bytes = 0;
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
  call.key = *key;
  auto it = objects.find(*key);
  if (it == objects.end()) return call(notFound);
  *out = handOut(*it->second.data);
  if constexpr (std::is_same_v<T, FWPM_CALLOUT0>) {
    if (drivers_.count(*key) != 0) (*out)->flags |= FWPM_CALLOUT_FLAG_REGISTERED;
  }
  return call(0);
}

DWORD Engine::FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider) {
  return getByKey(Op::ProviderGetByKey, engineHandle, key, provider, providers_, FWP_E_PROVIDER_NOT_FOUND);
}

DWORD Engine::FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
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

DWORD Engine::FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR, UINT64* id) {
  return writeCall(Op::FilterAdd, engineHandle, filter, filter ? &filter->filterKey : nullptr,
                   [&](Session& ss, Call& call) {
                     UINT64 newId = 0;
                     DWORD st = filterAdd(ss, *filter, &newId);
                     if (st != 0) return st;
                     call.id = newId;
                     call.key = filtersById_->find(newId)->value.filterKey;  // a generated one
                     if (id != nullptr) *id = newId;
                     return st;
                   });
}

DWORD Engine::FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
  return writeCall(Op::FilterDeleteById, engineHandle, &id, nullptr, [&](Session& ss, Call& call) {
    call.id = id;
    FilterRec* rec = filtersById_->find(id);
    return rec == nullptr ? FWP_E_FILTER_NOT_FOUND : filterDelete(ss, rec, id);
  });
}

DWORD Engine::FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
  return writeCall(Op::FilterDeleteByKey, engineHandle, key, key, [&](Session& ss, Call& call) {
    FilterRec* rec = findByKey(*key);
    if (rec == nullptr) return FWP_E_FILTER_NOT_FOUND;
    call.id = rec->value.filterId;
    return filterDelete(ss, rec, rec->id);
  });
}

DWORD Engine::FwpmFilterGetById0(HANDLE engineHandle, UINT64 id, FWPM_FILTER0** filter) {
  Lock lk(mu_);
  Call call(*this, Op::FilterGetById, engineHandle);
  call.id = id;
  if (DWORD st = injected(Op::FilterGetById)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  if (filter == nullptr) return call(FWP_E_NULL_POINTER);
  FilterRec* rec = filtersById_->find(id);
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
  FilterRec* rec = findByKey(*key);
  if (rec == nullptr) return call(FWP_E_FILTER_NOT_FOUND);
  call.id = rec->value.filterId;
  *filter = handOut(rec->value);
  return call(0);
}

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

}  // namespace

DWORD Engine::FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* t,
                                          HANDLE* enumHandle) {
  Lock lk(mu_);
  Call call(*this, Op::FilterCreateEnumHandle, engineHandle);
  if (DWORD st = injected(Op::FilterCreateEnumHandle)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  if (enumHandle == nullptr) return call(FWP_E_NULL_POINTER);
  std::size_t first = 0, last = layers_.size();
  if (t != nullptr) {
    if (t->enumType > FWP_FILTER_ENUM_OVERLAPPING) return call(FWP_E_INVALID_ENUMERATOR);
    if (DWORD st = checkConditions(t->numFilterConditions, t->filterCondition)) return call(st);
    for (UINT32 i = 0; i < t->numFilterConditions; ++i)
      for (UINT32 j = 0; j < i; ++j)
        if (equalConditions(t->filterCondition[i], t->filterCondition[j])) return call(FWP_E_DUPLICATE_CONDITION);
    if (!IsZeroGuid(t->layerKey)) {  // a zero layer key: every layer
      int layer = layerIndex(t->layerKey);
      if (layer < 0) return call(FWP_E_LAYER_NOT_FOUND);
      first = static_cast<std::size_t>(layer);
      last = first + 1;
    }
  }
  std::vector<const FilterRec*> matching;
  for (std::size_t l = first; l < last; ++l)
    forEachFilter(l, [&](const FilterRec* r) {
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
  for (const FilterRec* r : matching) state->filters.push_back(newFilterRec(r->value));
  auto h = reinterpret_cast<HANDLE>(nextHandle_);
  nextHandle_ += 4;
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

void Engine::FwpmFreeMemory0(void** p) {
  Lock lk(mu_);
  ++counters_.calls[static_cast<std::size_t>(Op::FreeMemory)];
  if (p == nullptr || *p == nullptr) return;
  auto it = handedOut_.find(*p);
  if (it == handedOut_.end()) {
    ++counters_.badFrees;  // left alone: freeing it would corrupt the caller's heap
  } else {
    freeBlock(it->first);
    handedOut_.erase(it);
    counters_.outstandingAllocations = handedOut_.size();
  }
  *p = nullptr;
}

// ---- Service, kernel side, control surface ----

void Engine::restart() {
  Lock lk(mu_);
  journalAdd({Op::Restart, nullptr, 0, {}, 0});
  ++counters_.calls[static_cast<std::size_t>(Op::Restart)];
  for (auto& [h, s] : sessions_)
    if (s->txn == Session::Txn::ReadWrite) abortLocked(*s);
  for (SessionRecord& r : sessionRecords_) r.open = false;
  sessions_.clear();
  enums_.clear();
  pendingCleanup_.clear();
  removeIf([](Lifetime l, std::uint64_t) { return l == Lifetime::Dynamic || l == Lifetime::Static; });
  writeOwner_ = 0;
  writeFree_.notify_all();
}

DWORD Engine::registerCalloutDriver(const GUID& calloutKey, NotifyFn fn) {
  Lock lk(mu_);
  if (drivers_.count(calloutKey) != 0) return FWP_E_ALREADY_EXISTS;
  drivers_.emplace(calloutKey, std::move(fn));
  auto cit = callouts_.find(calloutKey);
  if (cit == callouts_.end()) return 0;
  const int layer = layerIndex(cit->second.data->applicableLayer);
  forEachFilter(static_cast<std::size_t>(layer), [&](const FilterRec* r) {
    const FWPM_FILTER0& f = r->value;
    if ((f.action.type & FWP_ACTION_FLAG_CALLOUT) && f.action.calloutKey == calloutKey && !r->pending)
      notify(NotifyType::AddFilter, *r);
  });
  return 0;
}

DWORD Engine::unregisterCalloutDriver(const GUID& calloutKey) {
  Lock lk(mu_);
  return drivers_.erase(calloutKey) != 0 ? 0 : FWP_E_CALLOUT_NOT_FOUND;
}

bool Engine::calloutRegistered(const GUID& calloutKey) const {
  Lock lk(mu_);
  return drivers_.count(calloutKey) != 0;
}

void Engine::failCall(Op op, unsigned nth, DWORD status, unsigned times) {
  Lock lk(mu_);
  faults_[static_cast<std::size_t>(op)].push_back(Fault{std::max(nth, 1u), status, times});
}

void Engine::setFaultHook(std::function<DWORD(Op)> hook) {
  Lock lk(mu_);
  faultHook_ = std::move(hook);
}

void Engine::clearFailures() {
  Lock lk(mu_);
  for (auto& f : faults_) f.clear();
}

Engine::WriteLockHolder::WriteLockHolder(Engine& engine) : engine_(engine) {
  FWPM_SESSION0 session{};
  session.txnWaitTimeoutInMSec = INFINITE;
  if (engine_.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &session_) != 0) {
    session_ = nullptr;
    return;
  }
  held_ = engine_.FwpmTransactionBegin0(session_, 0) == 0;
}

Engine::WriteLockHolder::~WriteLockHolder() { release(); }

void Engine::WriteLockHolder::release() {
  if (session_ == nullptr) return;
  if (held_) engine_.FwpmTransactionCommit0(session_);
  engine_.FwpmEngineClose0(session_);
  session_ = nullptr;
  held_ = false;
}

std::vector<ProviderInfo> Engine::providers() const {
  Lock lk(mu_);
  std::vector<ProviderInfo> out;
  for (auto& [k, r] : providers_) out.push_back({r.data, r.lifetime, r.refs - unsettledRefs(r.refs)});
  return out;
}

std::vector<SublayerInfo> Engine::sublayers() const {
  Lock lk(mu_);
  std::vector<SublayerInfo> out;
  for (auto& [k, r] : sublayers_) out.push_back({r.data, r.lifetime, r.refs - unsettledRefs(r.refs)});
  return out;
}

std::vector<CalloutInfo> Engine::callouts() const {
  Lock lk(mu_);
  std::vector<CalloutInfo> out;
  for (auto& [k, r] : callouts_)
    out.push_back({r.data, r.lifetime, r.refs - unsettledRefs(r.refs), drivers_.count(k) != 0});
  return out;
}

FilterInfo Engine::infoOf(const FilterRec& rec) const {
  return FilterInfo{Copy<FWPM_FILTER0>(rec.value), rec.lifetime, !rec.pending};
}

std::vector<FilterInfo> Engine::filters(const GUID* layer) const {
  Lock lk(mu_);
  std::vector<FilterInfo> out;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    if (layer != nullptr && kLayers[l].key != *layer) continue;
    forEachFilter(l, [&](const FilterRec* r) { out.push_back(infoOf(*r)); });
  }
  return out;
}

std::optional<FilterInfo> Engine::filter(UINT64 id) const {
  Lock lk(mu_);
  const FilterRec* rec = filtersById_->find(id);
  if (rec == nullptr) return std::nullopt;
  return infoOf(*rec);
}

std::size_t Engine::filterCount() const {
  Lock lk(mu_);
  return filterCount_;
}

Engine::NextIds Engine::nextIds() const {
  Lock lk(mu_);
  return {nextFilterId_, nextCalloutId_};
}

void Engine::setNextIds(const NextIds& next) {
  Lock lk(mu_);
  nextFilterId_ = next.filter;
  nextCalloutId_ = next.callout;
}

std::vector<JournalEntry> Engine::journal() const {
  Lock lk(mu_);
  return {journal_.begin(), journal_.end()};
}

void Engine::clearJournal() {
  Lock lk(mu_);
  journal_.clear();
  sessionRecords_.clear();
}

void Engine::setJournalLimit(std::size_t entries) {
  Lock lk(mu_);
  journalLimit_ = entries;
  while (journal_.size() > entries) journal_.pop_front();
  while (sessionRecords_.size() > entries) sessionRecords_.pop_front();
}

std::vector<SessionRecord> Engine::sessionRecords() const {
  Lock lk(mu_);
  return {sessionRecords_.begin(), sessionRecords_.end()};
}

Counters Engine::counters() const {
  Lock lk(mu_);
  Counters c = counters_;
  c.openSessions = sessions_.size();
  c.openEnumHandles = enums_.size();
  c.outstandingAllocations = handedOut_.size();
  c.filterCount = filterCount_;
  c.filterBytes = filterBytes_;
  for (const FilterRec* r : unsettled_) c.filterBytes -= r->bytes;
  return c;
}

HANDLE Engine::writeLockOwner() const {
  Lock lk(mu_);
  for (auto& [h, s] : sessions_)
    if (s->id == writeOwner_) return h;
  return nullptr;
}

}  // namespace emu::bfe
