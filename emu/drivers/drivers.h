// The product's drivers wired to each other and to the engine they register with, as one host
// runs them: the emulated machine in process, or the driver that hosts them under Wine.
#pragma once

#include <memory>

#include "emu/bfe/engine.h"
#include "emu/drivers/host.h"
#include "emu/drivers/qzwfp.h"
#include "emu/drivers/qzwfp_appfilter.h"
#include "emu/drivers/qzwfp_applist.h"
#include "emu/drivers/qzwfp_callouts.h"
#include "emu/drivers/qzwfp_events.h"
#include "emu/drivers/qzwfp_info.h"
#include "emu/drivers/qzwfp_rules.h"

namespace emu::drivers {

struct Drivers {
  // The callout driver starts at once: it adds its callouts to `engine`.
  Drivers(Host& host, bfe::Engine& engine);
  Drivers(const Drivers&) = delete;
  Drivers& operator=(const Drivers&) = delete;

  std::unique_ptr<QzwfpCallouts> qzwfpCallouts;  // first: the others listen to it
  std::shared_ptr<Qzwfp> qzwfp;
  std::shared_ptr<Qztdi> qztdi;
  std::shared_ptr<Qzlwf> qzlwf;
  std::unique_ptr<QzwfpEvents> qzwfpEvents;
  std::unique_ptr<QzwfpInfo> qzwfpInfo;
  std::unique_ptr<QzwfpAppList> qzwfpAppList;
  std::unique_ptr<QzwfpAppFilter> qzwfpAppFilter;
  std::unique_ptr<QzwfpRules> qzwfpRules;
};

}  // namespace emu::drivers
