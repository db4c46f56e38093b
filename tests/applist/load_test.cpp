// Loading list files into the driver: one file, the common list with the OEM lists, the rules
// for kinds and platforms, and faults on heap, file and driver calls.
#include <algorithm>
#include <functional>

#include "applist_support.h"
#include "channel/channel.h"
#include "support/shared_flows.h"

namespace qztest {
namespace {

ListItem item(std::uint32_t id, std::uint16_t platforms = 16) {
  return ListItem{id, u"app" + std::u16string(1, static_cast<char16_t>(u'0' + id % 10)) + u".exe",
                  std::string(20, static_cast<char>(id)), platforms, QZ_CFW_APPLIST_ACTION_PERMIT, u"C:\\a.exe"};
}

class LoadTest : public AppListTest {
 protected:
  emu::drivers::QzwfpAppList& store() { return machine().qzwfpAppList(); }
  std::vector<std::uint32_t> ids() {
    std::vector<std::uint32_t> r;
    for (const auto& i : store().items()) r.push_back(i.id);
    return r;
  }
};

TEST_F(LoadTest, OneFileBetweenLoadStartAndFinish) {
  qztest::ExpectAnAppListLoadsBetweenStartAndFinish(host(), "C:\\lists\\");
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFile] path=C:\\lists\\common.ptn"));
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFile] path=unloading"));
}

