// The kernel side: callout drivers register callout keys and hear of the filters that call them.
// Notifications are queued while the engine is locked and delivered once the call that made
// them has unlocked it, so that a driver may call the engine from its notify function.
#include <algorithm>

#include "emu/bfe/engine_internal.h"

namespace emu::bfe {

using namespace os;

void Engine::queueNote(NotifyType type, const FilterRec& rec) {
  const FWPM_FILTER0& f = rec.value;
  auto it = drivers_.find(f.action.calloutKey);
  if (it == drivers_.end()) return;
  notes_.push_back(Note{it->second, type, f.filterId, Copy<FWPM_FILTER0>(f)});
  ++notesQueued_;
}

// One thread delivers at a time, in order; a call that queued notes returns once they are
// delivered, but for a call a notify function makes: the loop it runs in delivers its notes next.
void Engine::deliverNotes(Lock& lk) {
  const std::uint64_t mine = notesQueued_;
  if (deliverer_ == std::this_thread::get_id()) return;
  if (deliverer_ != std::thread::id{}) {
    notesDone_.wait(lk, [&] { return notesDelivered_ >= mine; });
    return;
  }
  deliverer_ = std::this_thread::get_id();
  while (notesDelivered_ < notesQueued_) {
    std::vector<Note> batch;
    batch.swap(notes_);
    lk.unlock();
    std::size_t delivered = 0;
    for (const Note& n : batch) {
      if (n.fn == nullptr || *n.fn == nullptr) continue;
      (*n.fn)(n.type, n.id, *n.filter);
      ++delivered;
    }
    lk.lock();
    counters_.notifications += delivered;
    notesDelivered_ += batch.size();
    notesDone_.notify_all();
  }
  deliverer_ = std::thread::id{};
}

DWORD Engine::registerCalloutDriver(const GUID& calloutKey, NotifyFn fn) {
  Guard g(*this);
  if (drivers_.count(calloutKey) != 0) return FWP_E_ALREADY_EXISTS;
  drivers_.emplace(calloutKey, std::make_shared<const NotifyFn>(std::move(fn)));
  auto cit = callouts_.find(calloutKey);
  if (cit == callouts_.end()) return 0;
  const int layer = layerIndex(cit->second.data->applicableLayer);
  filters_->forEach(static_cast<std::size_t>(layer), [&](const FilterRec* r) {
    const FWPM_FILTER0& f = r->value;
    if ((f.action.type & FWP_ACTION_FLAG_CALLOUT) && f.action.calloutKey == calloutKey &&
        r->state == FilterState::Committed)
      notify(NotifyType::AddFilter, *r);
  });
  return 0;
}

DWORD Engine::unregisterCalloutDriver(const GUID& calloutKey) {
  Lock lk(mu_);
  auto it = drivers_.find(calloutKey);
  if (it == drivers_.end()) return FWP_E_CALLOUT_NOT_FOUND;
  for (Note& n : notes_)
    if (n.fn == it->second) n.fn = nullptr;
  drivers_.erase(it);
  // A batch another thread delivers may still hold it.
  if (deliverer_ != std::thread::id{} && deliverer_ != std::this_thread::get_id()) {
    const std::uint64_t queued = notesQueued_;
    notesDone_.wait(lk, [&] { return notesDelivered_ >= queued; });
  }
  return 0;
}

bool Engine::calloutRegistered(const GUID& calloutKey) const {
  Lock lk(mu_);
  return drivers_.count(calloutKey) != 0;
}

}  // namespace emu::bfe
