// Module search order, the process heap's faults, and the WFP callout driver's key and statuses.
#include <cstring>

#include "emu/drivers/ioctl_table.h"
#include "support/fixture.h"

namespace {

constexpr os::DWORD kSafe = os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR | os::LOAD_LIBRARY_SEARCH_SYSTEM32;

class ModulesTest : public qztest::MachineTest {
 protected:
  ModulesTest() {
    machine().modules().provide("probe.dll", {{"Probe", reinterpret_cast<os::FARPROC>(+[] {})}});
  }
  std::string folderOf(const std::string& where) {
    auto& id = machine().identity();
    if (where == "app") return id.hostFolder();
    if (where == "system") return id.systemDirectory + "\\";
    if (where == "windows") return id.windowsDirectory + "\\";
    if (where == "current") return id.currentDirectory + "\\";
    return id.searchPath.at(0) + "\\";
  }
  // Where a load found probe.dll ("" when it failed).
  std::string load(os::DWORD flags, bool ex) {
    os::HMODULE m = ex ? os::modules().LoadLibraryExA("probe.dll", nullptr, flags) : os::modules().LoadLibraryA("probe.dll");
    if (m == nullptr) {
      EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_MOD_NOT_FOUND);
      return "";
    }
    std::string path = machine().modules().pathOf(m);
    os::modules().FreeLibrary(m);
    for (const char* w : {"app", "system", "windows", "current", "path"})
      if (path == folderOf(w) + "probe.dll") return w;
    return path;
  }
};

TEST_F(ModulesTest, SearchOrderAndTheSafeSearch) {
  struct Case {
    std::vector<std::string> copies;
    const char* standard;
    const char* safe;
  };
  const Case cases[] = {
      {{"app", "system", "windows", "current", "path"}, "app", "app"},
      {{"system", "windows", "current", "path"}, "system", "system"},
      {{"windows", "current", "path"}, "windows", ""},
      {{"current", "path"}, "current", ""},
      {{"path"}, "path", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    for (const char* w : {"app", "system", "windows", "current", "path"}) machine().fs().removeFile(folderOf(w) + "probe.dll");
    for (const std::string& w : c.copies) machine().fs().writeFile(folderOf(w) + "probe.dll", "MZ");
    EXPECT_EQ(load(0, false), c.standard) << c.copies.size();
    EXPECT_EQ(load(0, true), c.standard) << c.copies.size();
    EXPECT_EQ(load(kSafe, true), c.safe) << c.copies.size();
  }
}

TEST_F(ModulesTest, EachSearchFlagNamesOnlyItsFolder) {
  machine().fs().writeFile(folderOf("app") + "probe.dll", "MZ");
  EXPECT_EQ(load(os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR, true), "app");
  EXPECT_EQ(load(os::LOAD_LIBRARY_SEARCH_SYSTEM32, true), "");
  machine().fs().removeFile(folderOf("app") + "probe.dll");
  machine().fs().writeFile(folderOf("system") + "probe.dll", "MZ");
  EXPECT_EQ(load(os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR, true), "");
  EXPECT_EQ(load(os::LOAD_LIBRARY_SEARCH_SYSTEM32, true), "system");
}

TEST_F(ModulesTest, LoadCountsAndLookUps) {
  machine().fs().writeFile("C:\\Other\\probe.dll", "MZ");
  machine().fs().writeFile(folderOf("app") + "nocode.dll", "MZ");
  os::HMODULE a = os::modules().LoadLibraryA("C:\\Other\\PROBE.DLL");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(os::modules().LoadLibraryA("c:\\other\\probe.dll"), a);
  EXPECT_EQ(machine().modules().loadCount("probe.dll"), 2u);
  EXPECT_NE(os::modules().GetProcAddress(a, "Probe"), nullptr);
  EXPECT_EQ(os::modules().GetProcAddress(a, "probe"), nullptr);  // export names keep their case
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(os::modules().GetProcAddress(a, reinterpret_cast<const char*>(std::uintptr_t{1})), nullptr);  // an ordinal
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(os::modules().FreeLibrary(a));
  EXPECT_TRUE(os::modules().FreeLibrary(a));
  EXPECT_EQ(machine().modules().loadCount("probe.dll"), 0u);
  EXPECT_FALSE(os::modules().FreeLibrary(a));
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_INVALID_HANDLE);
  EXPECT_EQ(os::modules().GetProcAddress(a, "Probe"), nullptr);

  EXPECT_EQ(os::modules().LoadLibraryA("nocode.dll"), nullptr);  // a file with no code behind it
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(os::modules().LoadLibraryA("C:\\Other\\absent.dll"), nullptr);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_MOD_NOT_FOUND);
}