TEST_F(LoadTest, AFailingEntryZeroesTheVersionAndTheWalkGoesOn) {
  std::string path = write("l.ptn", container({{plainList(1, {item(1)})}, {plainList(1, {item(2)}), 1},
                                               {plainList(1, {item(3)})}},
                                              9));
  EXPECT_EQ(qzCfwAppListLoadPatternFile(path.c_str()), 0) << "the last entry's status";
  EXPECT_EQ(ids(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(store().version(), 0u);

  std::string last = write("m.ptn", container({{plainList(1, {item(5)})}, {plainList(1, {item(6)}), 0x8000, 0}}, 9));
  EXPECT_EQ(qzCfwAppListLoadPatternFile(last.c_str()), QZ_CFW_E_PATTERN_NOT_SEALED);
  EXPECT_EQ(store().version(), 0u);

  std::string empty = write("e.ptn", container({}, 4));
  EXPECT_EQ(qzCfwAppListLoadPatternFile(empty.c_str()), 0) << "the load-start status";
  EXPECT_EQ(store().version(), 4u);
}

TEST_F(LoadTest, AnAddFailureEndsTheWalk) {
  std::string path = write("l.ptn", container({{plainList(1, {item(1), item(2)})}, {plainList(1, {item(3)})}}, 9));
  machine().qzwfp().script(0x2200D8, {-5, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwAppListLoadPatternFile(path.c_str()), -5);
  EXPECT_TRUE(ids().empty()) << "nothing behind the failed item";
  EXPECT_EQ(store().loadFinishes(), 1u);
  EXPECT_EQ(store().version(), 0u);
}

TEST_F(LoadTest, ReadAndStartFailuresEndTheCall) {
  EXPECT_EQ(qzCfwAppListLoadPatternFile("C:\\lists\\none.ptn"), -2);
  EXPECT_EQ(qzCfwAppListLoadPatternFile(write("f1.ptn", container({}, 1, 0, 1)).c_str()), QZ_CFW_E_PATTERN_DIGEST);
  EXPECT_TRUE(wfpCodes().empty());
  machine().qzwfp().script(0x2200E0, {-7, {}, {}, {}}, 1);
  std::size_t before = liveBlocks();
  EXPECT_EQ(qzCfwAppListLoadPatternFile(write("l.ptn", container({{plainList(1, {item(1)})}})).c_str()), -7);
  EXPECT_EQ(store().loadFinishes(), 0u);
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(LoadTest, KindMask) {
  std::string path = write("k.ptn", container({{plainList(1, {item(1)})}, {plainList(2, {item(2)})},
                                               {plainList(3, {item(3)})}}));
  struct {
    const char* what;
    std::function<void()> set;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"missing", [] {}, {1, 3}},
      {"2", [&] { machine().registry().setDword(channel::kPfwKey, "AppListKindOfInfo", 2); }, {2, 3}},
      {"wrong type",
       [&] { machine().registry().setValue(channel::kPfwKey, "AppListKindOfInfo", os::REG_BINARY, std::string(4, '\x02')); },
       {1, 3}},
      {"0", [&] { machine().registry().setDword(channel::kPfwKey, "AppListKindOfInfo", 0); }, {}},
  };
  for (const auto& c : cases) {
    c.set();
    ASSERT_EQ(qzCfwAppListAllDelete(), 0);
    EXPECT_EQ(qzCfwAppListLoadPatternFile(path.c_str()), 0) << c.what;
    EXPECT_EQ(ids(), c.ids) << c.what;
  }
}

TEST_F(LoadTest, NoItemAppliesOnNewerSystems) {
  machine().identity().majorVersion = 10;
  machine().identity().minorVersion = 0;
  EXPECT_EQ(qzCfwAppListLoadPatternFile(write("l.ptn", container({{plainList(1, {item(1, 0xFFFF)})}}, 3)).c_str()), 0);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(store().loadStarts(), 1u);
  EXPECT_EQ(store().version(), 3u);
  EXPECT_EQ(qzCfwAppListLoadPatternFileEx(write("c.ptn", container({{plainList(1, {item(1, 0xFFFF)})}}, 3)).c_str(),
                                          nullptr),
            0);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(store().loadFinishes(), 2u);
}

class LoadExTest : public LoadTest {
 protected:
  void SetUp() override {
    LoadTest::SetUp();
    common_ = write("common.ptn", container({{plainList(1, {item(1), item(2)})}}, 0x0000000C));
    machine().fs().writeFile("C:\\oem\\a.ptn", container({{plainList(1, {item(3)})}}, 5));
    machine().fs().writeFile("C:\\oem\\b.ptn", container({{plainList(1, {item(4)})}}, 6));
    machine().fs().writeFile("C:\\oem\\other.txt", container({{plainList(1, {item(9)})}}, 6));
  }
  std::string common_;
};

TEST_F(LoadExTest, CommonAndOemLists) {
  EXPECT_EQ(qzCfwAppListLoadPatternFileEx(common_.c_str(), "C:\\oem\\"), 0);
  std::vector<std::uint32_t> got = ids();
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(store().version(), 12u) << "the common list's version";
  EXPECT_EQ(store().loadStarts(), 1u);
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] path=C:\\lists\\common.ptn,dir=C:\\oem\\"));
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] Common AppList loaded (ver=12): C:\\lists\\common.ptn"));
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] OEM AppList loaded (ver=5): C:\\oem\\a.ptn"));
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] Read applist pattern file (C:\\oem\\b.ptn)"));

  EXPECT_EQ(qzCfwAppListLoadPatternFileEx(nullptr, "C:\\oem\\"), 0);
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] path=unloading,dir=C:\\oem\\"));
}

TEST_F(LoadExTest, AnUnreadableOemListIsSkipped) {
  machine().fs().writeFile("C:\\oem\\a.ptn", "broken");
  EXPECT_EQ(qzCfwAppListLoadPatternFileEx(common_.c_str(), "C:\\oem\\"), 0);
  std::vector<std::uint32_t> got = ids();
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] ReadPatternFile() error (-703): C:\\oem\\a.ptn"));
  EXPECT_EQ(store().version(), 12u);
}

TEST_F(LoadExTest, AnUnreadableCommonListStopsTheLoad) {
  EXPECT_EQ(qzCfwAppListLoadPatternFileEx("C:\\lists\\missing.ptn", "C:\\oem\\"), -2);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(store().loadFinishes(), 1u);
  EXPECT_EQ(store().version(), 0u);
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] ReadPatternFile() error (-2): C:\\lists\\missing.ptn"));
}

