// The kernel side: callout drivers register callout keys and hear of the filters that call them.
#include "emu/bfe/engine_internal.h"

namespace emu::bfe {

using namespace os;

void Engine::notify(NotifyType type, const FilterRec& rec) {
  if (rec.refs.callout == nullptr) return;  // no callout action
  const FWPM_FILTER0& f = rec.value;
  auto it = drivers_.find(f.action.calloutKey);
  if (it == drivers_.end()) return;
  ++counters_.notifications;
  it->second(type, f.filterId, f);
}

DWORD Engine::registerCalloutDriver(const GUID& calloutKey, NotifyFn fn) {
  Lock lk(mu_);
  if (drivers_.count(calloutKey) != 0) return FWP_E_ALREADY_EXISTS;
  drivers_.emplace(calloutKey, std::move(fn));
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
  return drivers_.erase(calloutKey) != 0 ? 0 : FWP_E_CALLOUT_NOT_FOUND;
}

bool Engine::calloutRegistered(const GUID& calloutKey) const {
  Lock lk(mu_);
  return drivers_.count(calloutKey) != 0;
}

}  // namespace emu::bfe
