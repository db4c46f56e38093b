#include "emu/drivers/drivers.h"

namespace emu::drivers {

Drivers::Drivers(Host& host, bfe::Engine& engine)
    : qzwfpCallouts(std::make_unique<QzwfpCallouts>(engine)),
      qzwfp(std::make_shared<Qzwfp>(host)),
      qztdi(std::make_shared<Qztdi>()),
      qzlwf(std::make_shared<Qzlwf>()) {
  qzwfpCallouts->start();
  qzwfpEvents = std::make_unique<QzwfpEvents>(*qzwfp, host);
  qzwfpInfo = std::make_unique<QzwfpInfo>(*qzwfp);
  qzwfpAppList = std::make_unique<QzwfpAppList>(*qzwfp);
  qzwfpAppFilter = std::make_unique<QzwfpAppFilter>(*qzwfp, *qzwfpEvents);
  qzwfpRules = std::make_unique<QzwfpRules>(*qzwfp, *qzwfpCallouts, *qzwfpInfo);
}

}  // namespace emu::drivers
