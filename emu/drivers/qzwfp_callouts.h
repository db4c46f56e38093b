// The WFP callout driver's side of the filtering engine: at start it adds the two stealth
// callouts through a session of its own and registers the kernel side of every callout key the
// library uses; it keeps the filters the engine tells it of.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "emu/bfe/engine.h"

namespace emu::drivers {

class QzwfpCallouts {
 public:
  explicit QzwfpCallouts(bfe::Engine& engine);
  ~QzwfpCallouts();
  QzwfpCallouts(const QzwfpCallouts&) = delete;
  QzwfpCallouts& operator=(const QzwfpCallouts&) = delete;

  // Driver start, and again after each engine restart: adds the stealth callouts that are
  // missing and registers every callout key (the registrations outlive engine restarts).
  void start();

  struct KnownFilter {
    os::UINT64 id;
    os::GUID callout;
    os::GUID layer;
  };
  // The filters calling the driver's callouts, in id order.
  std::vector<KnownFilter> filters() const;
  std::vector<KnownFilter> filtersOf(const os::GUID& callout) const;
  bool knows(os::UINT64 filterId) const;
  // Another side of the driver hears of the same filters from now on, after this one, as the
  // notification itself runs (outside the engine's lock).
  void listen(bfe::NotifyFn listener);

 private:
  void heard(bfe::NotifyType type, os::UINT64 id, const os::FWPM_FILTER0& filter);

  bfe::Engine& engine_;
  mutable std::mutex mutex_;
  std::map<os::UINT64, KnownFilter> filters_;
  std::vector<bfe::NotifyFn> listeners_;
};

}  // namespace emu::drivers
