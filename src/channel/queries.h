// The status and information queries' internal routines.
#pragma once

#include <cstdint>

#include "qzwfpapi.h"

namespace channel {

inline constexpr std::int32_t kNoVersionResource = QZ_CFW_E_NO_VERSION_RESOURCE;
inline constexpr std::int32_t kVersionReadFailed = QZ_CFW_E_VERSION_READ;

// Asks one driver for its version record; -22 for a null record.
std::int32_t callGetVersionToDriver(QZ_CFW_VERSION_INFO* version, std::uint32_t driverType);
// `out` becomes the LWF record, with major, minor and build of the WFP record when that one is
// older. Ties keep the LWF record entirely.
void selectOlderVersion(QZ_CFW_VERSION_INFO* out, const QZ_CFW_VERSION_INFO* lwf, const QZ_CFW_VERSION_INFO* wfp);

}  // namespace channel
