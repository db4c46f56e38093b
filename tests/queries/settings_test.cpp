// Driver settings: payloads, the driver order and early returns of the two-driver pairs, the
// values the driver keeps, the dump walk and the GSS exception limit.
#include <cstring>

#include "query_test_support.h"
#include "support/shared_flows.h"

namespace qztest {
namespace {

constexpr const char* kParameters = "SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters";

TEST_F(QueryTest, ValuesTheDriverIsGivenComeBack) {
  ExpectSettingsComeBack();
  EXPECT_TRUE(logged("[qzCfwGetHookIpv6] hookIpv6-1, return-0"));
  EXPECT_TRUE(logged("qzCfwSetHookIpv6() hookIpv6-1, return-0"));

  const std::uint32_t pair[2] = {0x01020304, 9};
  ASSERT_EQ(qzCfwTeredoSetEnable(pair), 0);
  std::uint8_t state[8] = {};
  ASSERT_EQ(qzCfwTeredoGetEnable(state), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(state), 8), le32(0x01020304) + le32(9));
  EXPECT_EQ(qzCfwTeredoSetEnable(nullptr), -22);
  EXPECT_EQ(qzCfwGetGssEnable(nullptr), -22);
}

TEST_F(QueryTest, PayloadsAreLittleEndianAndSizedPerCode) {
  EXPECT_EQ(qzCfwEnableDump(0x1234), 0);
  EXPECT_EQ(qzCfwDisableDump(7), 0);
  EXPECT_EQ(qzCfwSetLocalProcId(0x1a0), 0);
  EXPECT_EQ(qzCfwSetQzbmProcId(0x2b0), 0);
  EXPECT_EQ(aclDebugbyPID(1234), 0);
  std::string record(584, 'p');
  EXPECT_EQ(qzCfwPushPreListenProcInfo(record.data()), 0);
  EXPECT_EQ(qzCfwPushPreListenProcInfo(nullptr), -22);
  auto& info = machine().qzwfpInfo();
  EXPECT_EQ(info.received(0x220014), le16(0x1234));
  EXPECT_EQ(info.received(0x220018), le16(7));
  EXPECT_EQ(info.received(0x220198), le32(0x1a0));
  EXPECT_EQ(info.received(0x2201A0), le32(0x2b0));
  EXPECT_EQ(info.received(0x220320), std::string("1234,") + std::string(27, '\0'));
  EXPECT_EQ(info.received(0x22033C), record);
}

TEST_F(QueryTest, ProcessIdExportsAreGatedByDisableFlag) {
  setDisableFlag(1);
  EXPECT_EQ(qzCfwSetLocalProcId(1), 0);
  EXPECT_EQ(qzCfwSetQzbmProcId(1), 0);
  EXPECT_TRUE(machine().qzwfp().frames().empty());
  setDisableFlag(2);
  EXPECT_EQ(qzCfwSetLocalProcId(1), 0);
  EXPECT_EQ(machine().qzwfp().frames().size(), 1u) << "only bit 0 gates";
}

TEST_F(QueryTest, TwoDriverPairsWithoutLwf) {
  EXPECT_EQ(qzCfwSetIdsCtrl(3), -38);
  std::uint32_t ids = 5;
  EXPECT_EQ(qzCfwGetIdsCtrl(&ids), -38);
  EXPECT_EQ(ids, 0u);
  EXPECT_EQ(qzCfwSetDbg(1), 0);
  EXPECT_TRUE(logged("[qzCfwSetDbg] qzCfwRequestChannel to LWF [-38]"));
  EXPECT_TRUE(logged("[qzCfwSetDbg] qzCfwRequestChannel to WFP [0]"));
  EXPECT_EQ(wfpCodes(), (std::vector<std::uint32_t>{0x220084}))
      << "the IDS pair must not reach the WFP driver after the LWF failed";
  EXPECT_EQ(qzCfwDumpStatus(1), -38);
  EXPECT_EQ(qzCfwSendConflictDeviceInfo(1), -38);
}

// With both drivers: each row is an export, the LWF status, the codes each driver sees and
// the result.
TEST_F(QueryTest, TwoDriverPairsKeepTheirOrderAndEarlyReturns) {
  std::int32_t lwfStatus = 0;
  useLwf([&](std::uint32_t code, const std::string&) {
    return Answer{lwfStatus, le32(code == 0x22008C ? 0x10 : 1)};
  });
  std::uint32_t out = 0;
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t lwfStatus;
    std::vector<std::uint32_t> lwf, wfp;
    std::int32_t result;
  } cases[] = {
      {"SetHookIpv6", [] { return qzCfwSetHookIpv6(1); }, 0, {0x220328}, {0x220328}, 0},
      {"SetHookIpv6 negative", [] { return qzCfwSetHookIpv6(1); }, -5, {0x220328}, {}, -5},
      {"SetHookIpv6 positive", [] { return qzCfwSetHookIpv6(1); }, 3, {0x220328}, {0x220328}, 0},
      {"GetHookIpv6", [&] { return qzCfwGetHookIpv6(&out); }, 0, {0x2200C8}, {0x220328}, 0},
      {"SetIdsCtrl", [] { return qzCfwSetIdsCtrl(2); }, 0, {0x220088}, {0x220088}, 0},
      {"SetIdsCtrl failed", [] { return qzCfwSetIdsCtrl(2); }, 3, {0x220088}, {}, 3},
      {"GetIdsCtrl failed", [&] { return qzCfwGetIdsCtrl(&out); }, -4, {0x22008C}, {}, -4},
      {"SetDbg", [] { return qzCfwSetDbg(1); }, -4, {0x220084}, {0x220084}, 0},
  };
  for (const Case& c : cases) {
    lwfStatus = c.lwfStatus;
    machine().qzwfp().clearJournal();
    std::size_t lwfBefore = lwfCodes().size();
    EXPECT_EQ(c.call(), c.result) << c.name;
    auto lwf = lwfCodes();
    EXPECT_EQ(std::vector<std::uint32_t>(lwf.begin() + static_cast<long>(lwfBefore), lwf.end()), c.lwf) << c.name;
    EXPECT_EQ(wfpCodes(), c.wfp) << c.name;
  }
  lwfStatus = 0;
  machine().qzwfp().clearJournal();
  ASSERT_EQ(qzCfwSetIdsCtrl(0x3), 0);
  ASSERT_EQ(qzCfwGetIdsCtrl(&out), 0);
  EXPECT_EQ(out, 0x13u) << "the answers of both drivers are combined";
  ASSERT_EQ(qzCfwGetHookIpv6(&out), 0);
  EXPECT_EQ(machine().qzwfpInfo().received(0x220328), le32(1)) << "the LWF answer is handed to the WFP driver";
}

