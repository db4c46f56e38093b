// The control surface: injected failures, the journal, session records, counters.
#include <chrono>

#include "engine_fixture.h"

namespace bfetest {
namespace {

using ControlTest = EngineTest;
using emu::bfe::JournalEntry;

const GUID& kLayer = FWPM_LAYER_STREAM_V4;

struct FaultCase {
  const char* name;
  unsigned nth, times;
  std::vector<bool> failing;  // of six calls in a row
};

const FaultCase kFaults[] = {
    {"the third call", 3, 1, {false, false, true, false, false, false}},
    {"the next call", 1, 1, {true, false, false, false, false, false}},
    {"two from the second", 2, 2, {false, true, true, false, false, false}},
    {"every call from the fourth", 4, 0, {false, false, false, true, true, true}},
};

TEST(ControlFaults, TheNthCallFailsWithTheStatusAndDoesNothing) {
  for (const FaultCase& tc : kFaults) {
    SCOPED_TRACE(tc.name);
    Engine engine;
    Client c(engine);
    HANDLE h = c.open();
    engine.failCall(Op::FilterAdd, tc.nth, ERROR_NOT_ENOUGH_MEMORY, tc.times);
    for (std::size_t i = 0; i < tc.failing.size(); ++i) {
      FWPM_FILTER0 f = filter(kLayer);
      std::size_t before = engine.filterCount();
      DWORD st = engine.FwpmFilterAdd0(h, &f, nullptr, nullptr);
      EXPECT_EQ(st, tc.failing[i] ? ERROR_NOT_ENOUGH_MEMORY : 0u) << "call " << i + 1;
      EXPECT_EQ(engine.filterCount(), before + (tc.failing[i] ? 0 : 1));
    }
  }
}

TEST_F(ControlTest, InjectedTimeOutsComeAtOnceAndClearFailuresEndsThem) {
  HANDLE h = c.open(0, 10000);
  engine.failCall(Op::TransactionBegin, 1, FWP_E_TIMEOUT, 0);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(engine.FwpmTransactionBegin0(h, 0), FWP_E_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(engine.counters().injected, 4u);
  engine.clearFailures();
  EXPECT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  EXPECT_EQ(engine.FwpmTransactionCommit0(h), 0u);
}

TEST_F(ControlTest, JournalCountersAndSessionRecords) {
  FWPM_SESSION0 session{};
  session.displayData.name = name(u"Journal Session");
  session.txnWaitTimeoutInMSec = 250;
  HANDLE h = nullptr;
  ASSERT_EQ(engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &h), 0u);
  HANDLE bare = nullptr;
  ASSERT_EQ(engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &bare), 0u);
  ASSERT_EQ(engine.FwpmEngineClose0(bare), 0u);
  FWPM_FILTER0 f = filter(kLayer);
  f.filterKey = key(5);
  UINT64 id = c.addFilter(h, f);
  FWPM_FILTER0 bad = filter(key(9));
  EXPECT_EQ(engine.FwpmFilterAdd0(h, &bad, nullptr, nullptr), FWP_E_LAYER_NOT_FOUND);
  ASSERT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
  ASSERT_EQ(engine.FwpmEngineClose0(h), 0u);

  std::vector<JournalEntry> j = engine.journal();
  ASSERT_EQ(j.size(), 7u);
  EXPECT_EQ(j[3].op, Op::FilterAdd);
  EXPECT_EQ(j[3].session, h);
  EXPECT_EQ(j[3].status, 0u);
  EXPECT_EQ(j[3].key, key(5));
  EXPECT_EQ(j[3].id, id);
  EXPECT_EQ(j[4].status, FWP_E_LAYER_NOT_FOUND);
  EXPECT_EQ(j[5].op, Op::FilterDeleteById);
  EXPECT_EQ(j[5].id, id);
  EXPECT_STREQ(emu::bfe::opName(j[6].op), "FwpmEngineClose0");

  auto records = engine.sessionRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].hadSessionRecord);
  EXPECT_EQ(records[0].name, u"Journal Session");
  EXPECT_EQ(records[0].txnWaitTimeoutInMSec, 250u);
  EXPECT_EQ(records[0].authnService, RPC_C_AUTHN_WINNT);
  EXPECT_FALSE(records[0].open);
  EXPECT_FALSE(records[1].hadSessionRecord);

  auto counters = engine.counters();
  EXPECT_EQ(counters.calls[static_cast<std::size_t>(Op::FilterAdd)], 2u);
  EXPECT_EQ(counters.failures[static_cast<std::size_t>(Op::FilterAdd)], 1u);
  EXPECT_EQ(counters.commits, 2u);

  engine.setJournalLimit(2);
  EXPECT_EQ(engine.journal().size(), 2u);
  engine.clearJournal();
  EXPECT_TRUE(engine.journal().empty());
  EXPECT_TRUE(engine.sessionRecords().empty());
}

}  // namespace
}  // namespace bfetest
