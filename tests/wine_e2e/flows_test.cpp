// The release qzwfpapi.dll, as the service loads it, against the product's drivers as Wine hosts
// them (qzemuhost.sys): the library's own Windows code paths, from CreateFileW on the devices and
// the framed DeviceIoControl requests to the registry the driver reads and the events it signals.
#include <gtest/gtest.h>

// The seam's names before the platform headers, which define many of them as macros.
#include "emu/bfe/engine.h"
#include "host_control.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "support/rule_records.h"
#include "support/shared_flows.h"

#include <windows.h>

#include "child.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

namespace {

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.reset();
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, kParameters, "MaxGssException");
  }
  // Finalised, the library holds no block of the engine's: each went back with FwpmFreeMemory0.
  void TearDown() override {
    qzCfwChannelFinalize();
    using Unfreed = long(WINAPI*)();
    auto unfreed = reinterpret_cast<Unfreed>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("fwpuclnt.dll"), "QzEmuUnfreedBlocks")));
    ASSERT_NE(unfreed, nullptr) << "the engine's client DLL is not the end-to-end prefix's";
    EXPECT_EQ(unfreed(), 0) << "engine blocks never freed with FwpmFreeMemory0";
  }

  // The ACL sublayer's filters whose context names the rule, in id order.
  std::vector<std::uint64_t> aclFiltersOf(std::uint16_t ruleSet, std::uint16_t index) {
    std::vector<std::uint64_t> ids;
    auto filters = host_.filters();
    for (const os::FWPM_FILTER0* f : filters.all) {
      QZ_CFW_FILTER_CONTEXT c{};
      if (f->subLayerKey != wfp::VESTRIX_KPL_SUBLAYER_ACL || f->providerData.size != sizeof c) continue;
      std::memcpy(&c, f->providerData.data, sizeof c);
      if (c.ruleSet == ruleSet && c.ruleIndex == index) ids.push_back(f->filterId);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static std::int32_t addAcl(std::uint16_t ruleSet, std::uint16_t index) {
    QZ_CFW_ACL_RULE r = qztest::AnyAddressRule(QZ_CFW_ACL_FAMILY_V4, QZ_CFW_ACL_PROTO_TCPUDP, qztest::kAclDirBoth);
    return qzCfwAddRuleEx(ruleSet, index, QZ_CFW_ADD_RULE_EX_ACL, &r);
  }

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

// The filters come from the engine calls through the system's fwpuclnt.dll, the per-rule lists
// from the callout notifications the hosted engine gives the hosted driver.
TEST_F(EndToEnd, AnAclRuleBecomesFiltersThatTheDriverNamesPerRule) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  ASSERT_EQ(qzCfwAddRuleSet(3, 4), 0);
  ASSERT_EQ(addAcl(3, 1), 0);
  ASSERT_EQ(addAcl(3, 2), 0);
  auto ids = aclFiltersOf(3, 1);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(host_.ruleFilters(3, 1, 4), ids);
  EXPECT_EQ(addAcl(3, 1), QZ_CFW_RULE_EXISTS);

  EXPECT_EQ(qzCfwDelRule(3, 1, 4), 0);
  EXPECT_TRUE(aclFiltersOf(3, 1).empty());
  EXPECT_TRUE(host_.ruleFilters(3, 1, 4).empty());
  EXPECT_FALSE(aclFiltersOf(3, 2).empty());
  EXPECT_EQ(qzCfwDelRuleSet(3, 4), 0);
  EXPECT_TRUE(aclFiltersOf(3, 2).empty());
}

// The engine's failure reaches the library through the real import table: nothing of the rule
// stays, and the same rule adds afterwards.
TEST_F(EndToEnd, AFailedFilterAdditionLeavesNoPartOfTheRule) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  ASSERT_EQ(qzCfwAddRuleSet(3, 4), 0);
  host_.failEngineCall(static_cast<std::uint32_t>(emu::bfe::Op::FilterAdd), 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(addAcl(3, 1), 0);
  EXPECT_TRUE(aclFiltersOf(3, 1).empty());
  EXPECT_TRUE(host_.ruleFilters(3, 1, 4).empty());
  ASSERT_EQ(addAcl(3, 1), 0);
  EXPECT_EQ(host_.ruleFilters(3, 1, 4), aclFiltersOf(3, 1));
}

// Enumerations hand out blocks of the engine: each must go back through FwpmFreeMemory0.
TEST_F(EndToEnd, TheFirewallSwitchSetsUpAndTakesDownTheStealthAndSynFloodFamilies) {
  auto count = [&](auto&& pick) {
    std::size_t n = 0;
    auto filters = host_.filters();
    for (const os::FWPM_FILTER0* f : filters.all) n += pick(*f);
    return n;
  };
  auto stealth = [](const os::FWPM_FILTER0& f) {
    return f.displayData.name != nullptr && std::u16string_view(f.displayData.name) == u"* Vestrix KPL - Port Scan Prevents";
  };
  auto synFlood = [](const os::FWPM_FILTER0& f) { return f.subLayerKey == wfp::KPL_SFP_SUBLAYER; };
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  ASSERT_EQ(qzCfwEnableFW(), 0);
  ASSERT_EQ(qzCfwEnableFW(), 0);
  EXPECT_EQ(count(stealth), 6u);
  EXPECT_EQ(count(synFlood), 4u);
  ASSERT_EQ(qzCfwDisableFW(), 0);
  EXPECT_EQ(count(stealth), 0u);
  EXPECT_EQ(count(synFlood), 0u);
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

TEST_F(EndToEnd, EventsReachTheCallbackOnceEachAndWaitWhileDeliveryIsStopped) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  Deliveries d;
  auto registered = [&] {
    std::size_t n = 0;
    for (std::uint32_t code : host_.codes()) n += code == 0x220048;
    return n;
  };
  ASSERT_EQ(qzCfwSetEvent(0x2, Deliveries::callback, &d), 0);
  ASSERT_TRUE(eventually([&] { return registered() >= 1; }));
  host_.raise(0x2, 3);
  ASSERT_TRUE(eventually([&] { return d.count == 3; })) << d.count;

  ASSERT_EQ(qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr), 0);
  host_.raise(0x2, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.count, 3u) << "delivered while stopped";
  ASSERT_EQ(qzCfwSetEvent(0x2, Deliveries::callback, &d), 0);
  ASSERT_TRUE(eventually([&] { return d.count == 5; })) << "the records queued meanwhile: " << d.count;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.count, 5u);
  EXPECT_EQ(qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr), 0);
}

