// The engine's filters: their records, the id table, the key index and each layer's ids, and the
// one place where a filter moves from state to state. Deletes are deferred: a delete takes the
// filter out of the id table only, and its counts and references are released when the deletes
// settle (settle()), together, before anything reads them; a caller-chosen key leaves the key
// index when the deleting transaction commits (dropRetired()).
#pragma once

#include <algorithm>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "emu/bfe/arena.h"
#include "emu/bfe/lifetime.h"
#include "os/fwp.h"

namespace emu::bfe {

// A removed filter keeps its state until the deletes settle (the delete reads no record); then a
// deleted one is released, and a caller-chosen key of it stays in the key index, unseen, until
// the commit frees it.
enum class FilterState : std::uint8_t {
  Added,      // linked by the open transaction; callout drivers not told yet
  Committed,  // linked, and callout drivers told
  Withdrawn,  // deleted while Added: drivers never hear of it
  Retired,    // deleted while Committed: drivers hear of the delete at the commit
};

// The reference counts of the provider, sublayer and callout a filter names (nullptr for none):
// none of them can go while the filter is linked.
struct FilterRefs {
  std::size_t* provider = nullptr;
  std::size_t* sublayer = nullptr;
  std::size_t* callout = nullptr;
};

// A filter: bookkeeping, then the filter record and all it points to, in one block. The
// bookkeeping holds all that unlinking, committing and freeing the filter read, so that a
// delete touches the block's first line only and not the record behind it.
struct FilterRec {
  std::uint64_t keyHash = 0;  // of value.filterKey
  os::UINT64 id = 0;          // value.filterId
  FilterRefs refs;            // taken when linked
  std::uint32_t bytes = 0;
  std::uint8_t layer = 0;
  Lifetime lifetime = Lifetime::Static;
  FilterState state = FilterState::Added;
  bool ownKey = false;       // a key the caller chose, not generatedFilterKey(id): the key index holds it
  std::uint64_t owner = 0;   // session id of a dynamic filter
  std::uint64_t unused = 0;  // the record starts on the next line
  os::FWPM_FILTER0 value;

  bool linked() const { return state == FilterState::Added || state == FilterState::Committed; }
};

// A deep copy of a filter in one heap block, its bookkeeping at the defaults but for its bytes
// (freed with freeBlock).
FilterRec* copyFilter(const os::FWPM_FILTER0& f);

class FilterStore {
 public:
  FilterStore(std::size_t layers, os::UINT64 firstId);
  ~FilterStore();  // frees the linked filters; retired ones belong to whoever deleted them
  FilterStore(const FilterStore&) = delete;
  FilterStore& operator=(const FilterStore&) = delete;

  // The id the next add gives its filter.
  os::UINT64 nextId() const { return nextId_; }
  // Ids ascend: the next one may move on, never back.
  void skipTo(os::UINT64 id) { nextId_ = std::max(nextId_, id); }
  // Links a copy of `f` (whose filterId is nextId()) in state Added; `ownKey`: its key is not
  // generatedFilterKey(its id), so the key index holds it.
  FilterRec* add(const os::FWPM_FILTER0& f, bool ownKey, std::uint8_t layer, Lifetime lifetime, std::uint64_t owner,
                 FilterRefs refs);
  // Added becomes Committed: true, unless the filter was deleted since.
  bool commit(FilterRec* rec);
  // The deferred delete of the linked filter `rec` of `id`: only the id table changes now (the id
  // is the caller's, so that the record is not read). The record is fetched in the background and
  // read when the deletes settle, together, so that deleting a rule's filters costs one miss on
  // the id table rather than one more on each.
  void remove(os::UINT64 id, FilterRec* rec) {
    ids_.erase(id);
    --count_;
    __builtin_prefetch(rec);
    unsettled_.push_back(rec);
  }
  // Releases the filters removed since the last settle: they become Withdrawn or Retired.
  void settle();
  // Takes a deleted filter back (an abort) in the state it had, its references looked up afresh.
  void restore(FilterRec* rec, FilterRefs refs);
  // Frees deleted filters, their keys erased from the index together (a commit).
  void dropRetired(std::span<FilterRec* const> recs);
  // Unlinks and frees a linked filter at once.
  void erase(FilterRec* rec);

