// Record walks, the location and version queries, and the file version of a driver.
#include <cstring>
#include <functional>

#include "channel/queries.h"
#include "channel/record_walk.h"
#include "query_test_support.h"

namespace qztest {
namespace {

std::string record(std::size_t size, char fill) {
  std::string r(size, fill);
  r[0] = r[1] = '\0';
  return r;
}

TEST_F(QueryTest, IpWalkFollowsTheCursorsAndKeepsTheDriverBytes) {
  machine().qzwfpInfo().seedIpInfo({record(213, 'a'), record(213, 'b'), record(213, 'c')});
  void* list = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(qzCfwGetIpInfo(&list), 0);
  ASSERT_NE(list, nullptr);
  auto* bytes = static_cast<const std::uint8_t*>(list);
  const std::uint16_t cursors[] = {1, 2, 0};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(QzCommon::Endian::LoadLe16(bytes + 213 * i), cursors[i]);
    EXPECT_EQ(bytes[213 * i + 212], 'a' + i);
  }
  EXPECT_EQ(wfpPayloads(0x220034), (std::vector<std::string>{le16(0), le16(1), le16(2)}));
  EXPECT_TRUE(logged("[qzCfwGetIpInfo] to WFP"));
  EXPECT_TRUE(logged("[qzCfwGetIpInfo] return 0"));
  EXPECT_EQ(machine().journal().count("CreateMutexA"), 1u);
  EXPECT_EQ(machine().journal().entries("CreateMutexA")[0].detail, "Global\\GetIP");
  EXPECT_TRUE(qzCfwFree(list));
}

TEST_F(QueryTest, FirstRecordWithCursorZeroIsAOneRecordList) {
  std::size_t before = liveBlocks();
  void* list = nullptr;
  ASSERT_EQ(qzCfwGetIpInfo(&list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(liveBlocks(), before + 1);
  EXPECT_EQ(machine().heap().liveBytes() >= 213, true);
  EXPECT_EQ(machine().qzwfp().frames(0x220034).size(), 1u);
  qzCfwFree(list);
}

TEST_F(QueryTest, AWalkWhoseCursorNeverReturnsToZeroStopsAfter65536Records) {
  std::string looping = record(213, 'x');
  looping[0] = 7;  // every reply names record 7 as the next
  machine().qzwfp().script(0x220034, {0, looping, {}, {}});
  useLwf([](std::uint32_t, const std::string&) { return Answer{0, std::string("\x01\x00", 2) + std::string(74, 'n')}; });
  std::size_t before = liveBlocks();
  struct Walk {
    const char* name;
    std::int32_t (*run)(void**);
    std::function<std::size_t()> requests;
  };
  for (const Walk& w : {Walk{"ip", qzCfwGetIpInfo, [this] { return wfpPayloads(0x220034).size(); }},
                        Walk{"nic", qzCfwGetNicInfo, [this] { return lwfCodes().size(); }}}) {
    void* list = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(w.run(&list), QZ_CFW_E_IO) << w.name;
    EXPECT_EQ(list, nullptr) << w.name;
    EXPECT_EQ(w.requests(), 0x10000u) << w.name;
    EXPECT_EQ(liveBlocks(), before) << w.name;
  }
  EXPECT_TRUE(logged("[qzCfwGetIpInfo] return -5"));
  EXPECT_EQ(machine().kernel().findNamed("Global\\GetIP"), nullptr) << "the walk kept its mutex";
}

TEST(SessionGrowth, CapacityRunsGeometricallyThenBy50) {
  std::vector<std::size_t> capacities = {1};
  std::size_t capacity = 10;
  for (std::size_t n = 1; n <= 230; ++n) {
    if (std::size_t grown = channel::CapacityAfter(n, capacity)) {
      capacity = grown;
      capacities.push_back(grown);
    }
  }
  EXPECT_EQ(capacities, (std::vector<std::size_t>{1, 10, 20, 40, 80, 130, 180, 230, 280}));
}

TEST_F(QueryTest, SessionWalkOfElevenRecordsLeavesTwentySlots) {
  std::vector<std::string> sessions;
  for (int i = 0; i < 11; ++i) sessions.push_back(record(37487, static_cast<char>('A' + i)));
  machine().qzwfpInfo().seedSessions(sessions);
  std::size_t bytesBefore = machine().heap().liveBytes();
  void* list = nullptr;
  ASSERT_EQ(qzCfwGetSessionInfo(&list), 0);
  EXPECT_EQ(machine().heap().liveBytes() - bytesBefore, 20u * 37487);
  auto* bytes = static_cast<const std::uint8_t*>(list);
  EXPECT_EQ(bytes[37487 * 10 + 100], 'K');
  EXPECT_EQ(QzCommon::Endian::LoadLe16(bytes + 37487 * 10), 0);
  for (std::size_t at = 37487 * 11; at < 37487 * 20; ++at) ASSERT_EQ(bytes[at], 0) << at;
  EXPECT_EQ(wfpPayloads(0x220040)[3], le32(3)) << "the cursor goes out zero-extended to 32 bits";
  EXPECT_TRUE(logged("[qzCfwGetSessionInfo] to LWF"));
  EXPECT_TRUE(logged("[qzCfwGetSessionInfo] return"));
  qzCfwFree(list);
}

TEST_F(QueryTest, SessionWalkIsGatedByDisableFlag) {
  setDisableFlag(1);
  void* list = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(qzCfwGetSessionInfo(&list), 0);
  EXPECT_EQ(list, reinterpret_cast<void*>(0x1));
  EXPECT_TRUE(machine().qzwfp().frames().empty());
  EXPECT_TRUE(logMessages().empty());
}

TEST_F(QueryTest, FailureInTheMiddleOfAWalkDiscardsTheRecords) {
  int served = 0;
  machine().qzwfp().on(0x220034, [&](const emu::drivers::Qzwfp::Request&) {
    if (++served < 3) return emu::drivers::Qzwfp::Reply{0, le16(static_cast<std::uint16_t>(served)) + std::string(211, 'x'), {}, {}};
    return emu::drivers::Qzwfp::Reply{static_cast<std::int32_t>(0xC0000C99), {}, {}, {}};
  });
  std::size_t before = liveBlocks();
  void* list = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(qzCfwGetIpInfo(&list), static_cast<std::int32_t>(0xC0000C99));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(liveBlocks(), before);
  EXPECT_TRUE(logged("[qzCfwGetIpInfo] return -1073738599"));
}

TEST_F(QueryTest, AllocationFailuresReturnASystemErrorAndLeaveNothing) {
  machine().qzwfpInfo().seedIpInfo({record(213, 'a'), record(213, 'b')});
  std::size_t before = liveBlocks();
  for (const char* op : {"HeapAlloc", "HeapReAlloc"}) {
    machine().faults().failNth(op, 1, 0);
    void* list = reinterpret_cast<void*>(0x1);
    std::int32_t status = qzCfwGetIpInfo(&list);
    EXPECT_GT(status, 0) << op << ": a failure must not look like success";
    EXPECT_EQ(list, nullptr) << op;
    EXPECT_EQ(liveBlocks(), before) << op;
    machine().faults().clearAll();
  }
}

TEST_F(QueryTest, LwfQueriesReturnNotAvailableAndANullPointer) {
  struct Case {
    const char* name;
    std::int32_t (*call)(void**);
  } cases[] = {
      {"nic", qzCfwGetNicInfo},
      {"statistics", [](void** l) { return qzCfwGetStatistics(nullptr, l); }},
      {"location", qzCfwGetLastNetworkLocationInfo},
  };
  std::size_t before = liveBlocks();
  for (const Case& c : cases) {
    void* list = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(c.call(&list), -38) << c.name;
    EXPECT_EQ(list, nullptr) << c.name;
    EXPECT_EQ(liveBlocks(), before) << c.name;
  }
  EXPECT_TRUE(logged("[qzCfwGetNicInfo] return -38"));
  EXPECT_TRUE(logged("[qzCfwGetStatistics] return -38"));
  EXPECT_TRUE(logged("[qzCfwGetLastNetworkLocationInfo] return -38"));
  EXPECT_EQ(qzCfwGetIpInfo(nullptr), -22);
}

TEST_F(QueryTest, StatisticsWalkSendsTheCursorIn62Bytes) {
  std::vector<std::string> payloads;
  useLwf([&](std::uint32_t code, const std::string& payload) {
    payloads.push_back(payload);
    std::string r(62, 's');
    QzCommon::Endian::StoreLe16(r.data(), code == 0x22002C && payloads.size() < 2 ? 7 : 0);
    return Answer{0, r};
  });
  void* list = nullptr;
  ASSERT_EQ(qzCfwGetStatistics(nullptr, &list), 0);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1], le16(7) + std::string(60, '\0'));
  qzCfwFree(list);
}

TEST_F(QueryTest, StatisticsSwitchesAndStubs) {
  EXPECT_EQ(qzCfwEnableStatistics(), -38);
  EXPECT_EQ(qzCfwDisableStatistics(), -38);
  EXPECT_EQ(qzCfwClearStatistics(), -38);
  EXPECT_EQ(qzCfwClearSession(42), 0);
  EXPECT_EQ(qzCfwGetLog(), -38);
  EXPECT_TRUE(machine().qzwfp().frames().empty());
  for (const char* line : {"[qzCfwEnableStatistics] to LWF", "[qzCfwEnableStatistics] return -38",
                           "[qzCfwDisableStatistics] return -38", "[qzCfwClearStatistics] to LWF",
                           "[qzCfwClearStatistics] return -38", "[qzCfwClearSession] to WFP, sessid=42",
                           "[qzCfwGetLog] return -38"})
    EXPECT_TRUE(logged(line)) << line;
}

TEST_F(QueryTest, ClearStatisticsSendsSixtyTwoZeroBytes) {
  std::string sent;
  useLwf([&](std::uint32_t code, const std::string& payload) {
    if (code == 0x220030) sent = payload;
    return Answer{0, {}};
  });
  EXPECT_EQ(qzCfwClearStatistics(), 0);
  EXPECT_EQ(sent, std::string(62, '\0'));
}

QZ_CFW_VERSION_INFO version(std::uint8_t major, std::uint8_t minor, std::uint16_t build, std::uint32_t hook = 0,
                            std::uint32_t arch = 0) {
  QZ_CFW_VERSION_INFO v{};
  std::string r = emu::drivers::makeVersionRecord(major, minor, build, hook, arch);
  std::memcpy(&v, r.data(), sizeof v);
  return v;
}

TEST(SelectOlderVersion, TakesTheOlderTripleAndKeepsTheRestOfTheLwfRecord) {
  struct Case {
    QZ_CFW_VERSION_INFO lwf, wfp;
    unsigned major, minor, build;
  } cases[] = {
      {version(3, 2, 100, 1, 9), version(2, 9, 900, 5, 5), 2, 9, 900},  // older major
      {version(3, 2, 100, 1, 9), version(3, 1, 900, 5, 5), 3, 1, 900},  // older minor
      {version(3, 2, 100, 1, 9), version(3, 2, 99, 5, 5), 3, 2, 99},    // older build
      {version(3, 2, 100, 1, 9), version(3, 2, 101, 5, 5), 3, 2, 100},  // newer
      {version(3, 2, 100, 1, 9), version(4, 0, 0, 5, 5), 3, 2, 100},    // newer major, lower minor
      {version(3, 2, 100, 1, 9), version(3, 2, 100, 5, 5), 3, 2, 100},  // tie
  };
  for (const Case& c : cases) {
    QZ_CFW_VERSION_INFO out{};
    channel::selectOlderVersion(&out, &c.lwf, &c.wfp);
    EXPECT_EQ(out.major, c.major);
    EXPECT_EQ(out.minor, c.minor);
    EXPECT_EQ(QzCommon::Endian::LoadLe16(&out.build), c.build);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&out) + 4, reinterpret_cast<const char*>(&c.lwf) + 4, 16), 0);
  }
  QZ_CFW_VERSION_INFO tie = version(3, 2, 100, 1, 9), out{};
  channel::selectOlderVersion(&out, &tie, &tie);
  EXPECT_EQ(std::memcmp(&out, &tie, sizeof out), 0);
  channel::selectOlderVersion(nullptr, &tie, &tie);  // nothing to do, no crash
}

