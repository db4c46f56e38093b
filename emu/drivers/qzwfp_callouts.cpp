#include "emu/drivers/qzwfp_callouts.h"

#include "qzwfp_keys.h"

namespace emu::drivers {

using namespace os;

QzwfpCallouts::QzwfpCallouts(bfe::Engine& engine) : engine_(engine) {}

QzwfpCallouts::~QzwfpCallouts() {
  for (const GUID& key : wfp::kDriverCallouts) engine_.unregisterCalloutDriver(key);
}

void QzwfpCallouts::start() {
  struct Stealth {
    const GUID& key;
    const GUID& layer;
    const char16_t* name;
  };
  const Stealth stealth[] = {
      {wfp::KPL_STEALTH_CALLOUT_V4, FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD, u"Vestrix KPL Stealth callout V4"},
      {wfp::KPL_STEALTH_CALLOUT_V6, FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD, u"Vestrix KPL Stealth callout V6"},
  };
  HANDLE h = nullptr;
  if (engine_.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h) == 0) {
    for (const Stealth& s : stealth) {
      FWPM_CALLOUT0* existing = nullptr;
      if (engine_.FwpmCalloutGetByKey0(h, &s.key, &existing) == 0) {
        engine_.FwpmFreeMemory0(reinterpret_cast<void**>(&existing));
        continue;
      }
      FWPM_CALLOUT0 c{};
      c.calloutKey = s.key;
      c.displayData.name = const_cast<char16_t*>(s.name);
      c.displayData.description = const_cast<char16_t*>(s.name);
      c.applicableLayer = s.layer;
      engine_.FwpmCalloutAdd0(h, &c, nullptr, nullptr);
    }
    engine_.FwpmEngineClose0(h);
  }
  for (const GUID& key : wfp::kDriverCallouts) {
    engine_.registerCalloutDriver(key, [this](bfe::NotifyType type, UINT64 id, const FWPM_FILTER0& f) {
      heard(type, id, f);
    });
  }
}

void QzwfpCallouts::heard(bfe::NotifyType type, UINT64 id, const FWPM_FILTER0& f) {
  std::vector<bfe::NotifyFn> listeners;
  {
    std::lock_guard lock(mutex_);
    if (type == bfe::NotifyType::AddFilter) {
      filters_[id] = {id, f.action.calloutKey, f.layerKey};
    } else {
      filters_.erase(id);
    }
    listeners = listeners_;
  }
  for (const bfe::NotifyFn& listener : listeners) listener(type, id, f);
}

void QzwfpCallouts::listen(bfe::NotifyFn listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

std::vector<QzwfpCallouts::KnownFilter> QzwfpCallouts::filters() const {
  std::lock_guard lock(mutex_);
  std::vector<KnownFilter> out;
  for (auto& [id, f] : filters_) out.push_back(f);
  return out;
}

std::vector<QzwfpCallouts::KnownFilter> QzwfpCallouts::filtersOf(const GUID& callout) const {
  std::lock_guard lock(mutex_);
  std::vector<KnownFilter> out;
  for (auto& [id, f] : filters_)
    if (f.callout == callout) out.push_back(f);
  return out;
}

bool QzwfpCallouts::knows(UINT64 filterId) const {
  std::lock_guard lock(mutex_);
  return filters_.count(filterId) != 0;
}

}  // namespace emu::drivers
