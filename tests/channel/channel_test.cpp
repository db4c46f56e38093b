// The request frame, the key handshake and the channel's statuses, seen from the driver's side
// and from the debug log.
#include <cstring>
#include <map>
#include <string>

#include "channel/channel.h"
#include "common/endian.h"
#include "emu/drivers/ioctl_table.h"
#include "emu/security.h"
#include "qzwfpapi.h"
#include "support/fixture.h"

namespace {

using channel::qzCfwRequestChannel;
using Reply = emu::drivers::Qzwfp::Reply;

constexpr std::uint32_t kGetVersion = channel::IOCTRL_CFW_GET_VERSION;          // no input, 20-byte reply
constexpr std::uint32_t kGetEvent = channel::IOCTRL_CFW_GET_EVENT;              // 4-byte input, 731-byte reply
constexpr std::uint32_t kGetRuleFilters = channel::IOCTRL_CFW_GET_RULE_FILTERS;  // a rule look-up
constexpr std::uint32_t kSetGssEnable = channel::IOCTRL_CFW_SET_GSS_ENABLE;      // 4-byte input, no reply
constexpr std::uint32_t kEnableFw = channel::IOCTRL_CFW_ENABLE_FW;              // nothing either way

class Channel : public qztest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(qzCfwChannelInitialize(), 0);
    machine().qzwfp().clearJournal();
    clearLog();
  }
  void TearDown() override {
    qzCfwChannelFinalize();
    LibraryTest::TearDown();
  }
  std::uint32_t key() { return machine().qzwfp().keyFor(machine().identity().processId); }
  bool loggedAt(const char* tag, const std::string& text) {
    for (const std::string& line : logLines())
      if (line.find(std::string(" ") + tag + " ") != std::string::npos && line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Channel, EmptyRequestSendsOnlyTheKeyAndOffersOnlyTheStatusWord) {
  EXPECT_EQ(qzCfwRequestChannel(0x22004C, nullptr, 0, nullptr, 0, channel::kDriverWfp), 0);
  auto frames = machine().qzwfp().frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].raw.size(), 4u);
  EXPECT_EQ(QzCommon::Endian::LoadLe32(frames[0].raw.data()), key());
  EXPECT_TRUE(frames[0].keyOk);
  EXPECT_EQ(frames[0].outSize, 4u);
}

TEST_F(Channel, PayloadTravelsBehindTheKeyAndTheReplyBehindTheStatus) {
  std::string payload = "\x01\x02\x03\x04";
  std::string version(20, '\0');
  for (int i = 0; i < 20; ++i) version[static_cast<std::size_t>(i)] = static_cast<char>('a' + i);
  machine().qzwfp().script(kGetVersion, Reply{0, version, {}, {}});
  machine().qzwfp().script(kSetGssEnable, Reply{});
  char out[20] = {};
  EXPECT_EQ(qzCfwRequestChannel(kGetVersion, nullptr, 0, out, sizeof out, channel::kDriverWfp), 0);
  EXPECT_EQ(std::string(out, 20), version);
  EXPECT_EQ(qzCfwRequestChannel(kSetGssEnable, payload.data(), payload.size(), nullptr, 0, channel::kDriverWfp), 0);
  auto frames = machine().qzwfp().frames(kSetGssEnable);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, payload);
  EXPECT_EQ(frames[0].raw.size(), 8u);
}