// Run by the next case as a process of its own, which reads QzPfw.ini when the DLL attaches.
TEST_F(EndToEnd, DISABLED_InitialisesAndFinalises) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  ASSERT_EQ(qzCfwChannelFinalize(), 0);
}

// The lines go through the real QzDbg64.dll beside the program, into the folder QzPfw.ini names.
TEST_F(EndToEnd, TheDebugLogGoesThroughTheBridgeIntoItsFile) {
  namespace fs = std::filesystem;
  char program[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, program, MAX_PATH);
  const fs::path ini = fs::path(program).parent_path() / "QzPfw.ini";
  const fs::path folder = fs::temp_directory_path() / ("qze2e-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  const std::string settings = "Enable=1\r\nLevel=4294967295\r\nLogFolder=" + folder.string() +
                               "\r\nLogPrefix=qz\r\nLogFile=wfpapi\r\nLogExtension=log\r\n";
  std::ofstream(ini, std::ios::binary) << "[ServiceSession]\r\n" << settings << "[InteractiveSession]\r\n" << settings;
  const DWORD code = qze2e::runCaseInChild("EndToEnd.DISABLED_InitialisesAndFinalises");
  std::ifstream in(folder / "qzwfpapi.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  fs::remove(ini, ec);
  fs::remove_all(folder, ec);
  EXPECT_EQ(code, 0u);
  EXPECT_NE(log.find("[qzCfwChannelInitialize] return 0"), std::string::npos) << log;
  EXPECT_NE(log.find("[qzCfwChannelFinalize]"), std::string::npos) << log;
}

}  // namespace
