// Load, initialisation and finalisation, the settings they read, and the memory exports.
#include <cstring>

#include "channel/channel.h"
#include "channel/lifecycle.h"
#include "entry/entry.h"
#include "events/event_mgr.h"
#include "qzwfpapi.h"
#include "support/fixture.h"

namespace {

constexpr const char* kPfw = "SOFTWARE\\Vestrix\\KPL\\PFW";
constexpr std::uint32_t kEnableFw = 0x22004C;

// The machine is set up before the library attaches, as a test case asks.
class Lifecycle : public qztest::MachineTest {
 protected:
  void TearDown() override {
    if (attached_) {
      while (events::gInitCount > 0) qzCfwChannelFinalize();
      entry::detach();
    }
  }
  void attach() {
    entry::attach();
    attached_ = true;
  }
  std::string hostFolder() { return machine().identity().hostFolder(); }

 private:
  bool attached_ = false;
};

TEST_F(Lifecycle, AttachReadsTheTransactionSettingsAndLogsThem) {
  machine().registry().setDword(kPfw, "txnWaitTimeoutInMSec", 250);
  machine().registry().setString(kPfw, "txnTimeoutRetry", "7");  // not a DWORD: the default stands
  attach();
  EXPECT_EQ(channel::g_txnWaitTimeoutInMSec, 250u);
  EXPECT_EQ(channel::g_txnTimeoutRetry, 3u);
  EXPECT_TRUE(logged("g_txnWaitTimeoutInMSec = 250, g_txnTimeoutRetry = 3"));
  EXPECT_TRUE(machine().modules().threadCallsDisabled(machine().platform().self));
  EXPECT_TRUE(machine().qzwfp().frames().empty());  // no driver exchange at load
  EXPECT_EQ(machine().qzwfp().opens(), 0u);
}

TEST_F(Lifecycle, WithoutTheExecutablesShortPathTheLogStaysSilent) {
  machine().faults().failAlways("GetShortPathNameA", 0);
  attach();
  EXPECT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(machine().bridge().initializeCalls(), 0u);
}

TEST_F(Lifecycle, NoTdiFromTheRegistryOrTheSystemVersion) {
  struct Case {
    std::optional<std::uint32_t> registry;
    os::DWORD major, minor;
    bool versionFails;
    std::uint32_t expected;
  } cases[] = {
      {std::nullopt, 6, 2, false, 1}, {std::nullopt, 10, 0, false, 1}, {std::nullopt, 6, 1, false, 0},
      {1u, 6, 1, false, 1},           {0u, 6, 3, false, 1},            {std::nullopt, 6, 3, true, 0},
  };
  for (const Case& c : cases) {
    if (c.registry)
      machine().registry().setDword(kPfw, "NoTdi", *c.registry);
    else
      machine().registry().deleteKey(kPfw);
    machine().identity().majorVersion = c.major;
    machine().identity().minorVersion = c.minor;
    machine().identity().versionQueryFails = c.versionFails;
    attach();
    clearLog();
    EXPECT_EQ(qzCfwChannelInitialize(), 0);
    EXPECT_EQ(channel::NoTdi, c.expected) << c.major << "." << c.minor;
    EXPECT_TRUE(logged("[qzCfwChannelInitialize] NoTdi = " + std::to_string(c.expected)));
    EXPECT_TRUE(logged("[qzCfwChannelInitialize] NoTdiLwf = 1"));
    qzCfwChannelFinalize();
    entry::detach();
  }
}

TEST_F(Lifecycle, TheVersionIsQueriedOncePerProcess) {
  attach();
  machine().identity().minorVersion = 1;
  machine().identity().majorVersion = 6;
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(channel::NoTdi, 0u);
  qzCfwChannelFinalize();
  machine().identity().majorVersion = 10;
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(channel::NoTdi, 0u);  // the cached record of the first initialisation
}

TEST_F(Lifecycle, DisableFlagCountsOnlyAsADword) {
  struct Case {
    bool asString;
    std::uint32_t value;
    std::uint32_t expected;
  } cases[] = {{false, 1, 1}, {false, 2, 2}, {true, 1, 0}};
  for (const Case& c : cases) {
    if (c.asString)
      machine().registry().setString(kPfw, "DisableFlag", std::to_string(c.value));
    else
      machine().registry().setDword(kPfw, "DisableFlag", c.value);
    attach();
    EXPECT_EQ(qzCfwChannelInitialize(), 0);
    EXPECT_EQ(channel::g_DisableFlag, c.expected);
    qzCfwChannelFinalize();
    entry::detach();
  }
}

TEST_F(Lifecycle, MissingQzHashStopsBeforeTheDevices) {
  machine().fs().removeFile(hostFolder() + "qzHash.dll");
  attach();
  EXPECT_EQ(qzCfwChannelInitialize(), -2);
  EXPECT_TRUE(logged("[qzCfwChannelInitialize] load qzHash.dll failed (126)"));
  EXPECT_EQ(machine().qzwfp().opens(), 0u);
  EXPECT_EQ(events::gInitCount.load(), 0);
  EXPECT_EQ(channel::qzCfwRequestChannel(kEnableFw, nullptr, 0, nullptr, 0, 1), -1);
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  EXPECT_EQ(events::gInitCount.load(), 0);
}

// A copy in the current folder or on PATH is not the product's: it must not be loaded.
TEST_F(Lifecycle, QzHashIsLoadedOnlyFromTheApplicationOrSystemFolder) {
  machine().fs().removeFile(hostFolder() + "qzHash.dll");
  machine().fs().writeFile(machine().identity().currentDirectory + "\\qzHash.dll", "MZ planted");
  machine().fs().writeFile(machine().identity().searchPath[0] + "\\qzHash.dll", "MZ planted");
  attach();
  EXPECT_EQ(qzCfwChannelInitialize(), -2);
  machine().fs().writeFile(machine().identity().systemDirectory + "\\qzHash.dll", "MZ system");
  EXPECT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(machine().modules().pathOf(channel::g_qzHashModule), machine().identity().systemDirectory + "\\qzHash.dll");
}

TEST_F(Lifecycle, QzHashWithoutItsExportIsHeldUntilFinalisation) {
  machine().modules().provide("qzHash.dll", {});
  attach();
  EXPECT_EQ(qzCfwChannelInitialize(), -3);
  EXPECT_TRUE(logged("[qzCfwChannelInitialize] load function from qzHash.dll failed (127)"));
  EXPECT_EQ(machine().modules().loadCount("qzHash.dll"), 1u);
  EXPECT_EQ(machine().qzwfp().opens(), 0u);
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  EXPECT_EQ(machine().modules().loadCount("qzHash.dll"), 0u);
}

TEST_F(Lifecycle, ADeviceOpenFailureStillReadsTheSettings) {
  machine().faults().failAlways("CreateFileA \\\\.\\qzwfp", 5);
  machine().registry().setDword(kPfw, "DisableFlag", 1);
  attach();
  EXPECT_EQ(qzCfwChannelInitialize(), -16);
  EXPECT_TRUE(logged("[qzCfwChannelInitialize] qzCfwOpenChannel() return -16"));
  EXPECT_EQ(channel::g_DisableFlag, 1u);
  EXPECT_EQ(events::gInitCount.load(), 1);
  EXPECT_TRUE(logged("[qzCfwChannelInitialize] qzCfwGetGssExceptLimit() error -1 [0xffffffff]"));
}

TEST_F(Lifecycle, TheGssExceptLimitComesFromTheDriver) {
  machine().registry().setDword("SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters", "MaxGssException", 0x12345);
  attach();
  EXPECT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(channel::g_GssExceptLimit, 0x2345);  // the low 16 bits
  std::vector<emu::drivers::Qzwfp::Frame> frames;
  for (auto& f : machine().qzwfp().frames(channel::IOCTRL_CFW_SETTING))
    if (f.payload[0] == 7) frames.push_back(f);  // not the GSS macro reload's sub-command 17
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, std::string("\x07\0\0\0\0\0\0\0\0\0\0\0", 12));
  EXPECT_EQ(frames[0].outSize, 16u);
}

