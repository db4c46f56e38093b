// The thin list commands, the item read-back, list versions, the newest list file, the item
// callback and the platform bit.
#include <cstring>
#include <functional>

#include "applist_support.h"
#include "channel/channel.h"
#include "common/endian.h"
#include "applist/applist.h"

namespace qztest {
namespace {

using emu::drivers::Qzwfp;

std::string le32s(std::uint32_t v) {
  std::string s(4, '\0');
  QzCommon::Endian::StoreLe32(s.data(), v);
  return s;
}

std::string settingPayload(std::uint32_t sub, std::uint32_t value, std::uint32_t flag) {
  return le32s(sub) + le32s(value) + le32s(flag);
}

class CommandsTest : public AppListTest {
 protected:
  std::vector<std::string> payloads(std::uint32_t code) {
    std::vector<std::string> r;
    for (const auto& f : machine().qzwfp().frames(code)) r.push_back(f.payload);
    return r;
  }
  void setDisableFlag(std::uint32_t value) {
    machine().registry().setDword(channel::kPfwKey, "DisableFlag", value);
    ASSERT_EQ(qzCfwChannelInitialize(), 0);
    machine().qzwfp().clearJournal();
    clearLog();
  }
};

TEST_F(CommandsTest, ThinCommandsSendTheirCodeAndPayload) {
  std::uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<std::uint8_t>(i + 1);
  std::uint16_t name[64] = {u'a', u'b'};
  struct {
    const char* what;
    std::function<std::int32_t()> call;
    std::uint32_t code;
    std::string payload;
    const char* logLine;
  } cases[] = {
      {"add item", [&] { return qzCfwAppListAddItem(9, hash, name, 2); }, 0x2200D8,
       le32s(9) + std::string(reinterpret_cast<char*>(hash), 20) + std::string("a\0b\0", 4) + std::string(124, '\0') +
           le32s(2),
       nullptr},
      {"delete all", [] { return qzCfwAppListAllDelete(); }, 0x2200DC, "", "[qzCfwAppListAllDelete]"},
      {"load start", [] { return qzCfwAppListLoadStart(); }, 0x2200E0, "", "[qzCfwAppListLoadStart]"},
      {"load finish", [] { return qzCfwAppListLoadFinish(0x1234); }, 0x2200E4, le32s(0x1234), "[qzCfwAppListLoadFinish]"},
      {"enable", [] { return qzCfwAppListEnable(3); }, 0x2200F0, le32s(3), "[qzCfwAppListEnable]"},
      {"white list type", [] { return qzCfwAppListSetWhiteListType(5); }, 0x220108, le32s(5), nullptr},
      {"scan switch", [] { return qzCfwSetAppListScanToMbd(1); }, 0x22019C, le32s(1), "[qzCfwSetAppListScanToMbd]"},
  };
  for (const auto& c : cases) {
    machine().qzwfp().clearJournal();
    clearLog();
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(wfpCodes(), std::vector<std::uint32_t>{c.code}) << c.what;
    EXPECT_EQ(payloads(c.code), std::vector<std::string>{c.payload}) << c.what;
    if (c.logLine != nullptr) {
      EXPECT_TRUE(logged(c.logLine)) << c.what;
    }
  }
  EXPECT_EQ(machine().qzwfpAppList().enabled(), 3u);
  EXPECT_EQ(machine().qzwfpAppList().whiteListType(), 5u);
  EXPECT_EQ(machine().qzwfpAppList().scanToMbd(), 1u);
  EXPECT_EQ(machine().qzwfpAppList().version(), 0x1234u);
  EXPECT_EQ(qzCfwAppListAddItem(9, hash, name, 2), 0);
  EXPECT_EQ(qzCfwAppListAddItem(9, hash, name, 1), QZ_CFW_APPLIST_DUPLICATE) << "the same id and hash again";
  EXPECT_EQ(qzCfwAppListAddItem(9, nullptr, name, 2), -22);
  EXPECT_EQ(qzCfwAppListAddItem(9, hash, nullptr, 2), -22);
}

TEST_F(CommandsTest, ReadBacks) {
  ASSERT_EQ(qzCfwAppListEnable(7), 0);
  ASSERT_EQ(qzCfwAppListSetWhiteListType(2), 0);
  std::uint32_t value = 0;
  EXPECT_EQ(qzCfwAppListIsEnable(&value), 0);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(qzCfwAppListGetWhiteListType(&value), 0);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(qzCfwAppListIsEnable(nullptr), -22);
  EXPECT_EQ(qzCfwAppListGetWhiteListType(nullptr), -22);
}

TEST_F(CommandsTest, AskModeSendsBothSettingsUnlessTheFirstFails) {
  EXPECT_EQ(qzCfwAppListSetAskMode(2, 0xFFFF), 0);
  EXPECT_EQ(payloads(0x220084), (std::vector<std::string>{settingPayload(5, 2, 1), settingPayload(6, 0xFFFF, 1)}));
  machine().qzwfp().clearJournal();
  machine().qzwfp().script(0x220084, {-5, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwAppListSetAskMode(1, 1), -5);
  EXPECT_EQ(payloads(0x220084).size(), 1u);
}

TEST_F(CommandsTest, DisableFlagMakesTheGatedCommandsNoOps) {
  setDisableFlag(1);
  std::uint8_t hash[20] = {};
  std::uint16_t name[64] = {};
  std::uint32_t value = 0xABCD;
  QZ_CFW_APPLIST_DRIVER_ITEM* items = nullptr;
  std::uint32_t count = 0xABCD;
  char path[260] = "untouched";
  std::int32_t results[] = {
      qzCfwAppListAddItem(1, hash, name, 1), qzCfwAppListAllDelete(), qzCfwAppListLoadStart(),
      qzCfwAppListLoadFinish(1), qzCfwAppListIsEnable(&value), qzCfwAppListEnable(1),
      qzCfwAppListSetAskMode(1, 1), qzCfwSetAppListScanToMbd(1), qzCfwAppListGetPatternVer(&value, nullptr),
      qzCfwAppListGetLastPatternFile("C:\\lists", "*.ptn", path, sizeof path), qzCfwGetAppListItems(&items, &count),
      qzCfwAppListLoadPatternFile("C:\\lists\\a.ptn"),
  };
  for (std::int32_t r : results) EXPECT_EQ(r, 0);
  EXPECT_TRUE(wfpCodes().empty());
  EXPECT_TRUE(logMessages().empty());
  EXPECT_EQ(value, 0xABCDu);
  EXPECT_EQ(count, 0xABCDu);
  EXPECT_STREQ(path, "untouched");
  EXPECT_EQ(qzCfwAppListSetWhiteListType(4), 0);
  EXPECT_EQ(qzCfwAppListGetWhiteListType(&value), 0);
  EXPECT_EQ(value, 4u) << "the white-list type still reaches the driver";
}

TEST_F(CommandsTest, ItemsComeBackFromTheDriver) {
  auto& store = machine().qzwfpAppList();
  store.seed({{1, std::string(20, 'a'), u"one", 1, {}}, {2, std::string(20, 'b'), u"two", 2, {}},
              {3, std::string(20, 'c'), u"three", 1, {}}});
  QZ_CFW_APPLIST_DRIVER_ITEM* items = nullptr;
  std::uint32_t count = 0;
  std::size_t before = liveBlocks();
  ASSERT_EQ(qzCfwGetAppListItems(&items, &count), 0);
  ASSERT_EQ(count, 3u);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items[1].id, 2u);
  EXPECT_EQ(items[1].action, 2u);
  EXPECT_EQ(items[2].name[4], u'e');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(items[0].hash), 20), std::string(20, 'a'));
  EXPECT_EQ(payloads(0x2200F8), std::vector<std::string>{le32s(3)});
  EXPECT_EQ(qzCfwFree(items), 1);
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(CommandsTest, ItemReadBackFailures) {
  QZ_CFW_APPLIST_DRIVER_ITEM* untouched = reinterpret_cast<QZ_CFW_APPLIST_DRIVER_ITEM*>(8);
  QZ_CFW_APPLIST_DRIVER_ITEM* items = untouched;
  std::uint32_t count = 9;
  EXPECT_EQ(qzCfwGetAppListItems(&items, &count), 0) << "an empty store";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(items, untouched);
  EXPECT_EQ(wfpCodes(), std::vector<std::uint32_t>{0x2200F4});

  machine().qzwfpAppList().seed({{1, std::string(20, 'a'), u"one", 1, {}}});
  std::size_t before = liveBlocks();
  machine().qzwfp().script(0x2200F8, {-5, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwGetAppListItems(&items, &count), -5);
  EXPECT_EQ(items, untouched);
  EXPECT_EQ(liveBlocks(), before) << "the block is freed";
  machine().qzwfp().script(0x2200F4, {-7, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwGetAppListItems(&items, &count), -7);
  // The third allocation is the item block (the count request takes two for its frame).
  machine().faults().failNth("HeapAlloc", 3, os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(qzCfwGetAppListItems(&items, &count), static_cast<std::int32_t>(os::ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(items, untouched);
  machine().faults().failNth("CreateMutexA", 1, os::ERROR_ACCESS_DENIED);
  EXPECT_EQ(qzCfwGetAppListItems(&items, &count), static_cast<std::int32_t>(os::ERROR_ACCESS_DENIED));
  // Every return released the mutex: another owner can take it at once.
  os::HANDLE m = os::kernel().CreateMutexA(nullptr, os::FALSE, "Global\\GetApplicationList");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(os::kernel().WaitForSingleObject(m, 0), os::WAIT_OBJECT_0);
  os::kernel().ReleaseMutex(m);
  os::kernel().CloseHandle(m);
  EXPECT_EQ(qzCfwGetAppListItems(nullptr, &count), -22);
}

// A count beyond what the store may hold is refused before anything is allocated or asked for;
// the outputs keep their values on every failure.
TEST_F(CommandsTest, ItemCountFromTheDriverIsBounded) {
  QZ_CFW_APPLIST_DRIVER_ITEM* untouched = reinterpret_cast<QZ_CFW_APPLIST_DRIVER_ITEM*>(8);
  QZ_CFW_APPLIST_DRIVER_ITEM* items = untouched;
  std::uint32_t count = 9;
  std::size_t before = liveBlocks();
  for (std::uint32_t n : {QZ_CFW_APPLIST_DRIVER_ITEMS_MAX + 1, 0xFFFFFFFFu}) {
    machine().qzwfp().script(0x2200F4, {0, le32s(n), {}, {}}, 1);
    EXPECT_EQ(qzCfwGetAppListItems(&items, &count), -105) << n;
    EXPECT_EQ(items, untouched);
    EXPECT_EQ(count, 9u);
  }
  EXPECT_EQ(liveBlocks(), before);
  EXPECT_TRUE(payloads(0x2200F8).empty()) << "the items are never asked for";

  machine().qzwfp().script(0x2200F4, {0, le32s(2), {}, {}}, 1);
  machine().qzwfp().script(0x2200F8, {-5, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwGetAppListItems(&items, &count), -5);
  EXPECT_EQ(count, 9u) << "the count is written only with the items";
}

TEST_F(CommandsTest, ListVersions) {
  std::uint32_t version = 99;
  EXPECT_EQ(qzCfwAppListGetPatternVer(&version, write("a.ptn", container({{plainList(1, {ListItem{}})}}, 0x7FF00012)).c_str()), 0);
  EXPECT_EQ(version, 0x12u);
  EXPECT_EQ(qzCfwAppListGetPatternVer(&version, write("f1.ptn", container({}, 3, 0, 1)).c_str()), 0);
  EXPECT_EQ(version, 3u) << "format 1 counts too";
  EXPECT_EQ(qzCfwAppListGetPatternVer(&version, write("bad.ptn", "NOPE-and-more-bytes").c_str()), QZ_CFW_E_PATTERN_MAGIC);
  EXPECT_EQ(version, 0u) << "written on failure too";
  ASSERT_EQ(qzCfwAppListLoadFinish(41), 0);
  EXPECT_EQ(qzCfwAppListGetPatternVer(&version, nullptr), 0);
  EXPECT_EQ(version, 41u);
  EXPECT_TRUE(logged("[qzCfwAppListGetPatternVer]"));
  EXPECT_EQ(qzCfwAppListGetPatternVer(nullptr, nullptr), -22);
}

TEST_F(CommandsTest, NewestListFile) {
  write("old.ptn", container({}, 4));
  write("new.ptn", container({}, 9));
  write("tie.ptn", container({}, 9));
  write("gss.ptn", container({}, 0x50F00008, 0, 1));
  write("junk.ptn", "not a pattern");
  char path[260] = {};
  ASSERT_EQ(qzCfwAppListGetLastPatternFile("C:\\lists", "*.ptn", path, sizeof path), 0);
  // Ties keep the earlier match of the directory search.
  std::string first;
  os::WIN32_FIND_DATAA found{};
  os::HANDLE h = os::files().FindFirstFileA("C:\\lists\\*.ptn", &found);
  do {
    std::string n = found.cFileName;
    if (first.empty() && (n == "new.ptn" || n == "tie.ptn")) first = n;
  } while (os::files().FindNextFileA(h, &found));
  os::files().FindClose(h);
  EXPECT_EQ(std::string(path), "C:\\lists\\" + first);
  char same[260] = {};
  EXPECT_EQ(qzCfwAppListGetLastPatternFile("C:\\lists\\", "*.ptn", same, sizeof same), 0);
  EXPECT_STREQ(same, path) << "no second separator";
  EXPECT_EQ(qzCfwAppListGetLastPatternFile("C:\\lists", "*.ptn", path, 16), -105);
  EXPECT_EQ(qzCfwAppListGetLastPatternFile("C:\\lists", "*.xyz", path, sizeof path), -4);
  EXPECT_EQ(qzCfwAppListGetLastPatternFile("C:\\lists", "junk.*", path, sizeof path), -2);
  EXPECT_EQ(qzCfwAppListGetLastPatternFile("", "*.ptn", path, sizeof path), -22);
  EXPECT_EQ(qzCfwAppListGetLastPatternFile("C:\\lists", nullptr, path, sizeof path), -22);
  EXPECT_EQ(qzCfwAppListGetLastPatternFile("C:\\lists", "*.ptn", nullptr, 10), -22);
}

TEST_F(CommandsTest, CallbackAddsItemsAndSkipsDuplicates) {
  QZ_CFW_APPLIST_ITEM item{};
  item.id = 5;
  std::u16string marked = u"my-cfwsk-tool";
  std::memcpy(item.name, marked.data(), 2 * marked.size());
  for (int i = 0; i < 20; ++i) item.hash[i] = static_cast<std::uint8_t>(i * 17);
  item.action = 2;
  EXPECT_EQ(applist::CallBackReturnItem(&item, 1, 0), 0);
  EXPECT_TRUE(logged("[CallBackReturnItem] add item, name=my-cfwsk-tool, action=2 (1=permit,2=block), "
                     "hash=011223344-5566778899"));
  EXPECT_EQ(applist::CallBackReturnItem(&item, 1, 0), 0);
  EXPECT_TRUE(logged("[CallBackReturnItem] Item duplicated, not adding item. id=5"));
  EXPECT_EQ(machine().qzwfpAppList().items().size(), 1u);

  clearLog();
  std::u16string plain = u"CFWSK-upper";
  std::memset(item.name, 0, sizeof item.name);
  std::memcpy(item.name, plain.data(), 2 * plain.size());
  item.id = 6;
  EXPECT_EQ(applist::CallBackReturnItem(&item, 1, 0), 0);
  EXPECT_FALSE(logged("add item")) << "the marker is case-sensitive";
  machine().qzwfp().script(0x2200D8, {-5, {}, {}, {}}, 1);
  item.id = 7;
  EXPECT_EQ(applist::CallBackReturnItem(&item, 1, 0), -5);
}

struct OsCase {
  const char* what;
  os::DWORD platform, major, minor;
  os::BYTE product;
  bool wow64;
  os::WORD architecture;
  std::uint16_t mask;
};

class OsMaskTest : public AppListTest, public ::testing::WithParamInterface<OsCase> {};

TEST_P(OsMaskTest, PlatformBit) {
  const OsCase& c = GetParam();
  auto& id = machine().identity();
  id.platformId = c.platform;
  id.majorVersion = c.major;
  id.minorVersion = c.minor;
  id.productType = c.product;
  id.wow64 = c.wow64;
  id.architecture = c.architecture;
  EXPECT_EQ(applist::GetAppListOsMask(), c.mask) << c.what;
  EXPECT_EQ(machine().modules().loadCount("kernel32.dll"), 0u) << "the holder freed its library";
}

constexpr os::BYTE W = os::VER_NT_WORKSTATION, S = os::VER_NT_SERVER;
constexpr os::WORD X86 = 0, X64 = 9, IA64 = 6;
INSTANTIATE_TEST_SUITE_P(
    Systems, OsMaskTest,
    ::testing::Values(OsCase{"95", 1, 4, 0, W, false, X86, 1}, OsCase{"98", 1, 4, 10, W, false, X86, 1},
                      OsCase{"Me", 1, 4, 90, W, false, X86, 2}, OsCase{"Win32s", 0, 3, 1, W, false, X86, 0},
                      OsCase{"NT 4", 2, 4, 0, W, false, X86, 4}, OsCase{"2000", 2, 5, 0, W, false, X86, 8},
                      OsCase{"XP", 2, 5, 1, W, false, X86, 16}, OsCase{"XP x64", 2, 5, 2, W, false, X64, 32},
                      OsCase{"2003", 2, 5, 2, S, false, X86, 0}, OsCase{"Vista x86", 2, 6, 0, W, false, X86, 64},
                      OsCase{"Vista WOW64", 2, 6, 0, W, true, X86, 128}, OsCase{"Vista x64", 2, 6, 0, W, false, X64, 128},
                      OsCase{"Vista IA-64", 2, 6, 0, W, false, IA64, 128}, OsCase{"2008", 2, 6, 0, S, false, X64, 0},
                      OsCase{"7", 2, 6, 1, W, false, X64, 0}, OsCase{"10", 2, 10, 0, W, false, X64, 0}));

TEST_F(AppListTest, VistaMaskWithoutKernel32OrItsEntryPoints) {
  auto& id = machine().identity();
  id.majorVersion = 6;
  id.minorVersion = 0;
  id.architecture = 9;
  ASSERT_EQ(applist::GetAppListOsMask(), 128);
  machine().modules().provide("Kernel32.dll", {{"IsWow64Process", reinterpret_cast<os::FARPROC>(+[] {})}});
  EXPECT_EQ(applist::GetAppListOsMask(), 64) << "GetSystemInfo missing";
  machine().fs().removeFile(id.systemDirectory + "\\kernel32.dll");
  EXPECT_EQ(applist::GetAppListOsMask(), 64) << "no Kernel32.dll";
  id.versionQueryFails = true;
  EXPECT_EQ(applist::GetAppListOsMask(), 0);
}

}  // namespace
}  // namespace qztest