  FilterRec* find(os::UINT64 id) const { return ids_.find(id).rec; }
  // The filter of an id and whether it is dynamic, from the id table alone (no read of the record).
  struct Found {
    FilterRec* rec;
    bool dynamic;
  };
  Found lookup(os::UINT64 id) const { return ids_.find(id); }
  FilterRec* findByKey(const os::GUID& key) const;  // a linked filter
  // Each linked filter of the layer, in ascending id order.
  template <class F>
  void forEach(std::size_t layer, F&& f) const {
    for (os::UINT64 id : layers_[layer].ids)
      if (FilterRec* r = ids_.find(id).rec) f(r);
  }
  std::size_t layerCount() const { return layers_.size(); }

  std::size_t count() const { return count_; }  // linked filters
  std::size_t bytes() const;                    // of the filters not yet released
  // How many of `refs` removed filters still hold until they settle.
  std::size_t unsettledRefs(const std::size_t& refs) const;
  // Drops the ids of gone filters from layers that are mostly gone; only while no transaction
  // is open, so that an abort finds every id where it was.
  void compact();

 private:
  // Filter ids are handed out in ascending order, so a table of chunks indexed by id finds a
  // record in constant time; a chunk goes when its last filter does.
  class IdTable {
   public:
    IdTable(os::UINT64 base, RecordArena& arena) : base_(base), arena_(arena) {}
    IdTable(const IdTable&) = delete;
    IdTable& operator=(const IdTable&) = delete;
    ~IdTable();
    Found find(os::UINT64 id) const {
      if (id < base_) return {};
      std::size_t c = (id - base_) >> kShift;
      if (c >= chunks_.size() || chunks_[c] == nullptr) return {};
      const std::uintptr_t slot = chunks_[c]->slots[(id - base_) & kMask];
      return {reinterpret_cast<FilterRec*>(slot & ~kDynamic), (slot & kDynamic) != 0};
    }
    // find(id) != nullptr, reading a bit where find reads a pointer: a walk over one layer's
    // ids, which lie sparse among all the others, then reads a line per 512 ids, not per 8.
    bool contains(os::UINT64 id) const;
    void put(os::UINT64 id, FilterRec* rec, bool dynamic);
    void erase(os::UINT64 id) {
      const std::size_t c = (id - base_) >> kShift;
      const std::size_t i = (id - base_) & kMask;
      chunks_[c]->slots[i] = 0;
      chunks_[c]->live[i / 64] &= ~(std::uint64_t{1} << (i % 64));
      if (--live_[c] == 0) releaseChunk(c);
    }

   private:
    void releaseChunk(std::size_t c);
    static constexpr unsigned kShift = 12;
    static constexpr os::UINT64 kMask = (os::UINT64{1} << kShift) - 1;
    // A slot holds the record's address, its lowest bit set for a dynamic filter (records are
    // aligned), so that the session check of a delete reads no more than the lookup.
    static constexpr std::uintptr_t kDynamic = 1;
    struct Chunk {
      std::array<std::uintptr_t, std::size_t{1} << kShift> slots{};
      std::array<std::uint64_t, (std::size_t{1} << kShift) / 64> live{};  // a bit per non-null slot
    };
    static_assert(std::is_trivially_destructible_v<Chunk>);
    os::UINT64 base_;
    RecordArena& arena_;  // chunks lie among the records, in huge pages
    std::vector<Chunk*> chunks_;
    std::vector<std::uint32_t> live_;  // per chunk, apart from the slots: a delete then reads one line of them
  };
  class KeyIndex;
  // A layer's filter ids in ascending order. Gone ids stay until a compaction.
  struct LayerState {
    std::vector<os::UINT64> ids;
    std::size_t live = 0;  // filters not yet released
  };

  void link(FilterRec* rec, FilterRefs refs);
  void release(FilterRec* rec);  // the layer's count, the bytes and the references
  void free(FilterRec* rec);

  RecordArena records_;
  IdTable ids_;
  std::unique_ptr<KeyIndex> keys_;
  std::vector<LayerState> layers_;
  os::UINT64 nextId_;
  std::vector<FilterRec*> unsettled_;  // removed, not yet released
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
};

}  // namespace emu::bfe
