// Sessions, the engine-wide write lock and transactions: commit, abort, and what a session's end
// or the service's restart removes.
#include <chrono>

#include "emu/bfe/engine_internal.h"

namespace emu::bfe {

using namespace os;

namespace {

constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD RPC_S_UNKNOWN_AUTHN_SERVICE = 1747;

// A null pointer becomes an empty string, so a session record does not tell a missing name from an
// empty one.
std::u16string text(const char16_t* s) { return s != nullptr ? std::u16string(s) : std::u16string(); }

}  // namespace

// The map keeps ownership. The pointer is good until the session is erased, so look it up again
// after any wait that gives up the mutex.
Engine::Session* Engine::findSession(HANDLE h) const {
  auto it = sessions_.find(h);
  return it == sessions_.end() ? nullptr : it->second.get();
}

// ---- Write lock and transactions ----

DWORD Engine::acquireWrite(Lock& lk, HANDLE h, Session*& s) {
  // The id is copied before any wait, since waiting releases `lk` and the session behind `s` may
  // be destroyed meanwhile.
  const std::uint64_t id = s->id;
  // An owner of 0 means the lock is free. The lock is not recursive: a session that owned it
  // already would wait for itself, which is why FwpmTransactionBegin0 looks at the session's txn
  // first.
  if (writeOwner_ == 0) {
    writeOwner_ = id;
    return 0;
  }
  ++counters_.lockWaits;
  const DWORD wait = s->waitMs == 0 ? kDefaultTxnWaitMs : s->waitMs;
  // The session is looked up by handle on each wake-up and its id compared, so that neither a
  // destroyed session nor a new one under the same handle passes for the caller's.
  auto freeOrGone = [&] {
    Session* now = findSession(h);
    return writeOwner_ == 0 || now == nullptr || now->id != id;
  };
  // INFINITE needs its own branch: taken as a count, its 4294967295 ms would be a deadline some
  // 49.7 days away.
  if (wait == INFINITE) {
    writeFree_.wait(lk, freeOrGone);
  } else if (!writeFree_.wait_for(lk, std::chrono::milliseconds(wait), freeOrGone)) {
    ++counters_.lockTimeouts;
    return FWP_E_TIMEOUT;
  }
  // The wait also ends when the session is gone, so the pointer must be fetched anew before the
  // lock is taken. After a failure here the caller must not use `s`.
  s = findSession(h);
  if (s == nullptr || s->id != id) return ERROR_INVALID_HANDLE;  // the session ended meanwhile
  writeOwner_ = id;
  return 0;
}

// Ends the owner's hold and does the work put off while it lasted: the dynamic objects of sessions
// that ended meanwhile are removed before waiters are told that the lock is free.
void Engine::releaseWrite() {
  writeOwner_ = 0;
  std::vector<std::uint64_t> owners;
  owners.swap(pendingCleanup_);
  for (std::uint64_t owner : owners) removeDynamicObjects(owner);
  filters_->compact();
  // All waiters are woken, not one, because a single wake-up could go to a call that is about to
  // give up. The first to get the mutex takes the lock and the others go on waiting.
  writeFree_.notify_all();
}

// Makes a transaction's changes final. Providers, sublayers and callouts were changed in their
// maps already, so their undo entries are just discarded; filters still have to be committed or
// dropped.
void Engine::commitLocked(Session& s) {
  filters_->settle();
  std::vector<FilterRec*> deleted;
  deleted.reserve(s.undo.size());
  for (const Undo& u : s.undo) {
    if (u.what != Undo::Filter) continue;
    FilterRec* rec = u.filter;
    if (u.kind == Undo::Add) {
      if (filters_->commit(rec)) notify(NotifyType::AddFilter, *rec);
    } else {
      if (rec->state == FilterState::Retired) notify(NotifyType::DeleteFilter, *rec);
      deleted.push_back(rec);
    }
  }
  // Dropping comes after the loop, when the notifications have read the records, and before the
  // undo list with its pointers to them is cleared.
  filters_->dropRetired(deleted);
  s.undo.clear();
  s.txn = Session::Txn::None;
  ++counters_.commits;
  releaseWrite();
}

// Undoes the changes from the last to the first. If a provider and then a sublayer naming it were
// added, the sublayer goes first, while its provider can still be found to lower the reference
// count.
void Engine::abortLocked(Session& s) {
  filters_->settle();
  for (auto it = s.undo.rbegin(); it != s.undo.rend(); ++it) {
    Undo& u = *it;
    if (u.what != Undo::Filter) {
      undoObject(u);
    } else if (u.kind == Undo::Add) {
      filters_->erase(u.filter);
    } else {
      filters_->restore(u.filter, refsOf(u.filter->value));  // the objects may be back in new places
    }
  }
  s.undo.clear();
  s.txn = Session::Txn::None;
  ++counters_.aborts;
  releaseWrite();
}

// Reverses one change to an object other than a filter: an added one is taken out, a deleted one
// is moved back from `saved`. That move empties the entry, so it can be undone just once.
void Engine::undoObject(Undo& u) {
  if (u.what == Undo::Provider) {
    if (u.kind == Undo::Add) {
      providers_.erase(u.key);
    } else {
      providers_.emplace(u.key, std::move(std::get<ObjectRec<FWPM_PROVIDER0>>(u.saved)));
    }
    return;
  }
  const GUID* provider = nullptr;
  if (u.what == Undo::Sublayer) {
    if (u.kind == Undo::Add) {
      // The extracted node keeps the record alive after it has left the map, so `provider`, which
      // points into the record's data, can still be read.
      auto node = sublayers_.extract(u.key);
      provider = node.mapped().data->providerKey;
      if (provider != nullptr) --providers_.at(*provider).refs;
    } else {
      auto& rec = std::get<ObjectRec<FWPM_SUBLAYER0>>(u.saved);
      // The count is raised before the record is moved away on the next line. at() throws if the
      // provider is missing, so a provider deleted later in the transaction must be back by now,
      // as the reverse order ensures.
      if (rec.data->providerKey != nullptr) ++providers_.at(*rec.data->providerKey).refs;
      sublayers_.emplace(u.key, std::move(rec));
    }
  } else if (u.kind == Undo::Add) {
    auto node = callouts_.extract(u.key);
    calloutIds_.erase(node.mapped().data->calloutId);
    provider = node.mapped().data->providerKey;
    if (provider != nullptr) --providers_.at(*provider).refs;
  } else {
    auto& rec = std::get<ObjectRec<FWPM_CALLOUT0>>(u.saved);
    if (rec.data->providerKey != nullptr) ++providers_.at(*rec.data->providerKey).refs;
    // calloutIds_ must change together with callouts_, and its entry is made while `rec` still
    // holds its data.
    calloutIds_.emplace(rec.data->calloutId, u.key);
    callouts_.emplace(u.key, std::move(rec));
  }
}

// ---- Sessions' ends ----

void Engine::endSessionLocked(HANDLE h) {
  Session* s = findSession(h);
  if (s == nullptr) return;
  // The abort needs the session's undo list, so it precedes the erase. It also frees the write
  // lock, so that the session's own dynamic objects can be removed at once below.
  if (s->txn == Session::Txn::ReadWrite) abortLocked(*s);
  for (auto it = enums_.begin(); it != enums_.end();) {
    it = it->second->session == h ? enums_.erase(it) : std::next(it);
  }
  // The search runs from the newest record back, as an older one could bear the same handle. There
  // may be no match, since records past the journal's limit are dropped.
  for (auto it = sessionRecords_.rbegin(); it != sessionRecords_.rend(); ++it) {
    if (it->handle == h) {
      it->open = false;
      break;
    }
  }
  // Both values are copied because the erase destroys the session.
  const std::uint64_t id = s->id;
  const bool dynamic = s->ownsDynamic;
  sessions_.erase(h);
  writeFree_.notify_all();  // a call of this session waiting for the write lock gives up now
  if (!dynamic) return;
  // Another session's transaction may hold records next to these: wait until it ends.
  if (writeOwner_ == 0) {
    removeDynamicObjects(id);
  } else {
    // If session 7 ends while session 5 holds the lock, 7 is queued here and releaseWrite()
    // removes its objects when 5 commits or aborts.
    pendingCleanup_.push_back(id);
  }
}

void Engine::removeDynamicObjects(std::uint64_t owner) {
  removeIf([owner](Lifetime l, std::uint64_t o) { return l == Lifetime::Dynamic && o == owner; });
}

// Removes the objects whose lifetime and owner the predicate picks, and keeps the providers'
// reference counts and calloutIds_ in step. Nothing goes into an undo list, so this cannot be
// rolled back.
void Engine::removeIf(const std::function<bool(Lifetime, std::uint64_t)>& doomed) {
  for (std::size_t l = 0; l < filters_->layerCount(); ++l) {
    filters_->forEach(l, [&](FilterRec* r) {
      if (!doomed(r->lifetime, r->owner)) return;
      notify(NotifyType::DeleteFilter, *r);
      filters_->erase(r);
    });
  }
  for (auto it = callouts_.begin(); it != callouts_.end();) {
    if (!doomed(it->second.lifetime, it->second.owner)) {
      ++it;
      continue;
    }
    // `p` points into the record's data, so the count and the id entry are dealt with before the
    // erase frees it.
    if (const GUID* p = it->second.data->providerKey) --providers_.at(*p).refs;
    calloutIds_.erase(it->second.data->calloutId);
    it = callouts_.erase(it);
  }
  for (auto it = sublayers_.begin(); it != sublayers_.end();) {
    // Built-in sublayers stay, whatever the predicate says.
    if (it->second.lifetime == Lifetime::Builtin || !doomed(it->second.lifetime, it->second.owner)) {
      ++it;
      continue;
    }
    if (const GUID* p = it->second.data->providerKey) --providers_.at(*p).refs;
    it = sublayers_.erase(it);
  }
  // Providers go last, because the loops above look them up with at(), which throws for a missing
  // key.
  std::erase_if(providers_, [&](const auto& kv) { return doomed(kv.second.lifetime, kv.second.owner); });
}

// ---- Management interface ----

DWORD Engine::FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W*,
                              const FWPM_SESSION0* session, HANDLE* engineHandle) {
  Lock lk(mu_);
  Call call(*this, Op::EngineOpen, nullptr);
  // The record is filled before the checks, so that a refused open is journalled too, with what
  // the caller passed and `open` false.
  SessionRecord record{nullptr, session != nullptr, {}, {}, 0, 0, authnService, false};
  if (session != nullptr) {
    record.name = text(session->displayData.name);
    record.description = text(session->displayData.description);
    record.flags = session->flags;
    record.txnWaitTimeoutInMSec = session->txnWaitTimeoutInMSec;
  }
  auto finish = [&](DWORD st) {
    // A limit of 0 keeps no records. With a limit of 3, the fourth open pushes out the oldest.
    if (journalLimit_ != 0) {
      sessionRecords_.push_back(record);
      while (sessionRecords_.size() > journalLimit_) sessionRecords_.pop_front();
    }
    return call(st);
  };
  if (DWORD st = injected(Op::EngineOpen)) return finish(st);
  if (engineHandle == nullptr) return finish(FWP_E_NULL_POINTER);
  // A null or empty server name means the local engine, the one kind of open that goes on.
  if (serverName != nullptr && serverName[0] != 0) return finish(RPC_S_SERVER_UNAVAILABLE);
  if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT)
    return finish(RPC_S_UNKNOWN_AUTHN_SERVICE);
  auto s = std::make_unique<Session>();
  s->id = nextSessionId_++;
  if (session != nullptr) {
    s->dynamic = session->flags & FWPM_SESSION_FLAG_DYNAMIC;
    s->waitMs = session->txnWaitTimeoutInMSec;
  }
  HANDLE h = newHandle();
  sessions_.emplace(h, std::move(s));
  *engineHandle = h;
  // finish() refers to `record` rather than holding a copy, so the handle and the open mark set
  // here reach the journal.
  record.handle = h;
  record.open = true;
  return finish(0);
}