TEST_F(QueryTest, VersionComesFromTheWfpDriverWithoutLwf) {
  machine().qzwfpInfo().setVersion(emu::drivers::makeVersionRecord(3, 4, 512, 2, 9));
  void* out = nullptr;
  ASSERT_EQ(qzCfwGetVersion(&out), 0);
  auto* v = static_cast<QZ_CFW_VERSION_INFO*>(out);
  EXPECT_EQ(v->major, 3);
  EXPECT_EQ(v->minor, 4);
  EXPECT_EQ(QzCommon::Endian::LoadLe16(&v->build), 512);
  EXPECT_TRUE(logged("[qzCfwGetVersion] no LWF, get WFP version."));
  EXPECT_TRUE(logged("[qzCfwGetVersion] return 0"));
  qzCfwFree(out);

  machine().qzwfp().script(0x22003C, {-5, {}, {}, {}}, 1);
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(qzCfwGetVersion(&out), -5);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(logged("[callGetVersionToDriver] qzCfwRequestChannel failed driver(1) Return(-5)"));
}

TEST_F(QueryTest, VersionCombinesBothDriversWithTheLwfStatus) {
  struct Case {
    std::int32_t lwfStatus, wfpStatus;
    std::int32_t result;
    bool list;
    unsigned major;
    const char* line;
  } cases[] = {
      {0, 0, 0, true, 2, "[selectOlderVersion] WFP is older than LWF. Overwite."},
      {0, -7, 0, true, 3, "Failed to get WFP version. Use LWF version wfpRet(-7)"},
      {-9, 0, -9, false, 0, "Failed to get version from LWF (-9)"},
  };
  machine().qzwfpInfo().setVersion(emu::drivers::makeVersionRecord(2, 0, 1));
  std::int32_t lwfStatus = 0;
  useLwf([&](std::uint32_t, const std::string&) { return Answer{lwfStatus, emu::drivers::makeVersionRecord(3, 0, 1)}; });
  for (const Case& c : cases) {
    lwfStatus = c.lwfStatus;
    machine().qzwfp().clearScripts();
    if (c.wfpStatus != 0) machine().qzwfp().script(0x22003C, {c.wfpStatus, {}, {}, {}});
    clearLog();
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(qzCfwGetVersion(&out), c.result) << c.line;
    EXPECT_TRUE(logged(c.line)) << c.line;
    if (!c.list) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(static_cast<QZ_CFW_VERSION_INFO*>(out)->major, c.major) << c.line;
    qzCfwFree(out);
  }
}