TEST_F(Channel, TheKeyIsNeverLogged) {
  machine().qzwfp().script(kGetEvent, Reply{-5, {}, {}, {}});
  std::uint32_t type = 3;
  qzCfwRequestChannel(kGetEvent, &type, sizeof type, nullptr, 0, channel::kDriverWfp);
  char dec[16], hex[16], hexUpper[16];
  std::snprintf(dec, sizeof dec, "%u", key());
  std::snprintf(hex, sizeof hex, "%x", key());
  std::snprintf(hexUpper, sizeof hexUpper, "%X", key());
  std::uint8_t bytes[4];
  QzCommon::Endian::StoreLe32(bytes, key());
  char dumped[16];
  std::snprintf(dumped, sizeof dumped, " %02x %02x %02x %02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  ASSERT_FALSE(logLines().empty());
  for (const std::string& line : logLines()) {
    EXPECT_EQ(line.find(dec), std::string::npos) << line;
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
    EXPECT_EQ(line.find(hexUpper), std::string::npos) << line;
    EXPECT_EQ(line.find(dumped), std::string::npos) << line;
  }
}

// The count the driver reports decides: up to output size + 4 is accepted, beyond it is -105
// whatever the driver's status.
TEST_F(Channel, ReplySizeRule) {
  struct Case {
    std::int32_t driverStatus;
    std::uint32_t reported;
    std::int32_t expected;
    bool copied;
  } cases[] = {
      {0, 24, 0, true},
      {0, 25, -105, false},
      {-11, 25, -105, false},
      {-11, 24, -11, false},
  };
  for (const Case& c : cases) {
    machine().qzwfp().script(kGetVersion, Reply{c.driverStatus, std::string(20, 'v'), c.reported, {}}, 1);
    char out[20];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(qzCfwRequestChannel(kGetVersion, nullptr, 0, out, sizeof out, channel::kDriverWfp), c.expected)
        << c.driverStatus << "/" << c.reported;
    EXPECT_EQ(out[0], c.copied ? 'v' : 'x') << c.driverStatus << "/" << c.reported;
  }
  EXPECT_TRUE(loggedAt("!!!", "qzCfwRequestChannel: Too small output buffer (dwValue=25, outRealSize=24)"));
}

TEST_F(Channel, AReplyPayloadIsIgnoredWhenNoOutputWasAskedFor) {
  machine().qzwfp().script(kSetGssEnable, Reply{0, "unasked", {}, {}});
  std::uint32_t value = 1;
  EXPECT_EQ(qzCfwRequestChannel(kSetGssEnable, &value, sizeof value, nullptr, 0, channel::kDriverWfp), 0);
}

TEST_F(Channel, ToleratedPairsAreInfoAndTheRestAreErrorsWithAnInputDump) {
  std::uint32_t type = 3;
  machine().qzwfp().script(kGetEvent, Reply{-563, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwRequestChannel(kGetEvent, &type, sizeof type, nullptr, 0, channel::kDriverWfp), -563);
  EXPECT_TRUE(loggedAt("@@@", "qzCfwRequestChannel: error, but not serious (ioctl=25, Ret=-563 (0xFFFFFDCD))"));
  for (const std::string& line : logLines()) EXPECT_EQ(line.find(" !!! "), std::string::npos) << line;

  clearLog();
  machine().qzwfp().script(kGetEvent, Reply{-5, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwRequestChannel(kGetEvent, &type, sizeof type, nullptr, 0, channel::kDriverWfp), -5);
  EXPECT_TRUE(loggedAt("!!!", "qzCfwRequestChannel: error (ioctl=25, Ret=-5 (0xFFFFFFFB))"));
  EXPECT_TRUE(loggedAt("!!!", "Dump input buffer..."));
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(">>> dump memory"), std::string::npos);
  EXPECT_NE(lines.back().find("\r\n 03 00 00 00    "), std::string::npos) << lines.back();
}

TEST_F(Channel, RuleLookUpInputsAreNotDumped) {
  std::string rule(2848, '\0');
  machine().qzwfp().script(kGetRuleFilters, Reply{-7, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwRequestChannel(kGetRuleFilters, rule.data(), rule.size(), nullptr, 0, channel::kDriverWfp), -7);
  EXPECT_TRUE(loggedAt("!!!", "qzCfwRequestChannel: error (ioctl=2, Ret=-7"));
  EXPECT_FALSE(logged("Dump input buffer..."));
}

TEST_F(Channel, LwfRequestsEndAtOnceWhileThereIsNoLwfDriver) {
  unsigned allocations = machine().faults().calls("HeapAlloc");
  EXPECT_EQ(qzCfwRequestChannel(kGetVersion, nullptr, 0, nullptr, 0, channel::kDriverLwf), -38);
  EXPECT_EQ(machine().faults().calls("HeapAlloc"), allocations);
  EXPECT_EQ(machine().qzwfp().handshakes(), 0u);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(machine().qzlwf().opens(), 0u);
}

TEST_F(Channel, AnUnknownDriverTypeIsNotReadyWithoutALogLine) {
  EXPECT_EQ(qzCfwRequestChannel(kGetVersion, nullptr, 0, nullptr, 0, 3), -1);
  EXPECT_EQ(qzCfwRequestChannel(kGetVersion, nullptr, 0, nullptr, 0, 0), -1);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(Channel, FrameAllocationFailuresSendNothing) {
  struct Case {
    unsigned nthAllocation;
    const char* message;
  } cases[] = {
      {1, "qzCfwRequestChannel: Failed to allocate memory for output buffer"},
      {2, "qzCfwRequestChannel: Failed to allocate memory for intput buffer"},
  };
  for (const Case& c : cases) {
    clearLog();
    std::size_t live = machine().heap().liveBlocks();
    machine().faults().failNth("HeapAlloc", c.nthAllocation, 0);
    EXPECT_EQ(qzCfwRequestChannel(kGetVersion, nullptr, 0, nullptr, 0, channel::kDriverWfp), -12);
    EXPECT_TRUE(loggedAt("!!!", c.message));
    EXPECT_EQ(machine().heap().liveBlocks(), live);
  }
  EXPECT_TRUE(machine().qzwfp().frames().empty());
}

TEST_F(Channel, AFailedSystemCallIsMinusFive) {
  machine().faults().failNth("DeviceIoControl", 1, 1450);
  EXPECT_EQ(qzCfwRequestChannel(kGetVersion, nullptr, 0, nullptr, 0, channel::kDriverWfp), -5);
  EXPECT_TRUE(loggedAt("!!!", "qzCfwRequestChannel: DeviceIoControl() failed (err=1450)"));
}

TEST_F(Channel, FinalisationClosesTheChannelAndReinitialisationReusesTheKey) {
  EXPECT_EQ(qzCfwRequestChannel(kEnableFw, nullptr, 0, nullptr, 0, channel::kDriverWfp), 0);
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  clearLog();
  EXPECT_EQ(qzCfwRequestChannel(kEnableFw, nullptr, 0, nullptr, 0, channel::kDriverWfp), -1);
  EXPECT_TRUE(loggedAt("!!!", "qzCfwRequestChannel: invalid parameter or driver not ready, driver=(1)"));
  unsigned handshakes = machine().qzwfp().handshakes();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(qzCfwRequestChannel(kEnableFw, nullptr, 0, nullptr, 0, channel::kDriverWfp), 0);
  EXPECT_EQ(machine().qzwfp().handshakes(), handshakes);
  EXPECT_TRUE(machine().qzwfp().frames().back().keyOk);
}

class Handshake : public qztest::LibraryTest {
 protected:
  void TearDown() override {
    qzCfwChannelFinalize();
    LibraryTest::TearDown();
  }
};

TEST_F(Handshake, SendsProcessAndThreadIdAndCachesTheKey) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);  // the GSS limit request performs the handshake
  EXPECT_EQ(machine().qzwfp().handshakes(), 1u);
  EXPECT_TRUE(logged("qzCfwGetDriverIoctlKey: Getting QZLWF/QZWFP driver IOCTL key, driver type=1, pid=416, tid="));
  std::uint32_t key = 0;
  EXPECT_EQ(channel::qzCfwGetDriverIoctlKey(1, &key), 0);
  EXPECT_EQ(key, machine().qzwfp().keyFor(416));
  EXPECT_EQ(machine().qzwfp().handshakes(), 1u);
}

TEST_F(Handshake, AFailedHandshakeKeepsNoKeyAndIsRetried) {
  // Initialisation's first request (the GSS macro reload) meets the failed handshake; the GSS
  // limit request after it shakes hands again.
  machine().qzwfp().script(channel::IOCTRL_CFW_GET_IOCTL_KEY, Reply{-9, {}, {}, {}}, 1);
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_TRUE(logged("Failed to get driver IOCTL key, driver type=1, ret=-9"));
  EXPECT_FALSE(logged("qzCfwGetGssExceptLimit() error"));
  EXPECT_EQ(channel::g_GssExceptLimit, 128);
  EXPECT_EQ(machine().qzwfp().handshakes(), 2u);
  EXPECT_EQ(qzCfwRequestChannel(kEnableFw, nullptr, 0, nullptr, 0, channel::kDriverWfp), 0);
  EXPECT_EQ(machine().qzwfp().handshakes(), 2u);
}

TEST_F(Handshake, StatusTable) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  channel::g_IoctlKeys[0] = channel::kKeySentinel;
  struct Case {
    Reply reply;
    std::int32_t expected;
    const char* message;
  } cases[] = {
      {Reply{0, "\x01\x02\x03\x04", 9u, {}}, -105, "qzCfwGetDriverIoctlKey: Too small output buffer (dwValue=9, outRealSize=8)"},
      {Reply{0, {}, {}, 31u}, -5, "qzCfwGetDriverIoctlKey: DeviceIoControl() failed (err=31)"},
  };
  for (Case& c : cases) {
    machine().qzwfp().script(channel::IOCTRL_CFW_GET_IOCTL_KEY, c.reply, 1);
    std::uint32_t key = 0;
    EXPECT_EQ(channel::qzCfwGetDriverIoctlKey(1, &key), c.expected);
    EXPECT_TRUE(logged(c.message)) << c.message;
    EXPECT_EQ(channel::g_IoctlKeys[0].load(), channel::kKeySentinel);
  }
  std::uint32_t key;
  EXPECT_EQ(channel::qzCfwGetDriverIoctlKey(1, nullptr), -22);
  EXPECT_EQ(channel::qzCfwGetDriverIoctlKey(3, &key), -22);
  EXPECT_EQ(channel::qzCfwGetDriverIoctlKey(2, &key), -38);
  EXPECT_TRUE(logged("qzCfwGetDriverIoctlKey: Invalid argument to get driver IOCTL key"));
  EXPECT_TRUE(logged("qzCfwGetDriverIoctlKey: There is no TDI nor LWF"));
}

class OpenChannel : public qztest::LibraryTest {};

TEST_F(OpenChannel, ADeviceThatCannotBeOpenedIsMinusSixteenAndTheLwfIsNeverTried) {
  machine().devices().detach("\\\\.\\qzwfp");
  channel::NoTdiLwf = 1;
  EXPECT_EQ(channel::qzCfwOpenChannel(), -16);
  EXPECT_TRUE(logged("qzCfwOpenChannel: CreateFile() failed (name=\"\\\\.\\qzwfp\", err=2)"));
  EXPECT_TRUE(logged("qzCfwOpenChannel: Skip LWF"));
  EXPECT_EQ(machine().qzlwf().opens(), 0u);
  auto opens = machine().journal().entries("CreateFileA");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_NE(opens[0].detail.find("access=0x0 share=0x3 disposition=3"), std::string::npos);
}

TEST_F(OpenChannel, NoMutexNoDevice) {
  machine().faults().failNth("CreateMutexA", 1, 5);
  EXPECT_EQ(channel::qzCfwOpenChannel(), -16);
  EXPECT_EQ(machine().qzwfp().opens(), 0u);
}

TEST_F(OpenChannel, TheMutexIsGlobalAndLetsEveryoneWaitAndRelease) {
  os::HANDLE h = nullptr;
  ASSERT_EQ(channel::AcquireNamedMutex("GetIP", &h), 0u);
  auto object = machine().kernel().findNamed("Global\\GetIP");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->name, "Global\\GetIP");
  emu::Descriptor d = emu::parseDescriptor(object->securityDescriptor);
  ASSERT_TRUE(d.hasDacl);
  ASSERT_EQ(d.dacl.size(), 3u);
  EXPECT_EQ(d.dacl[0].sid, "S-1-5-18");
  EXPECT_EQ(d.dacl[0].mask, 0x1F0001u);
  EXPECT_EQ(d.dacl[1].sid, "S-1-5-32-544");
  EXPECT_EQ(d.dacl[1].mask, 0x1F0001u);
  EXPECT_EQ(d.dacl[2].sid, "S-1-1-0");
  EXPECT_EQ(d.dacl[2].mask, 0x100001u);
  EXPECT_TRUE(os::kernel().ReleaseMutex(h));
  EXPECT_TRUE(os::kernel().CloseHandle(h));

  machine().identity().majorVersion = 4;  // before NT 5 there is no global namespace
  ASSERT_EQ(channel::AcquireNamedMutex("Old", &h), 0u);
  auto old = machine().kernel().findNamed("Old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->name, "Old");  // in session 0 an unprefixed name is global too: only the name shows it
  os::kernel().ReleaseMutex(h);
  os::kernel().CloseHandle(h);
}

TEST_F(OpenChannel, AFailedCreationOrWaitReturnsANonZeroErrorAndNoHandle) {
  struct Case {
    const char* op;
    os::DWORD error;
    os::DWORD expected;  // a failure without a system error still fails
  };
  for (const Case& c : {Case{"WaitForMultipleObjects", 6, 6}, Case{"CreateMutexA", 5, 5},
                        Case{"CreateMutexA", 0, os::ERROR_GEN_FAILURE}}) {
    machine().faults().failNth(c.op, 1, c.error);
    os::HANDLE h = reinterpret_cast<os::HANDLE>(1);
    std::size_t handles = machine().kernel().openHandles();
    EXPECT_EQ(channel::AcquireNamedMutex("GetNIC", &h), c.expected) << c.op << " " << c.error;
    EXPECT_EQ(h, nullptr) << c.op << " " << c.error;
    EXPECT_EQ(machine().kernel().openHandles(), handles);
  }
}

}  // namespace

namespace {

// The library's request codes and the emulated driver's are two tables written apart, so that a
// wrong code on one side shows here instead of as a driver that quietly answers something else.
TEST(IoctlTables, TheLibraryAndTheEmulatedDriverAgreeOnEveryCodeByName) {
  std::map<std::string, std::uint32_t> driver;
  for (const auto& entry : emu::drivers::kQzwfpIoctls) driver[entry.name] = entry.code;
  driver["IOCTRL_CFW_GET_IOCTL_KEY"] = emu::drivers::kIoctlGetKey;

  std::map<std::string, std::uint32_t> library;
  for (const auto& entry : channel::kIoctlNames) library[entry.name] = entry.code;

  for (const auto& [name, code] : library) {
    auto it = driver.find(name);
    if (it == driver.end()) ADD_FAILURE() << name << " is not served by the emulated driver";
    else EXPECT_EQ(code, it->second) << name;
  }
  for (const auto& [name, code] : driver)
    EXPECT_TRUE(library.count(name)) << name << " is served but never sent by the library";
  EXPECT_EQ(channel::IOCTRL_TDI_GET_REDIRECT_PORT, emu::drivers::kIoctlTdiGetRedirectPort);
}

}  // namespace