class HeapTest : public qztest::MachineTest {
 protected:
  os::Heap& heap() { return os::heap(); }
  os::HANDLE process() { return heap().GetProcessHeap(); }
};

TEST_F(HeapTest, ZeroFillAndFaults) {
  std::size_t live = machine().heap().liveBlocks();
  auto* zeroed = static_cast<std::uint8_t*>(heap().HeapAlloc(process(), os::HEAP_ZERO_MEMORY, 64));
  auto* raw = static_cast<std::uint8_t*>(heap().HeapAlloc(process(), 0, 64));
  ASSERT_NE(zeroed, nullptr);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(std::count(zeroed, zeroed + 64, 0), 64);
  EXPECT_LT(std::count(raw, raw + 64, 0), 64);  // nobody asked for zeros

  machine().faults().failNth("HeapAlloc", 2, 0);
  void* first = heap().HeapAlloc(process(), 0, 8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(heap().HeapAlloc(process(), 0, 8), nullptr);
  void* third = heap().HeapAlloc(process(), 0, 8);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(heap().HeapAlloc(process(), 0, std::size_t{1} << 40), nullptr);
  EXPECT_EQ(heap().HeapAlloc(reinterpret_cast<os::HANDLE>(std::uintptr_t{0x1234}), 0, 8), nullptr);
  EXPECT_EQ(machine().heap().liveBlocks(), live + 4);
  for (void* b : {static_cast<void*>(zeroed), static_cast<void*>(raw), first, third}) EXPECT_TRUE(heap().HeapFree(process(), 0, b));
  EXPECT_EQ(machine().heap().liveBlocks(), live);
}

TEST_F(HeapTest, AFailedReAllocLeavesTheBlockValid) {
  auto* block = static_cast<char*>(heap().HeapAlloc(process(), 0, 16));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789abcdef", 16);
  machine().faults().failNth("HeapReAlloc", 1, 0);
  EXPECT_EQ(heap().HeapReAlloc(process(), os::HEAP_ZERO_MEMORY, block, 64), nullptr);
  EXPECT_EQ(std::string(block, 16), "0123456789abcdef");
  EXPECT_EQ(machine().heap().liveBytes(), 16u);

  auto* grown = static_cast<char*>(heap().HeapReAlloc(process(), os::HEAP_ZERO_MEMORY, block, 64));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::string(grown, 16), "0123456789abcdef");
  EXPECT_EQ(std::count(grown + 16, grown + 64, 0), 48);
  auto* shrunk = static_cast<char*>(heap().HeapReAlloc(process(), 0, grown, 4));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::string(shrunk, 4), "0123");
  EXPECT_EQ(machine().heap().liveBytes(), 4u);
  EXPECT_EQ(heap().HeapReAlloc(process(), 0, nullptr, 4), nullptr);
  EXPECT_TRUE(heap().HeapFree(process(), 0, shrunk));
  EXPECT_FALSE(heap().HeapFree(process(), 0, shrunk));  // no longer a block of this heap
  EXPECT_TRUE(heap().HeapFree(process(), 0, nullptr));
  EXPECT_EQ(machine().heap().liveBlocks(), 0u);
}

