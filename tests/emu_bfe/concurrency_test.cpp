// The engine-wide write lock between sessions: real waits, time-outs at the session's wait
// time, hand-over at commit; and many writers at once.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine_fixture.h"

namespace bfetest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using ConcurrencyTest = EngineTest;

long msSince(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
}

TEST_F(ConcurrencyTest, AWaiterTimesOutAtItsWaitTime) {
  Engine::WriteLockHolder holder(engine);
  ASSERT_TRUE(holder.held());
  HANDLE waiter = c.open(0, 120);
  auto t0 = Clock::now();
  EXPECT_EQ(engine.FwpmTransactionBegin0(waiter, 0), FWP_E_TIMEOUT);
  long waited = msSince(t0);
  EXPECT_GE(waited, 120);
  EXPECT_LT(waited, 2000);
  // A write outside a transaction waits for its implicit one the same way.
  FWPM_FILTER0 f = filter(FWPM_LAYER_STREAM_V4);
  t0 = Clock::now();
  EXPECT_EQ(engine.FwpmFilterAdd0(waiter, &f, nullptr, nullptr), FWP_E_TIMEOUT);
  EXPECT_GE(msSince(t0), 120);
  EXPECT_EQ(engine.filterCount(), 0u);
  EXPECT_EQ(engine.counters().lockTimeouts, 2u);
  // Reads do not wait.
  t0 = Clock::now();
  FWPM_SUBLAYER0* s = nullptr;
  EXPECT_EQ(engine.FwpmSubLayerGetByKey0(waiter, &FWPM_SUBLAYER_UNIVERSAL, &s), 0u);
  engine.FwpmFreeMemory0(reinterpret_cast<void**>(&s));
  EXPECT_LT(msSince(t0), 100);
}

TEST_F(ConcurrencyTest, TheWaiterGetsTheLockWhenTheHolderCommits) {
  HANDLE holder = c.open();
  HANDLE waiter = c.open(0, 5000);
  ASSERT_EQ(engine.FwpmTransactionBegin0(holder, 0), 0u);
  UINT64 id = c.addFilter(holder, filter(FWPM_LAYER_STREAM_V4));
  std::thread commit([&] {
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(engine.FwpmTransactionCommit0(holder), 0u);
  });
  auto t0 = Clock::now();
  EXPECT_EQ(engine.FwpmTransactionBegin0(waiter, 0), 0u);
  long waited = msSince(t0);
  commit.join();
  EXPECT_GE(waited, 50);
  EXPECT_LT(waited, 4000);
  EXPECT_EQ(engine.writeLockOwner(), waiter);
  EXPECT_TRUE(engine.filter(id)->committed);
  EXPECT_EQ(engine.FwpmTransactionCommit0(waiter), 0u);
}

TEST_F(ConcurrencyTest, AZeroWaitTimeMeansTheEnginesDefaultNotNoWait) {
  auto holder = std::make_unique<Engine::WriteLockHolder>(engine);
  HANDLE waiter = c.open(0, 0);
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(150));
    holder->release();
  });
  auto t0 = Clock::now();
  EXPECT_EQ(engine.FwpmTransactionBegin0(waiter, 0), 0u);
  EXPECT_GE(msSince(t0), 140);
  release.join();
  EXPECT_EQ(engine.FwpmTransactionAbort0(waiter), 0u);
}

TEST_F(ConcurrencyTest, ARestartEndsAWaitingSession) {
  Engine::WriteLockHolder holder(engine);
  HANDLE waiter = c.open(0, 10000);
  std::thread restart([&] {
    std::this_thread::sleep_for(milliseconds(50));
    engine.restart();
  });
  auto t0 = Clock::now();
  EXPECT_EQ(engine.FwpmTransactionBegin0(waiter, 0), ERROR_INVALID_HANDLE);
  EXPECT_LT(msSince(t0), 5000);
  restart.join();
}

// Closing a session ends its calls that wait for the write lock at once, whether the close
// comes before or during the wait: a begin and a write in an implicit transaction alike.
TEST_F(ConcurrencyTest, ClosingASessionEndsItsWaitForTheLock) {
  Engine::WriteLockHolder holder(engine);
  for (bool implicit : {false, true}) {
    SCOPED_TRACE(implicit ? "implicit transaction" : "begin");
    HANDLE waiter = c.open(0, 20000);
    std::thread close([&] {
      std::this_thread::sleep_for(milliseconds(30));
      EXPECT_EQ(engine.FwpmEngineClose0(waiter), 0u);
    });
    FWPM_FILTER0 f = filter(FWPM_LAYER_STREAM_V4);
    auto t0 = Clock::now();
    EXPECT_EQ(implicit ? engine.FwpmFilterAdd0(waiter, &f, nullptr, nullptr) : engine.FwpmTransactionBegin0(waiter, 0),
              ERROR_INVALID_HANDLE);
    EXPECT_LT(msSince(t0), 10000);
    close.join();
  }
  EXPECT_EQ(engine.counters().lockTimeouts, 0u);
  EXPECT_EQ(engine.filterCount(), 0u);
  EXPECT_TRUE(holder.held());
}

TEST_F(ConcurrencyTest, ManyWritersAtOnce) {
  constexpr int kThreads = 8, kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Client own(engine);
      HANDLE h = own.open(0, INFINITE);
      for (int i = 0; i < kEach; ++i) {
        FWPM_FILTER0 f = filter(t % 2 ? FWPM_LAYER_STREAM_V4 : FWPM_LAYER_STREAM_V6);
        if (i % 10 == 0) {
          if (engine.FwpmTransactionBegin0(h, 0) != 0) ++failures;
          UINT64 id = 0;
          if (engine.FwpmFilterAdd0(h, &f, nullptr, &id) != 0) ++failures;
          if (engine.FwpmFilterDeleteById0(h, id) != 0) ++failures;
          if (engine.FwpmTransactionCommit0(h) != 0) ++failures;
        }
        if (engine.FwpmFilterAdd0(h, &f, nullptr, nullptr) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(engine.filterCount(), std::size_t{kThreads * kEach});
  EXPECT_EQ(engine.filters(&FWPM_LAYER_STREAM_V4).size(), std::size_t{kThreads / 2 * kEach});
}

// Once unregisterCalloutDriver returns, the driver may go: a notification another thread is
// delivering to it has ended by then.
TEST_F(ConcurrencyTest, UnregisteringWaitsForADeliveryUnderWay) {
  const GUID co = key(1);
  HANDLE h = c.open();
  FWPM_CALLOUT0 callout0 = callout(co, FWPM_LAYER_STREAM_V4);
  ASSERT_EQ(engine.FwpmCalloutAdd0(h, &callout0, nullptr, nullptr), 0u);
  std::atomic<bool> entered{false}, left{false};
  ASSERT_EQ(engine.registerCalloutDriver(co, [&](emu::bfe::NotifyType, UINT64, const FWPM_FILTER0&) {
    entered = true;
    std::this_thread::sleep_for(milliseconds(50));
    left = true;
  }), 0u);
  std::thread adder([&] { c.addFilter(h, calloutFilter(FWPM_LAYER_STREAM_V4, co)); });
  while (!entered) std::this_thread::yield();
  EXPECT_EQ(engine.unregisterCalloutDriver(co), 0u);
  EXPECT_TRUE(left);
  adder.join();
}

}  // namespace
}  // namespace bfetest
