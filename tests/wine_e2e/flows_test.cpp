// The release qzwfpapi.dll, as the service loads it, against the product's drivers as Wine hosts
// them (qzemuhost.sys): the library's own Windows code paths, from CreateFileW on the devices and
// the framed DeviceIoControl requests to the registry the driver reads and the events it signals.
#include <gtest/gtest.h>

// The seam's names before the platform headers, which define many of them as macros.
#include "host_control.h"
#include "qzwfpapi.h"
#include "support/shared_flows.h"

#include <windows.h>

#include "child.h"

#include <filesystem>
#include <fstream>
#include <string>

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
    // The files a case gave the library, and those the library keeps beside the program.
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    for (const char* name : {"qzgssxcpt.ptn", "qzgssxcpt.tmp"}) std::filesystem::remove(host_.programFolder() + name, ec);
  }

  qze2e::HostControl host_;
  // A folder of the case's own in the prefix's C: drive, for the files it gives the library.
  const std::string scratch_ = "C:\\qze2e-" + std::to_string(GetCurrentProcessId()) + "\\";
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
  qztest::ExpectAclRulesBecomeFiltersTheDriverNamesPerRule(host_);
}

TEST_F(EndToEnd, GssExceptionAndScanRulesBecomeFiltersAndGo) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectGssRulesBecomeFiltersAndGo(host_);
}

// The engine's failure reaches the library through the real import table: nothing of the rule
// stays, and the same rule adds afterwards.
TEST_F(EndToEnd, AFailedFilterAdditionLeavesNoPartOfTheRule) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectAFailedFilterAdditionLeavesNoPartOfTheRule(host_);
}

// Enumerations hand out blocks of the engine: each must go back through FwpmFreeMemory0.
TEST_F(EndToEnd, TheFirewallSwitchSetsUpAndTakesDownTheStealthAndSynFloodFamilies) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectTheSwitchSetsUpAndTakesDownTheFamilies(host_);
}

TEST_F(EndToEnd, EventsReachTheCallbackOnceEachAndWaitWhileDeliveryIsStopped) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectEventsOnceEachAndHeldWhileStopped(host_);
}

// The pattern file in the prefix's file system, read through the system's file calls.
TEST_F(EndToEnd, TheFirewallPatternLoadsAndUnloads) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectTheFirewallPatternLoadsAndUnloads(host_, scratch_);
}

TEST_F(EndToEnd, GssExceptionsAreSavedBesideTheProgramAndRestored) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectGssExceptionsSavedAndRestored(host_);
}

// Run by the next case in a process that Wine tells it runs on NT 5.1, where list items apply.
TEST_F(EndToEnd, DISABLED_LoadsAnAppList) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectAnAppListLoadsBetweenStartAndFinish(host_, scratch_);
}

TEST_F(EndToEnd, AnAppListLoadsBetweenStartAndFinish) {
  EXPECT_EQ(qze2e::runCaseInChild("EndToEnd.DISABLED_LoadsAnAppList", "winxp"), 0u);
}

TEST_F(EndToEnd, TheAppFilterAsksAndIsAnswered) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  qztest::ExpectTheAppFilterAsksAndIsAnswered(host_);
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