std::string versionFile(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
  os::VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = 0xFEEF04BD;
  fixed.dwFileVersionMS = (std::uint32_t{a} << 16) | b;
  fixed.dwFileVersionLS = (std::uint32_t{c} << 16) | d;
  std::string bytes = "MZ driver image ";
  bytes.append(reinterpret_cast<const char*>(&fixed), sizeof fixed);
  return bytes + "tail";
}

constexpr const char* kDriverPath = "C:\\Windows\\System32\\drivers\\qzwfp.sys";

TEST_F(QueryTest, DriverVersionReadsTheFixedFileInfo) {
  machine().fs().writeFile(kDriverPath, versionFile(5, 6, 7, 8));
  std::uint32_t major = 0, minor = 0, build = 0;
  ASSERT_EQ(qzCfwGetDriverVersion(&major, &minor, &build, kDriverPath), 0);
  EXPECT_EQ(major, 5u);
  EXPECT_EQ(minor, 6u);
  EXPECT_EQ(build, 8u);
  EXPECT_EQ(qzCfwGetDriverVersion(nullptr, &minor, &build, kDriverPath), -22);
  EXPECT_EQ(qzCfwGetDriverVersion(&major, &minor, &build, nullptr), -22);
}

TEST_F(QueryTest, DriverVersionFailuresMapToStatuses) {
  machine().fs().writeFile("C:\\plain.sys", "MZ no resources here");
  std::uint32_t v[3];
  EXPECT_EQ(qzCfwGetDriverVersion(&v[0], &v[1], &v[2], "C:\\plain.sys"), -61);
  EXPECT_EQ(qzCfwGetDriverVersion(&v[0], &v[1], &v[2], "C:\\missing.sys"), -2);

  machine().fs().writeFile(kDriverPath, versionFile(1, 2, 3, 4));
  struct Case {
    const char* op;
    os::DWORD error;
    std::int32_t result;
  } cases[] = {
      {"GetFileVersionInfoSizeA", 0, -61},    {"GetFileVersionInfoSizeA", 1812, -61},
      {"GetFileVersionInfoSizeA", 2, -2},     {"GetFileVersionInfoSizeA", 11, -61},
      {"GetFileVersionInfoSizeA", 122, -627}, {"GetFileVersionInfoSizeA", 5, -627},
      {"GetFileVersionInfoA", 122, -105},     {"GetFileVersionInfoA", 2, -2},
      {"GetFileVersionInfoA", 87, -627},      {"VerQueryValueA", 1813, -61},
      {"VerQueryValueA", 1814, -61},          {"VerQueryValueA", 87, -627},
  };
  std::size_t before = liveBlocks();
  for (const Case& c : cases) {
    machine().faults().failNth(c.op, 1, c.error);
    EXPECT_EQ(qzCfwGetDriverVersion(&v[0], &v[1], &v[2], kDriverPath), c.result) << c.op << " " << c.error;
    machine().faults().clearAll();
  }
  EXPECT_EQ(liveBlocks(), before);
  machine().faults().failNth("HeapAlloc", 1, 0);
  EXPECT_EQ(qzCfwGetDriverVersion(&v[0], &v[1], &v[2], kDriverPath), -12);
}

}  // namespace
}  // namespace qztest