TEST_F(LoadExTest, AddFailures) {
  // In the common list: the load stops with version 0.
  machine().qzwfp().script(0x2200D8, {-5, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwAppListLoadPatternFileEx(common_.c_str(), "C:\\oem\\"), -5);
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(store().version(), 0u);
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] addAppListPatterns() error (-5): C:\\lists\\common.ptn"));

  // In an OEM list: that list is not loaded, the others are.
  ASSERT_EQ(qzCfwAppListAllDelete(), 0);
  clearLog();
  machine().fs().removeFile("C:\\oem\\b.ptn");
  std::size_t adds = machine().qzwfp().frames(0x2200D8).size();
  machine().qzwfp().clearScripts();
  unsigned served = 0;
  machine().qzwfp().on(0x2200D8, [&](const emu::drivers::Qzwfp::Request&) {
    return emu::drivers::Qzwfp::Reply{++served == 3 ? -5 : 0, {}, {}, {}};
  });
  EXPECT_EQ(qzCfwAppListLoadPatternFileEx(common_.c_str(), "C:\\oem\\"), -5);
  EXPECT_GT(machine().qzwfp().frames(0x2200D8).size(), adds);
  EXPECT_EQ(store().version(), 12u) << "the common list loaded";
  EXPECT_FALSE(logged("OEM AppList loaded"));
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] addAppListPatterns() error (-5): C:\\oem\\a.ptn"));
}

TEST_F(LoadExTest, TheCommonListInTheOemDirectoryLoadsTwice) {
  std::string again = container({{plainList(1, {item(1), item(2)})}}, 0x0000000C);
  machine().fs().writeFile("C:\\oem\\common.ptn", again);
  EXPECT_EQ(qzCfwAppListLoadPatternFileEx(common_.c_str(), "C:\\oem\\"), 0);
  EXPECT_EQ(ids().size(), 4u);
  EXPECT_EQ(store().duplicates(), 2u);
  EXPECT_TRUE(logged("[CallBackReturnItem] Item duplicated, not adding item. id=1"));
  EXPECT_TRUE(logged("[CallBackReturnItem] Item duplicated, not adding item. id=2"));
}

// Every heap, file and driver call of the loader failing in turn: a status, no block left, the
// bracket closed.
TEST_F(LoadExTest, FaultsAtEveryHeapFileAndDriverCall) {
  for (const char* op : {"HeapAlloc", "fopen", "fread", "DeviceIoControl"}) {
    for (unsigned n = 1;; ++n) {
      ASSERT_EQ(qzCfwAppListAllDelete(), 0);
      clearLog();
      unsigned startsBefore = store().loadStarts(), finishesBefore = store().loadFinishes();
      std::size_t before = liveBlocks();
      unsigned callsBefore = machine().faults().calls(op);
      machine().faults().failNth(op, n, os::ERROR_GEN_FAILURE);
      std::int32_t status = qzCfwAppListLoadPatternFileEx(common_.c_str(), "C:\\oem\\");
      unsigned calls = machine().faults().calls(op) - callsBefore;
      machine().faults().clearAll();
      EXPECT_EQ(liveBlocks(), before) << op << " " << n;
      // A load that started is finished; only a failure of the finish request itself leaves the
      // driver without it.
      if (store().loadStarts() != startsBefore) {
        EXPECT_TRUE(logged("[qzCfwAppListLoadFinish]")) << op << " " << n;
        if (!logged("qzCfwRequestChannel: error") && !logged("qzCfwRequestChannel: Failed")) {
          EXPECT_EQ(store().loadFinishes() - finishesBefore, 1u) << op << " " << n;
        }
      }
      EXPECT_TRUE(status == 0 || status == -2 || status == -5 || status == -12) << op << " " << n << ": " << status;
      if (n > calls) break;
    }
  }
}

}  // namespace
}  // namespace qztest
