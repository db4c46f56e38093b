// The control surface for tests and the tool: planned failures, the journal, the counters and
// read-only views of the engine's objects.
#include <algorithm>

#include "emu/bfe/engine_internal.h"

namespace emu::bfe {

using namespace os;

// ---- Fault injection ----

DWORD Engine::injected(Op op) {
  // Runs with mu_ already held by the calling operation. Every plan for the op is visited on each
  // call, so their countdowns run side by side: failCall with nth 3 stores 3, two calls bring it
  // to 1, and the third finds it ready.
  auto& faults = faults_[static_cast<std::size_t>(op)];
  auto ready = faults.end();
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->countdown > 1) {
      --it->countdown;
    } else if (ready == faults.end()) {
      // The earliest plan that is due wins. A later one also at 1 keeps its place and fires on a
      // following call, so two plans made with nth 1 fail two calls in turn.
      ready = it;
    }
  }
  // The hook is asked only when no plan is due, so it cannot replace a planned status. Zero from
  // it lets the call go on.
  if (ready == faults.end()) {
    DWORD status = faultHook_ ? faultHook_(op) : 0;
    if (status != 0) ++counters_.injected;
    return status;
  }
  DWORD status = ready->status;
  // A plan made with times 0 enters neither branch, so it stays and fails each further call until
  // clearFailures. The status was read beforehand because erase invalidates ready.
  if (ready->times == 1) {
    faults.erase(ready);
  } else if (ready->times > 1) {
    --ready->times;
  }
  ++counters_.injected;
  return status;
}

void Engine::failCall(Op op, unsigned nth, DWORD status, unsigned times) {
  Lock lk(mu_);
  // An nth of 0 is taken as 1, the next call.
  faults_[static_cast<std::size_t>(op)].push_back(Fault{std::max(nth, 1u), status, times});
}

void Engine::setFaultHook(std::function<DWORD(Op)> hook) {
  Lock lk(mu_);
  faultHook_ = std::move(hook);
}

void Engine::clearFailures() {
  Lock lk(mu_);
  // Only the plans go; a hook that was set stays in force.
  for (auto& f : faults_) f.clear();
}

// ---- Journal and counters ----

void Engine::journalAdd(const JournalEntry& e) {
  // Takes no lock itself, so the caller must hold mu_. With a limit of 0 nothing is stored at all.
  if (journalLimit_ == 0) return;
  journal_.push_back(e);
  while (journal_.size() > journalLimit_) journal_.pop_front();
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
  // One limit serves both queues, and lowering it drops the oldest entries of each at once.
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
  // The sizes are filled into the copy from the live containers, so they are right at this moment
  // whatever counters_ last held.
  Counters c = counters_;
  c.openSessions = sessions_.size();
  c.openEnumHandles = enums_.size();
  c.outstandingAllocations = handedOut_.size();
  c.filterCount = filters_->count();
  c.filterBytes = filters_->bytes();
  return c;
}

HANDLE Engine::writeLockOwner() const {
  Lock lk(mu_);
  // Session ids are counted from 1, so a writeOwner_ of 0 matches no session.
  for (auto& [h, s] : sessions_)
    if (s->id == writeOwner_) return h;
  return nullptr;
}

// ---- The objects as they are ----
// These cannot settle the deletes before them (they change nothing), so they leave out what
// the unsettled deletes still hold.

std::vector<ProviderInfo> Engine::providers() const {
  Lock lk(mu_);
  std::vector<ProviderInfo> out;
  // With 5 references counted and 2 of them held by unsettled deletes, 3 are reported.
  for (auto& [k, r] : providers_) out.push_back({r.data, r.lifetime, r.refs - filters_->unsettledRefs(r.refs)});
  return out;
}

std::vector<SublayerInfo> Engine::sublayers() const {
  Lock lk(mu_);
  std::vector<SublayerInfo> out;
  for (auto& [k, r] : sublayers_) out.push_back({r.data, r.lifetime, r.refs - filters_->unsettledRefs(r.refs)});
  return out;
}

std::vector<CalloutInfo> Engine::callouts() const {
  Lock lk(mu_);
  std::vector<CalloutInfo> out;
  // Registration is looked up by key in drivers_, because a driver and the management object come
  // and go independently.
  for (auto& [k, r] : callouts_)
    out.push_back({r.data, r.lifetime, r.refs - filters_->unsettledRefs(r.refs), drivers_.count(k) != 0});
  return out;
}

FilterInfo Engine::infoOf(const FilterRec& rec) const {
  return FilterInfo{Copy<FWPM_FILTER0>(rec.value), rec.lifetime, rec.state == FilterState::Committed};
}

std::vector<FilterInfo> Engine::filters(const GUID* layer) const {
  Lock lk(mu_);
  std::vector<FilterInfo> out;
  for (std::size_t l = 0; l < filters_->layerCount(); ++l) {
    // The store numbers its layers as knownLayers() does, so l indexes both. A key that is not a
    // known layer gives an empty result.
    if (layer != nullptr && knownLayers()[l].key != *layer) continue;
    filters_->forEach(l, [&](const FilterRec* r) { out.push_back(infoOf(*r)); });
  }
  return out;
}

void Engine::withFilters(const std::function<void(const std::vector<FilterView>&)>& use) const {
  Lock lk(mu_);
  // The views point into the store's own records, so they hold only while use runs under the lock.
  // mu_ is not recursive: calling the engine from use would lock it a second time.
  std::vector<FilterView> views;
  views.reserve(filters_->count());
  for (std::size_t l = 0; l < filters_->layerCount(); ++l)
    filters_->forEach(l, [&](const FilterRec* r) { views.push_back({&r->value, r->lifetime, r->state == FilterState::Committed}); });
  use(views);
}

std::optional<FilterInfo> Engine::filter(UINT64 id) const {
  Lock lk(mu_);
  const FilterRec* rec = filters_->find(id);
  if (rec == nullptr) return std::nullopt;
  return infoOf(*rec);
}

std::size_t Engine::filterCount() const {
  Lock lk(mu_);
  return filters_->count();
}

Engine::NextIds Engine::nextIds() const {
  Lock lk(mu_);
  return {filters_->nextId(), nextCalloutId_};
}

void Engine::setNextIds(const NextIds& next) {
  Lock lk(mu_);
  // The filter id can only be moved forward here, while the callout id is set exactly as given.
  filters_->skipTo(next.filter);
  nextCalloutId_ = next.callout;
}

}  // namespace emu::bfe
