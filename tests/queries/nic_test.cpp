// Adapter tables: validation, their log lines and their routes to the drivers; the neighbour
// list and polling.
#include <cstring>

#include "events/event_mgr.h"
#include "query_test_support.h"

namespace qztest {
namespace {

using Table = std::vector<QZ_CFW_ADAPTER_INFO>;

QZ_CFW_ADAPTER_INFO ipv4(std::uint32_t index, std::uint32_t ip, std::uint32_t mask, std::uint32_t gateway) {
  QZ_CFW_ADAPTER_INFO a{};
  QzCommon::Endian::StoreLe32(&a.index, index);
  QzCommon::Endian::StoreLe32(&a.type, 6);
  QzCommon::Endian::StoreLe32(&a.family, 2);
  QzCommon::Endian::StoreLe32(a.address, ip);
  QzCommon::Endian::StoreLe32(&a.mask, mask);
  QzCommon::Endian::StoreLe32(a.gateway, gateway);
  return a;
}

QZ_CFW_ADAPTER_INFO withFamily(std::uint32_t index, std::uint32_t family) {
  QZ_CFW_ADAPTER_INFO a{};
  QzCommon::Endian::StoreLe32(&a.index, index);
  QzCommon::Endian::StoreLe32(&a.type, 71);
  QzCommon::Endian::StoreLe32(&a.family, family);
  for (int i = 0; i < 16; ++i) {
    a.address[i] = static_cast<std::uint8_t>(0xF0 + i);
    a.gateway[i] = static_cast<std::uint8_t>(i);
  }
  return a;
}

std::string bytesOf(const Table& t) {
  return std::string(reinterpret_cast<const char*>(t.data()), t.size() * sizeof(QZ_CFW_ADAPTER_INFO));
}

using TableExport = std::int32_t (*)(const void*, std::uint32_t);

TEST_F(QueryTest, MalformedTablesAreRejectedBeforeAnyExchange) {
  Table good = {ipv4(3, 0xC0A80101, 0xFFFFFF00, 0xC0A801FE), QZ_CFW_ADAPTER_INFO{}};
  Table lastNotZero = {ipv4(3, 1, 1, 1), ipv4(5, 1, 1, 1)};
  struct Case {
    const void* table;
    std::uint32_t size;
    const char* line;
  } cases[] = {
      {nullptr, 252, "[qzCfwInitialNicInfo] size not match"},
      {good.data(), 0, "[qzCfwInitialNicInfo] size not match"},
      {good.data(), 250, "[qzCfwInitialNicInfo] size not match"},
      {lastNotZero.data(), 252, "[qzCfwInitialNicInfo] index not match"},
  };
  const TableExport exports[] = {qzCfwInitialNicInfo, qzCfwNotifyIPChange, qzCfwNotifyNICChange, qzCfwNotifyPPPConnect};
  for (const Case& c : cases) {
    for (TableExport e : exports) {
      clearLog();
      EXPECT_EQ(e(c.table, c.size), -22) << c.line;
      std::vector<std::string> expected;
      if (e == qzCfwInitialNicInfo) expected.push_back(c.line);
      EXPECT_EQ(logMessages(), expected);
    }
  }
  EXPECT_TRUE(machine().qzwfp().frames().empty());
  EXPECT_EQ(machine().journal().count("CreateMutexA"), 0u);
}

TEST_F(QueryTest, InitialNicInfoSendsTheWholeTableAndReturnsTheLwfStatus) {
  Table t = {ipv4(3, 0xC0A80101, 0xFFFFFF00, 0xC0A801FE), QZ_CFW_ADAPTER_INFO{}};
  EXPECT_EQ(qzCfwInitialNicInfo(t.data(), 252), -38);
  EXPECT_EQ(machine().qzwfpInfo().received(0x22006C), bytesOf(t));
  EXPECT_TRUE(logged("[qzCfwInitialNicInfo] qzwfp.sys returns 0"));
  EXPECT_TRUE(logged("[qzCfwInitialNicInfo] qzlwf.sys returns -38"));
  EXPECT_TRUE(logged("[qzCfwInitialNicInfo] finished"));

  machine().qzwfp().script(0x22006C, {-5, {}, {}, {}}, 1);
  useLwf(std::map<std::uint32_t, Answer>{});
  EXPECT_EQ(qzCfwInitialNicInfo(t.data(), 252), 0) << "the WFP status is only logged";
  EXPECT_EQ(lwfCodes(), std::vector<std::uint32_t>{0x22006C});
}

TEST_F(QueryTest, InitialNicInfoLogsEachAdapterByFamily) {
  Table t = {ipv4(3, 0xC0A80101, 0xFFFFFF00, 0xC0A801FE), withFamily(7, 23), withFamily(9, 6), QZ_CFW_ADAPTER_INFO{}};
  qzCfwInitialNicInfo(t.data(), static_cast<std::uint32_t>(t.size() * 126));
  std::vector<std::string> expected = {
      "[qzCfwInitialNicInfo] index = 3",
      "[qzCfwInitialNicInfo] index=3, family=2, type=6, IP=[192.168.1.1]. Mask=[255.255.255.0], gateway=[192.168.1.254]",
      "[qzCfwInitialNicInfo] index = 7",
      "[qzCfwInitialNicInfo] index=7, family=23, type=71, IP=[f0f1:f2f3:f4f5:f6f7:f8f9:fafb:fcfd:feff], "
      "gateway=[0001:0203:0405:0607:0809:0a0b:0c0d:0e0f]",
      "[qzCfwInitialNicInfo] index = 9",
      "[qzCfwInitialNicInfo] start, send to both qzwfp.sys and qzlwf.sys",
  };
  auto messages = logMessages();
  ASSERT_GE(messages.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + static_cast<long>(expected.size())), expected);
}

TEST_F(QueryTest, TerminatorOnlyTableIsSentWithoutAdapterLines) {
  QZ_CFW_ADAPTER_INFO end{};
  EXPECT_EQ(qzCfwInitialNicInfo(&end, 126), -38);
  EXPECT_FALSE(logged("index ="));
  EXPECT_EQ(machine().qzwfpInfo().received(0x22006C)->size(), 126u);
}

TEST_F(QueryTest, NotifyIpChangeIgnoresTheLwfAndReturnsTheWfpStatus) {
  QZ_CFW_ADAPTER_INFO end{};
  EXPECT_EQ(qzCfwNotifyIPChange(&end, 126), 0);
  EXPECT_EQ(machine().qzwfpInfo().received(0x2200B8)->size(), 126u);
  machine().qzwfp().script(0x2200B8, {-7, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwNotifyIPChange(&end, 126), -7);
}

TEST_F(QueryTest, NicAndPppNotificationsHoldTheirMutexAndGoToTheLwf) {
  QZ_CFW_ADAPTER_INFO end{};
  EXPECT_EQ(qzCfwNotifyNICChange(&end, 126), -38);
  EXPECT_EQ(qzCfwNotifyPPPConnect(&end, 126), -38);
  auto mutexes = machine().journal().entries("CreateMutexA");
  ASSERT_EQ(mutexes.size(), 2u);
  EXPECT_EQ(mutexes[0].detail, "Global\\NotifyNICandPPP");
  useLwf(std::map<std::uint32_t, Answer>{});
  EXPECT_EQ(qzCfwNotifyNICChange(&end, 126), 0);
  EXPECT_EQ(qzCfwNotifyPPPConnect(&end, 126), 0);
  EXPECT_EQ(lwfCodes(), (std::vector<std::uint32_t>{0x220070, 0x220074}));
  machine().faults().failNth("CreateMutexA", 1, 1450);
  EXPECT_EQ(qzCfwNotifyNICChange(&end, 126), 1450);
}

void neighbourCallback(void*, void*) {}

TEST_F(QueryTest, StartNeighborListRegistersTheNeighbourTypeThenStartsTheListing) {
  EXPECT_EQ(qzCfwStartNeighborList(neighbourCallback), -38);
  EXPECT_EQ(events::g_EventEntries[15].callback, &neighbourCallback);
  EXPECT_EQ(events::g_EventEntries[15].context, nullptr);
  EXPECT_EQ(events::g_RegisteredEventMask.load(), QZ_CFW_EVT_NEIGHBOR);
  EXPECT_TRUE(logged("[qzCfwSetEvent] qzCfwSetEvent()"));
  EXPECT_EQ(machine().journal().entries("CreateMutexA")[0].detail, "Global\\StartNeighborListing");
  qzCfwSetEvent(QZ_CFW_EVT_NEIGHBOR, nullptr, nullptr);
  EXPECT_FALSE(events::WaiterStarted());
  EXPECT_EQ(qzCfwStartNeighborListEx(), -38);
}

TEST_F(QueryTest, NeighbourListWithoutLwfWritesNothing) {
  void* list = reinterpret_cast<void*>(0x1);
  std::uint32_t count = 77;
  EXPECT_EQ(qzCfwGetNeighborList(&list, &count), -38);
  EXPECT_EQ(list, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(qzCfwGetNeighborListEx(0, nullptr, &count), -22);
}

TEST_F(QueryTest, NeighbourListAsksForTheCountThenTheEntries) {
  std::uint32_t entries = 0;
  std::string listPayload;
  std::int32_t listStatus = 0;
  useLwf([&](std::uint32_t code, const std::string& payload) {
    if (code == 0x220094) return Answer{0, le32(entries)};
    listPayload = payload;
    return Answer{listStatus, std::string(entries * 56, 'n')};
  });
  void* list = nullptr;
  std::uint32_t count = 99;
  ASSERT_EQ(qzCfwGetNeighborListEx(0x55, &list, &count), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_NE(list, nullptr) << "an empty list is still a block";
  qzCfwFree(list);

  entries = 3;
  ASSERT_EQ(qzCfwGetNeighborListEx(0x55, &list, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(listPayload, le32(3) + le32(0x55));
  EXPECT_EQ(static_cast<const char*>(list)[3 * 56 - 1], 'n');
  qzCfwFree(list);

  listStatus = -9;
  std::size_t before = liveBlocks();
  list = reinterpret_cast<void*>(0x1);
  count = 99;
  EXPECT_EQ(qzCfwGetNeighborList(&list, &count), -9);
  EXPECT_EQ(list, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(liveBlocks(), before);
  EXPECT_EQ(listPayload, le32(3) + le32(0));
}

TEST_F(QueryTest, NeighbourCountFromTheDriverIsBounded) {
  std::uint32_t entries = 0;
  bool listAsked = false;
  useLwf([&](std::uint32_t code, const std::string&) {
    if (code == 0x220094) return Answer{0, le32(entries)};
    listAsked = true;
    return Answer{0, std::string(std::size_t{entries} * 56, 'n')};
  });
  void* list = nullptr;
  std::uint32_t count = 99;
  entries = QZ_CFW_NEIGHBOR_ENTRIES_MAX;
  ASSERT_EQ(qzCfwGetNeighborListEx(0, &list, &count), 0) << "the ceiling itself is a list";
  EXPECT_EQ(count, QZ_CFW_NEIGHBOR_ENTRIES_MAX);
  qzCfwFree(list);

  std::size_t before = liveBlocks();
  for (std::uint32_t n : {QZ_CFW_NEIGHBOR_ENTRIES_MAX + 1, 0xFFFFFFFFu}) {
    entries = n;
    listAsked = false;
    list = reinterpret_cast<void*>(0x1);
    count = 99;
    EXPECT_EQ(qzCfwGetNeighborListEx(0, &list, &count), -105) << n;
    EXPECT_FALSE(listAsked);
    EXPECT_EQ(list, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(count, 99u);
  }
  EXPECT_EQ(liveBlocks(), before);
}

TEST_F(QueryTest, NeighbourSwitchAndPolling) {
  std::uint32_t enabled = 5;
  EXPECT_EQ(qzCfwNBListIsEnable(&enabled), -38);
  EXPECT_EQ(enabled, 0u) << "the output is cleared before the exchange";
  EXPECT_EQ(qzCfwStartNeighborListFunction(1), -38);

  std::string polled;
  useLwf([&](std::uint32_t code, const std::string& payload) {
    if (code == 0x2200CC) polled = payload;
    return Answer{0, le32(code == 0x2200CC ? 0xABCD : 1)};
  });
  const char a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {7, 8, 9, 10, 11, 12};
  char c[20];
  for (int i = 0; i < 20; ++i) c[i] = static_cast<char>(20 + i);
  std::uint32_t result = 0;
  ASSERT_EQ(qzCfwPolling(a, b, c, &result), 0);
  EXPECT_EQ(result, 0xABCDu);
  EXPECT_EQ(polled, std::string(a, 6) + std::string(b, 6) + std::string(c, 20));
  EXPECT_EQ(qzCfwPolling(a, b, nullptr, &result), -22);
  EXPECT_EQ(qzCfwNBListIsEnable(&enabled), 0);
  EXPECT_EQ(enabled, 1u);
}

}  // namespace
}  // namespace qztest