DWORD Engine::FwpmEngineClose0(HANDLE engineHandle) {
  Guard g(*this);
  Call call(*this, Op::EngineClose, engineHandle);
  if (DWORD st = injected(Op::EngineClose)) return call(st);
  if (findSession(engineHandle) == nullptr) return call(ERROR_INVALID_HANDLE);
  endSessionLocked(engineHandle);
  return call(0);
}

// A read-only transaction takes no lock and does not wait. A read-write one may block in
// acquireWrite(), which has to release this very `lk` meanwhile.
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
  // acquireWrite() takes `s` by reference and fetches it again after a wait, so the next line
  // writes to the live session.
  if (DWORD st = acquireWrite(lk, engineHandle, s)) return call(st);
  s->txn = Session::Txn::ReadWrite;
  return call(0);
}

DWORD Engine::FwpmTransactionCommit0(HANDLE engineHandle) {
  Guard g(*this);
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
  Guard g(*this);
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

// ---- The service's restart, and a lock held for tests ----

void Engine::restart() {
  Guard g(*this);
  journalAdd({Op::Restart, nullptr, 0, {}, 0});
  ++counters_.calls[static_cast<std::size_t>(Op::Restart)];
  // Open transactions are rolled back first, so that the removal below works on committed state,
  // with deleted persistent objects back in place.
  for (auto& [h, s] : sessions_)
    if (s->txn == Session::Txn::ReadWrite) abortLocked(*s);
  for (SessionRecord& r : sessionRecords_) r.open = false;
  sessions_.clear();
  enums_.clear();
  // The queued owners can be forgotten: the next line removes dynamic objects whoever owns them.
  pendingCleanup_.clear();
  removeIf([](Lifetime l, std::uint64_t) { return l == Lifetime::Dynamic || l == Lifetime::Static; });
  writeOwner_ = 0;
  // Calls still waiting for the write lock find their session gone and return
  // ERROR_INVALID_HANDLE.
  writeFree_.notify_all();
}

// Takes the write lock through a session of its own with no time limit, so construction blocks
// until the current owner is done. If the open fails, session_ stays null and release() has
// nothing to do.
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

// May be called early and again by the destructor; the null session_ makes the second call do
// nothing.
void Engine::WriteLockHolder::release() {
  if (session_ == nullptr) return;
  if (held_) engine_.FwpmTransactionCommit0(session_);
  engine_.FwpmEngineClose0(session_);
  session_ = nullptr;
  held_ = false;
}

}  // namespace emu::bfe
