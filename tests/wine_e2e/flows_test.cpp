// The release qzwfpapi.dll, as the service loads it, against the product's drivers as Wine hosts
// them (qzemuhost.sys): the library's own Windows code paths, from CreateFileW on the devices and
// the framed DeviceIoControl requests to the registry the driver reads and the events it signals.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host_control.h"
#include "support/shared_flows.h"
#include "qzwfpapi.h"

namespace {

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.reset();
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kParameters, "MaxGssException");
  }
  void TearDown() override { qzCfwChannelFinalize(); }

  qze2e::HostControl host_;
};

TEST_F(EndToEnd, InitialiseShakesHandsOnceAndEveryRequestCarriesTheKey) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(host_.handshakes(), 1u);
  auto frames = host_.frames();
  for (const auto& f : frames) {
    EXPECT_TRUE(f.keyOk) << std::hex << f.code;
    EXPECT_EQ(f.processId, GetCurrentProcessId());
  }
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
}

TEST_F(EndToEnd, SettingsReachTheDriverAndComeBack) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectSettingsComeBack();
}

TEST_F(EndToEnd, TheGssExceptionLimitIsTheDriversRegistryParameter) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  std::uint16_t limit = 0;
  ASSERT_EQ(qzCfwGetGssExceptLimit(&limit), 0);
  EXPECT_EQ(limit, 128u) << "the driver's default without a parameter";
  DWORD value = 77;
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, kParameters, "MaxGssException", REG_DWORD, &value, sizeof value),
            ERROR_SUCCESS);
  ASSERT_EQ(qzCfwGetGssExceptLimit(&limit), 0);
  EXPECT_EQ(limit, 77u);
}

TEST_F(EndToEnd, AStatusTheDriverPutsInFrontOfItsReplyIsTheResult) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  void* version = nullptr;
  ASSERT_EQ(qzCfwGetVersion(&version), 0);
  ASSERT_NE(version, nullptr);
  qzCfwFree(version);
  host_.script(0x22003C, -5, 1);
  version = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(qzCfwGetVersion(&version), -5);
  EXPECT_EQ(version, nullptr);
}

struct Deliveries {
  std::atomic<unsigned> count{0};
  static void QZ_CALL callback(void*, void* context) { ++static_cast<Deliveries*>(context)->count; }
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(EndToEnd, EventsRaisedInTheDriverReachTheCallbackOnceEach) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  Deliveries d;
  ASSERT_EQ(qzCfwSetEvent(0x2, Deliveries::callback, &d), 0);
  ASSERT_TRUE(eventually([&] {
    for (std::uint32_t code : host_.codes())
      if (code == 0x220048) return true;
    return false;
  }));
  host_.raise(0x2, 3);
  ASSERT_TRUE(eventually([&] { return d.count == 3; })) << d.count;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.count, 3u);
  EXPECT_EQ(qzCfwSetEvent(0x2, nullptr, nullptr), 0);
}

}  // namespace
