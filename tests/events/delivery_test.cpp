// Records reach the callback exactly once while it stays registered; records fetched for a
// replaced callback are dropped; the system-error text is logged cut; a stress run of
// registration churn racing with raises.
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>

#include "event_test_support.h"
#include "support/shared_flows.h"

namespace qztest {
namespace {

using namespace std::chrono_literals;

std::map<std::uint32_t, int> countBySerial(const std::vector<Delivery>& ds) {
  std::map<std::uint32_t, int> n;
  for (const Delivery& d : ds) ++n[d.serial];
  return n;
}

TEST_F(EventTest, EveryQueuedRecordIsDeliveredExactlyOnce) {
  Recorder r;
  const std::uint32_t types[] = {0x1, 0x80, 0x200, 0x4000, 0x10000};
  std::uint32_t mask = 0;
  for (std::uint32_t t : types) mask |= t;
  ASSERT_EQ(qzCfwSetEvent(mask, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x10000); }));

  constexpr unsigned kBursts = 40, kPerBurst = 7;
  std::set<std::uint32_t> raised;
  for (unsigned b = 0; b < kBursts; ++b) {
    std::uint32_t type = types[b % 5];
    std::uint32_t first = driver().raise(type, kPerBurst);
    for (unsigned i = 0; i < kPerBurst; ++i) raised.insert(first + i);
    if (b % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(r.waitFor(raised.size(), 10s)) << r.count() << " of " << raised.size();
  std::this_thread::sleep_for(50ms);
  auto counts = countBySerial(r.deliveries());
  EXPECT_EQ(counts.size(), raised.size());
  for (const auto& [serial, n] : counts) {
    EXPECT_EQ(n, 1) << "serial " << serial;
    EXPECT_EQ(raised.count(serial), 1u);
  }
  for (std::uint32_t t : types) EXPECT_EQ(driver().pending(t), 0u);
}

TEST_F(EventTest, RecordsComeOnceEachAndWaitWhileDeliveryIsStopped) {
  ExpectEventsOnceEachAndHeldWhileStopped(host());
}

TEST_F(EventTest, PendingCountDrivesOneFetchThreadThroughTheQueue) {
  Recorder r;
  r.holdCallbacks(true);
  ASSERT_EQ(qzCfwSetEvent(0x2, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x2); }));
  driver().raise(0x2, 3);
  ASSERT_TRUE(r.waitUntilHeld());
  r.holdCallbacks(false);
  ASSERT_TRUE(r.waitFor(3));
  auto ds = r.deliveries();
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].pending, 2);
  EXPECT_EQ(ds[1].pending, 1);
  EXPECT_EQ(ds[2].pending, 0);
  EXPECT_LT(ds[0].serial, ds[1].serial);
  EXPECT_LT(ds[1].serial, ds[2].serial);
}

// A pending count is 16 bits: a driver that never stops reporting one more ends its drain
// after the most records it could name, and the fetch thread ends.
TEST_F(EventTest, DrainOfADriverReportingRecordsWithoutEndStops) {
  std::string record(731, '\0');
  record[0] = 1;  // one more pending, every time
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x2, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x2); }));
  machine().qzwfp().script(0x220064, {0, record, {}, {}});
  driver().raise(0x2, 1);
  ASSERT_TRUE(r.waitFor(0x10000, std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([] { return events::gThreadCount.load() == 0; }));
  EXPECT_EQ(r.count(), 0x10000u);
  machine().qzwfp().clearScripts();
}

TEST_F(EventTest, RecordFetchedAfterItsCallbackWasReplacedIsDropped) {
  Recorder first, second;
  first.holdCallbacks(true);
  ASSERT_EQ(qzCfwSetEvent(0x8, Recorder::Callback, &first), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x8); }));
  std::uint32_t serial = driver().raise(0x8, 2);
  ASSERT_TRUE(first.waitUntilHeld());  // the fetch thread sits in the first callback
  ASSERT_EQ(qzCfwSetEvent(0x8, Recorder::OtherCallback, &second), 0);
  first.holdCallbacks(false);
  ASSERT_TRUE(eventually([&] { return events::gThreadCount.load() == 0; }));
  EXPECT_EQ(driver().pending(0x8), 0u) << "the second record was not fetched";
  ASSERT_EQ(first.count(), 1u);
  EXPECT_EQ(first.deliveries()[0].serial, serial);
  EXPECT_EQ(second.count(), 0u) << "a record fetched for the old callback reached the new one";

  driver().raise(0x8, 1);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(first.count(), 1u);
}