TEST_F(Lifecycle, NestedInitialisationsShareTheEventManagersLocks) {
  attach();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(events::gInitCount.load(), 2);
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  EXPECT_TRUE(events::LocksExist());
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  EXPECT_FALSE(events::LocksExist());
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  EXPECT_EQ(events::gInitCount.load(), 0);
  EXPECT_TRUE(logged("EventMgrInitialize: gInitCount=1"));
  EXPECT_TRUE(logged("EventMgrFinalize: gInitCount=0"));
}

TEST_F(Lifecycle, NestedInitialisationsLoadQzHashAsOftenAsFinalisationsFreeIt) {
  attach();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(machine().modules().loadCount("qzHash.dll"), 1u);
  qzCfwChannelFinalize();
  qzCfwChannelFinalize();
  EXPECT_EQ(machine().modules().loadCount("qzHash.dll"), 0u);
}

TEST_F(Lifecycle, AFailedCloseIsMinusSixteen) {
  attach();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  os::HANDLE device = channel::g_DriverChannels[0].handle;
  ASSERT_TRUE(os::kernel().CloseHandle(device));  // a close that will fail
  EXPECT_EQ(qzCfwChannelFinalize(), -16);
  EXPECT_EQ(channel::g_DriverChannels[0].handle, device);
  EXPECT_TRUE(logged("[qzCfwChannelFinalize] return -16"));
  channel::g_DriverChannels[0].handle = os::invalidHandle();
}

TEST_F(Lifecycle, MemoryExports) {
  attach();
  auto* block = static_cast<unsigned char*>(qzCfwAlloc(16));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0);
  std::memset(block, 0xAB, 16);
  auto* grown = static_cast<unsigned char*>(qzCfwReAlloc(block, 64));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown[15], 0xAB);
  EXPECT_EQ(grown[16], 0);
  EXPECT_EQ(grown[63], 0);
  machine().faults().failNth("HeapReAlloc", 1, 0);
  EXPECT_EQ(qzCfwReAlloc(grown, 128), nullptr);
  EXPECT_EQ(grown[15], 0xAB);  // the old block stays valid
  EXPECT_EQ(qzCfwFree(grown), 1);
  EXPECT_EQ(qzCfwFree(grown), 0);
  machine().faults().failNth("HeapAlloc", 1, 0);
  EXPECT_EQ(qzCfwAlloc(8), nullptr);
}

}  // namespace
