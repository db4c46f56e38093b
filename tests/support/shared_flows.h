// Cases that both backends run through the exports: the library on the emulated machine in
// process, and the release DLL against the Wine-hosted drivers (tests/wine_e2e).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "qzwfpapi.h"

namespace qztest {

// Values the driver is given come back from it.
inline void ExpectSettingsComeBack() {
  ASSERT_EQ(qzCfwSetGssEnable(5), 0);
  std::uint32_t value = 0;
  ASSERT_EQ(qzCfwGetGssEnable(&value), 0);
  EXPECT_EQ(value, 5u);

  ASSERT_EQ(qzCfwSetHookIpv6(1), 0);
  value = 7;
  ASSERT_EQ(qzCfwGetHookIpv6(&value), 0);
  EXPECT_EQ(value, 1u);
}

}  // namespace qztest