TEST_F(EventTest, UnregisteredTypeIsNotFetched) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1 | 0x2, Recorder::Callback, &r), 0);
  ASSERT_EQ(qzCfwSetEvent(0x2, nullptr, nullptr), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x2); }));
  driver().raise(0x2, 2);
  driver().raise(0x1, 1);
  ASSERT_TRUE(r.waitFor(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(driver().pending(0x2), 2u);
  // The unregistration clears the entry, name included, either before the waiter copies the
  // name in or after: both names are right, and the index is cleared either way.
  EXPECT_TRUE(logged("[waitEvent] event-1 signaled, name\"User Event no.2\" index[0]") ||
              logged("[waitEvent] event-1 signaled, name\"\" index[0]"))
      << "the signal of an unregistered type is logged with its cleared entry";
}

TEST_F(EventTest, SystemErrorTextIsLoggedCutTo63Characters) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x1); }));
  std::string text(70, 'e');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  driver().raise(0x1, {emu::drivers::makeEventRecord(0x1000, 7, 9, 3, 0, text)});
  ASSERT_TRUE(r.waitFor(1));
  EXPECT_TRUE(logged("QZ_CFW_EVT_SYSE: " + text.substr(0, 63) + " - ") || logged("QZ_CFW_EVT_SYSE: " + text.substr(0, 63)));
  EXPECT_FALSE(logged(text.substr(0, 64)));
  EXPECT_TRUE(logged("qzwfpapi.dll - GetEvent(). Call QzPfw.exe callback, rule:7-9, moduleId:3"));
}

TEST_F(EventTest, FetchMutexFailureEndsTheFetchThreadAndStopStillReturns) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x1); }));
  machine().faults().failNth("CreateMutexA", 1, 5);
  driver().raise(0x1, 1);
  ASSERT_TRUE(eventually([&] { return machine().faults().calls("CreateMutexA") >= 1 && events::gThreadCount.load() == 0; }));
  EXPECT_EQ(r.count(), 0u);
  EXPECT_EQ(driver().pending(0x1), 1u);
  auto stop = std::async(std::launch::async, [] { return qzCfwSetEvent(0x1, nullptr, nullptr); });
  EXPECT_EQ(stop.wait_for(5s), std::future_status::ready) << "the failed fetch thread was never counted out";
}

// Type 0x1 stays registered throughout, so its waiter never stops; other types come and go
// while records of every type are raised.
TEST_F(EventTest, StressRegistrationChurnRacingWithRaises) {
  Recorder steady, churn;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &steady), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x1); }));

  std::atomic<bool> stop{false};
  std::vector<std::thread> churners;
  for (int t = 0; t < 3; ++t) {
    churners.emplace_back([&, t] {
      std::uint32_t type = 0x2u << t;
      for (int i = 0; i < 200 && !stop; ++i) {
        qzCfwSetEvent(type, i % 2 ? Recorder::OtherCallback : Recorder::Callback, &churn);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        qzCfwSetEvent(type, nullptr, nullptr);
      }
    });
  }
  std::set<std::uint32_t> steadySerials;
  std::set<std::uint32_t> churnSerials;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::uint32_t first = driver().raise(0x1, 2);
    steadySerials.insert(first);
    steadySerials.insert(first + 1);
    std::uint32_t c = driver().raise(0x2u << (i % 3), 1);
    churnSerials.insert(c);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  stop = true;
  for (auto& t : churners) t.join();

  ASSERT_TRUE(steady.waitFor(steadySerials.size(), 10s)) << steady.count() << " of " << steadySerials.size();
  ASSERT_EQ(qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr), 0);
  EXPECT_EQ(events::gThreadCount.load(), 0);
  auto steadyCounts = countBySerial(steady.deliveries());
  EXPECT_EQ(steadyCounts.size(), steadySerials.size());
  for (const auto& [serial, n] : steadyCounts) {
    EXPECT_EQ(n, 1) << serial;
    EXPECT_EQ(steadySerials.count(serial), 1u) << "a record of another type reached the steady callback";
  }
  for (const auto& [serial, n] : countBySerial(churn.deliveries())) {
    EXPECT_EQ(n, 1) << serial;
    EXPECT_EQ(churnSerials.count(serial), 1u);
  }
}

}  // namespace
}  // namespace qztest