// A block grown and shrunk in place keeps its bytes and zero-fills every byte it gains again.
TEST_F(HeapTest, ResizingInPlaceRefillsWhatTheBlockGains) {
  auto* block = static_cast<char*>(heap().HeapAlloc(process(), 0, 8));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "abcdefgh", 8);
  for (std::size_t size = 9; size <= 64; ++size) {
    block = static_cast<char*>(heap().HeapReAlloc(process(), os::HEAP_ZERO_MEMORY, block, size));
    ASSERT_NE(block, nullptr);
    block[size - 1] = 'z';
  }
  block = static_cast<char*>(heap().HeapReAlloc(process(), 0, block, 4));
  block = static_cast<char*>(heap().HeapReAlloc(process(), os::HEAP_ZERO_MEMORY, block, 32));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, 4), "abcd");
  EXPECT_EQ(std::count(block + 4, block + 32, 0), 28);
  EXPECT_EQ(machine().heap().liveBytes(), 32u);
  EXPECT_TRUE(heap().HeapFree(process(), 0, block));
}

class DriverTest : public qztest::MachineTest {
 protected:
  using Reply = emu::drivers::Qzwfp::Reply;
  static constexpr os::DWORD kGetKey = emu::drivers::kIoctlGetKey;
  static constexpr os::DWORD kGetVersion = 0x22003C;  // no input, 20 bytes out
  static constexpr os::DWORD kSetGss = 0x220100;      // 4 bytes in, nothing out
  static constexpr os::DWORD kSetting = 0x220084;     // 12 bytes in and out

  DriverTest() {
    device_ = os::devices().CreateFileA("\\\\.\\QZWFP", 0xC0000000, 0, nullptr, 3, 0, nullptr);
  }
  ~DriverTest() override { os::kernel().CloseHandle(device_); }

  struct Result {
    bool ok;
    os::DWORD error;
    os::DWORD returned;
    std::int32_t status;
    std::string payload;
  };
  Result call(os::DWORD code, const std::string& in, os::DWORD outSize) {
    std::string out(outSize, '\xAA');
    os::DWORD returned = 0;
    os::kernel().SetLastError(0);
    bool ok = os::devices().DeviceIoControl(device_, code, in.empty() ? nullptr : in.data(), static_cast<os::DWORD>(in.size()),
                                            out.empty() ? nullptr : out.data(), outSize, &returned, nullptr);
    std::int32_t status = 0;
    if (outSize >= 4) std::memcpy(&status, out.data(), 4);
    return {ok, os::kernel().GetLastError(), returned, status, outSize >= 4 ? out.substr(4) : std::string()};
  }
  std::string key() {
    std::uint32_t k = machine().qzwfp().keyFor(machine().identity().processId);
    return std::string(reinterpret_cast<const char*>(&k), 4);
  }
  os::HANDLE device_;
};

TEST_F(DriverTest, TheHandshakeGivesThisProcessItsKey) {
  Result r = call(kGetKey, std::string(16, '\0'), 8);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.returned, 8u);
  EXPECT_EQ(r.payload, key());
  EXPECT_EQ(call(kGetKey, std::string(12, '\0'), 8).status, emu::drivers::STATUS_INVALID_PARAMETER_);
  Result small = call(kGetKey, std::string(16, '\0'), 3);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.error, os::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(machine().qzwfp().handshakes(), 3u);
  EXPECT_NE(machine().qzwfp().keyFor(0x1a0), machine().qzwfp().keyFor(0x1a4));
}

