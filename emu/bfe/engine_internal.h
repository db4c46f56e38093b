// What the engine's own files share: its sessions, object records, undo log, enumeration state
// and the frame of one management call. Not for the engine's users.
#pragma once

#include <variant>

#include "emu/bfe/engine.h"
#include "emu/bfe/filter_store.h"

namespace emu::bfe {

inline constexpr os::DWORD kDefaultTxnWaitMs = 15000;  // what a session's 0 wait time means
inline constexpr os::UINT64 kFirstFilterId = 65536;

// The conditions a caller hands in: a readable array, each condition well formed (objects.cpp).
os::DWORD checkConditions(os::UINT32 n, const os::FWPM_FILTER_CONDITION0* conditions);

template <class T>
struct Engine::ObjectRec {
  Copy<T> data;
  Lifetime lifetime;
  std::uint64_t owner;
  std::size_t refs = 0;
};

// One change of the open transaction, as an abort takes it back.
struct Engine::Undo {
  enum Kind : std::uint8_t { Add, Del } kind;
  enum What : std::uint8_t { Provider, Sublayer, Callout, Filter } what;
  os::GUID key{};
  FilterRec* filter = nullptr;  // Add: the live record; Del: the deleted record, owned here
  std::variant<std::monostate, ObjectRec<os::FWPM_PROVIDER0>, ObjectRec<os::FWPM_SUBLAYER0>,
               ObjectRec<os::FWPM_CALLOUT0>>
      saved;
};

struct Engine::Session {
  std::uint64_t id = 0;
  bool dynamic = false;
  os::DWORD waitMs = 0;
  enum class Txn : std::uint8_t { None, ReadOnly, ReadWrite } txn = Txn::None;
  std::vector<Undo> undo;
  bool ownsDynamic = false;
};

// What an enumeration handle returns: copies of the matching filters as they were when it was
// made, so that nothing done to the engine afterwards shows through it.
struct Engine::EnumState {
  os::HANDLE session = nullptr;
  std::vector<FilterRec*> filters;
  std::size_t pos = 0;

  EnumState() = default;
  EnumState(const EnumState&) = delete;
  EnumState& operator=(const EnumState&) = delete;
  ~EnumState() {
    for (FilterRec* r : filters) freeBlock(r);
  }
};

// One management call: counted and journaled with its status when it returns. Any call but a
// filter delete by id first settles the deletes before it (see FilterStore), so that a rule's
// deletes settle together.
class Engine::Call {
 public:
  Call(Engine& e, Op op, os::HANDLE h) : e_(e), op_(op), h_(h) {
    if (op != Op::FilterDeleteById) e_.filters_->settle();
  }
  ~Call() {
    auto i = static_cast<std::size_t>(op_);
    ++e_.counters_.calls[i];
    if (status_ != 0) ++e_.counters_.failures[i];
    e_.journalAdd({op_, h_, status_, key, id});
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  os::DWORD operator()(os::DWORD status) {
    status_ = status;
    return status;
  }
  os::GUID key{};
  os::UINT64 id = 0;

 private:
  Engine& e_;
  Op op_;
  os::HANDLE h_;
  os::DWORD status_ = 0;
};

// A callout notification as made, with its own copy of the filter, which may be gone when the
// notification is delivered.
struct Engine::Note {
  std::shared_ptr<const NotifyFn> fn;  // nullptr once its driver unregistered
  NotifyType type;
  os::UINT64 id;
  Copy<os::FWPM_FILTER0> filter;
};

// The engine locked for one call that may notify callout drivers: unlocking delivers what the
// call queued.
class Engine::Guard {
 public:
  explicit Guard(Engine& e) : lk(e.mu_), e_(e) {}
  ~Guard() {
    if (e_.notesDelivered_ < e_.notesQueued_) e_.deliverNotes(lk);
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Lock lk;

 private:
  Engine& e_;
};

inline void Engine::notify(NotifyType type, const FilterRec& rec) {
  if (rec.refs.callout != nullptr) queueNote(type, rec);  // else no callout action
}

// A change runs in the session's transaction, or outside one in a transaction of its own.
template <class F>
os::DWORD Engine::write(Lock& lk, os::HANDLE h, Session*& s, F&& change) {
  if (s->txn == Session::Txn::ReadOnly) return os::FWP_E_INCOMPATIBLE_TXN;
  if (s->txn == Session::Txn::ReadWrite) return change(*s);
  if (os::DWORD st = acquireWrite(lk, h, s)) return st;
  s->txn = Session::Txn::ReadWrite;
  os::DWORD st = change(*s);
  if (st == 0) {
    commitLocked(*s);
  } else {
    abortLocked(*s);
  }
  return st;
}

}  // namespace emu::bfe