TEST_F(QueryTest, StubsNeverTouchADriver) {
  EXPECT_EQ(qzCfwEnableDbg(), -38);
  EXPECT_EQ(qzCfwDisableDbg(), -38);
  EXPECT_EQ(qzCfwEnableHelper(), -22);
  EXPECT_EQ(qzCfwDisableHelper(), -22);
  EXPECT_EQ(qzCfwRespHelperEvent(), -22);
  EXPECT_TRUE(machine().qzwfp().frames().empty());
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"[qzCfwEnableHelper] not implemented",
                                                     "[qzCfwDisableHelper] not implemented",
                                                     "[qzCfwRespHelperEvent] not implemented"}));
}

TEST_F(QueryTest, GssExceptLimitComesFromTheDriver) {
  machine().registry().setDword(kParameters, "MaxGssException", 300);
  std::uint16_t limit = 9;
  ASSERT_EQ(qzCfwGetGssExceptLimit(&limit), 0);
  EXPECT_EQ(limit, 300);
  EXPECT_EQ(qzCfwGetGssExceptLimit(nullptr), -22);
  machine().qzwfp().script(0x220084, {-5, {}, {}, {}}, 1);
  limit = 9;
  EXPECT_EQ(qzCfwGetGssExceptLimit(&limit), -5);
  EXPECT_EQ(limit, 0);
}

TEST_F(QueryTest, SetGssExceptLimitWritesTheRegistryOnly) {
  std::uint16_t before = channel::g_GssExceptLimit;
  ASSERT_EQ(qzCfwSetGssExceptLimit(4096), 0);
  auto v = machine().registry().value(kParameters, "MaxGssException");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, os::REG_DWORD);
  EXPECT_EQ(v->bytes, le32(4096));
  EXPECT_EQ(channel::g_GssExceptLimit, before);
  EXPECT_TRUE(machine().qzwfp().frames().empty());

  EXPECT_EQ(qzCfwSetGssExceptLimit(4097), -22);
  EXPECT_EQ(machine().registry().value(kParameters, "MaxGssException")->bytes, le32(4096));
  machine().faults().failNth("RegCreateKeyExA", 1, 5);
  EXPECT_EQ(qzCfwSetGssExceptLimit(10), 5);
  machine().faults().failNth("RegSetValueExA", 1, 1021);
  EXPECT_EQ(qzCfwSetGssExceptLimit(10), 1021);
  EXPECT_EQ(machine().registry().value(kParameters, "MaxGssException")->bytes, le32(4096));
}

TEST_F(QueryTest, DumpKinds) {
  void* list = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(qzCfwGetDump(3, &list), 0);
  EXPECT_EQ(list, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(qzCfwGetDump(2, &list), -38);
  EXPECT_EQ(list, nullptr);
  char dump[QZ_CFW_DUMP_SIZE];
  list = dump;
  EXPECT_EQ(qzCfwGetDump(1, &list), -38);
  EXPECT_EQ(machine().journal().entries("CreateMutexA")[0].detail, "Global\\GetDump");
}

TEST_F(QueryTest, DumpWalkEndsWithTheRecordWhoseCursorIsZero) {
  std::vector<std::uint16_t> cursors;
  std::size_t next = 0;
  useLwf([&](std::uint32_t code, const std::string& payload) {
    if (code != 0x220020) return Answer{0, std::string(QZ_CFW_DUMP_SIZE, 'd')};
    EXPECT_TRUE(payload.empty());
    std::string r = le16(cursors[next]) + std::string(15, static_cast<char>('a' + next));
    ++next;
    return Answer{0, r};
  });
  for (const auto& run : std::vector<std::vector<std::uint16_t>>{{0}, {4, 9, 0}}) {
    cursors = run;
    next = 0;
    void* list = nullptr;
    std::size_t bytesBefore = machine().heap().liveBytes();
    ASSERT_EQ(qzCfwGetDump(2, &list), 0);
    EXPECT_EQ(machine().heap().liveBytes() - bytesBefore, run.size() * 17);
    auto* r = static_cast<const std::uint8_t*>(list);
    EXPECT_EQ(QzCommon::Endian::LoadLe16(r + 17 * (run.size() - 1)), 0);
    EXPECT_EQ(r[17 * run.size() - 1], 'a' + run.size() - 1);
    qzCfwFree(list);
  }
  char dump[QZ_CFW_DUMP_SIZE] = {};
  void* into = dump;
  EXPECT_EQ(qzCfwGetDump(1, &into), 0);
  EXPECT_EQ(dump[QZ_CFW_DUMP_SIZE - 1], 'd');
}

}  // namespace
}  // namespace qztest