TEST_F(DriverTest, FramedRequestStatuses) {
  std::string wrong = key();
  wrong[0] = static_cast<char>(wrong[0] ^ 1);
  struct Case {
    const char* what;
    os::DWORD code;
    std::string in;
    os::DWORD outSize;
    std::int32_t status;
    os::DWORD returned;
  };
  const Case cases[] = {
      {"good, no reply", kSetGss, key() + std::string("\x01\x00\x00\x00", 4), 4, 0, 4},
      {"good, zero-filled reply", kGetVersion, key(), 24, 0, 24},
      {"more room than the reply", kGetVersion, key(), 40, 0, 24},
      {"wrong key", kGetVersion, wrong + "", 24, emu::drivers::STATUS_ACCESS_DENIED_, 4},
      {"no key", kGetVersion, "", 24, emu::drivers::STATUS_ACCESS_DENIED_, 4},
      {"short key", kGetVersion, key().substr(0, 3), 24, emu::drivers::STATUS_ACCESS_DENIED_, 4},
      {"unknown code", 0x220FF0, key(), 24, emu::drivers::STATUS_INVALID_DEVICE_REQUEST_, 4},
      {"input of the wrong size", kSetGss, key() + "\x01\x00", 4, emu::drivers::STATUS_INVALID_PARAMETER_, 4},
      {"reply room too small", kGetVersion, key(), 23, emu::drivers::STATUS_BUFFER_TOO_SMALL_, 4},
  };
  for (const Case& c : cases) {
    Result r = call(c.code, c.in, c.outSize);
    ASSERT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.returned, c.returned) << c.what;
    std::string payload = r.payload.substr(0, c.returned - 4);
    EXPECT_EQ(payload, std::string(c.returned - 4, '\0')) << c.what;
    EXPECT_EQ(r.payload.substr(c.returned - 4), std::string(c.outSize - c.returned, '\xAA')) << c.what;  // untouched
  }
  auto frames = machine().qzwfp().frames();
  ASSERT_EQ(frames.size(), std::size(cases));
  EXPECT_TRUE(frames[0].keyOk);
  EXPECT_EQ(frames[0].payload, std::string("\x01\x00\x00\x00", 4));
  EXPECT_FALSE(frames[3].keyOk);
  EXPECT_TRUE(frames[3].payload.empty());
  Result tiny = call(kSetGss, key() + std::string("\x01\x00\x00\x00", 4), 3);
  EXPECT_FALSE(tiny.ok);
  EXPECT_EQ(tiny.error, os::ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(DriverTest, AFailureStatusCopiesNoReply) {
  machine().qzwfp().script(kGetVersion, Reply{static_cast<std::int32_t>(0xC0002001), std::string(20, 'r'), {}, {}}, 1);
  Result r = call(kGetVersion, key(), 24);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, static_cast<std::int32_t>(0xC0002001));
  EXPECT_EQ(r.returned, 4u);
  EXPECT_EQ(r.payload, std::string(20, '\xAA'));
  EXPECT_EQ(call(kGetVersion, key(), 24).status, 0);  // the script was for one request
  // A scripted reply only answers requests whose key is right.
  machine().qzwfp().script(kGetVersion, Reply{0, std::string(20, 'r'), {}, {}});
  EXPECT_EQ(call(kGetVersion, "bad!", 24).status, emu::drivers::STATUS_ACCESS_DENIED_);
}

TEST_F(DriverTest, TheGssExceptionLimitSetting) {
  auto limit = [&] {
    std::string in = key() + std::string("\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
    Result r = call(kSetting, in, 16);
    EXPECT_EQ(r.status, 0);
    std::uint32_t v = 0;
    std::memcpy(&v, r.payload.data() + 4, 4);
    return v;
  };
  EXPECT_EQ(limit(), 128u);
  machine().registry().setString(emu::drivers::kQzwfpParameters, "MaxGssException", "300");
  EXPECT_EQ(limit(), 128u);  // not a DWORD
  machine().registry().setDword(emu::drivers::kQzwfpParameters, "MaxGssException", 300);
  EXPECT_EQ(limit(), 300u);
}

TEST_F(DriverTest, DevicesByPath) {
  EXPECT_NE(device_, os::invalidHandle());
  os::kernel().SetLastError(0);
  EXPECT_EQ(os::devices().CreateFileA("\\\\.\\nothing", 0, 0, nullptr, 3, 0, nullptr), os::invalidHandle());
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_FILE_NOT_FOUND);
  os::HANDLE extra = os::devices().CreateFileA("\\\\.\\qzwfp", 0, 0, nullptr, 3, 0, nullptr);
  EXPECT_EQ(machine().qzwfp().opens(), 2u);
  os::kernel().CloseHandle(extra);
  os::DWORD returned = 0;
  char out[8];
  EXPECT_FALSE(os::devices().DeviceIoControl(extra, kGetVersion, nullptr, 0, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(os::devices().DeviceIoControl(device_, kGetVersion, nullptr, 4, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_INVALID_PARAMETER);
}

}  // namespace
