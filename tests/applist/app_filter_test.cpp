// The application filter: switching on (the event wait, the two steps, the busy retry), the
// monitor filters present exactly while it is on, the answers and the application information.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "applist_support.h"
#include "channel/channel.h"
#include "events/event_mgr.h"
#include "os/fwp.h"
#include "applist/app_filter.h"
#include "qzwfp_keys.h"
#include "support/shared_flows.h"

namespace qztest {
namespace {

using emu::drivers::Qzwfp;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kEvent = QZ_CFW_EVT_APP_FILTER_1;

// Answers every question with answer 1 and the question's identifiers.
void QZ_CALL AnswerPermit(void* record, void* context) {
  QZ_CFW_APPFILTER_ANSWER a{};
  a.firstId = emu::drivers::questionFirstId(record);
  a.secondId = emu::drivers::questionSecondId(record);
  a.answer = QZ_CFW_APPFILTER_ANSWER_1;
  a.rest[0] = 0x42;
  static_cast<std::atomic<int>*>(context)->store(qzCfwPushAppFilterAskResult(&a));
}

class AppFilterTest : public AppListTest {
 protected:
  void TearDown() override {
    qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr);
    AppListTest::TearDown();
  }
  // Registers the answering callback and waits until its event object exists.
  void registerCallback() {
    ASSERT_EQ(qzCfwSetEvent(kEvent, &AnswerPermit, &pushed_), 0);
    ASSERT_TRUE(eventually([] {
      os::HANDLE h = os::kernel().OpenEventA(os::EVENT_ALL_ACCESS, os::FALSE, "Application Filter - 1");
      if (h != nullptr) os::kernel().CloseHandle(h);
      return h != nullptr;
    }));
    machine().qzwfp().clearJournal();
    clearLog();
  }
  static bool eventually(const std::function<bool()>& condition) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!condition()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::size_t monitorFilters() {
    std::size_t n = 0;
    for (const os::GUID* layer : {&os::FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, &os::FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6})
      for (const auto& f : machine().bfe().filters(layer))
        if (f.record->action.calloutKey == wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V4 ||
            f.record->action.calloutKey == wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V6)
          ++n;
    return n;
  }
  bool registered() { return (events::g_RegisteredEventMask.load() & kEvent) != 0; }
  std::size_t frames(std::uint32_t code) { return machine().qzwfp().frames(code).size(); }
  emu::drivers::QzwfpAppFilter& driver() { return machine().qzwfpAppFilter(); }

  std::atomic<int> pushed_{1};
};

TEST_F(AppFilterTest, OnAskAnswerOff) {
  registerCallback();
  channel::NoTdi = 1;
  ASSERT_EQ(qzCfwEnableAppFilter(), 0);
  EXPECT_TRUE(driver().enabled());
  EXPECT_EQ(driver().noTdi(), 1u);
  EXPECT_EQ(monitorFilters(), 2u);
  EXPECT_TRUE(logged("qzCfwAppFilterApiInitialize [Enter]"));
  EXPECT_TRUE(logged("qzCfwAppFilterApiInitialize [Leave] (0x00000000)"));
  EXPECT_TRUE(logged("[qzCfwEnableAppFilter] return (Ret=0 (0x0))"));

  auto ids = driver().ask(u"C:\\Tools\\editor.exe");
  ASSERT_TRUE(ids.has_value());
  ASSERT_TRUE(eventually([&] { return driver().answerTo(ids->first, ids->second).has_value(); }));
  auto answer = *driver().answerTo(ids->first, ids->second);
  EXPECT_EQ(answer.answer, 1u);
  EXPECT_EQ(answer.rest, std::string("\x42") + std::string(15, '\0'));
  EXPECT_EQ(pushed_.load(), 0);

  clearLog();
  EXPECT_EQ(qzCfwDisableAppFilter(), 0);
  EXPECT_TRUE(logged("[qzCfwDisableAppFilter] enter"));
  EXPECT_FALSE(driver().enabled());
  EXPECT_EQ(monitorFilters(), 0u);
  EXPECT_TRUE(registered()) << "switching off leaves the registration to the service";
  EXPECT_FALSE(driver().ask(u"x").has_value());
}

TEST_F(AppFilterTest, AQuestionReachesTheCallbackAndTheAnswerTheDriver) {
  qztest::ExpectTheAppFilterAsksAndIsAnswered(host());
}

TEST_F(AppFilterTest, NoEventAfterFiftyTriesIsATimeOut) {
  // A mutex holds the question event's name, so the waiter cannot create the event.
  os::HANDLE squatter = os::kernel().CreateMutexA(nullptr, os::FALSE, "Application Filter - 1");
  ASSERT_NE(squatter, nullptr);
  ASSERT_EQ(qzCfwSetEvent(kEvent, &AnswerPermit, &pushed_), 0);
  ASSERT_TRUE(registered());
  auto start = Clock::now();
  EXPECT_EQ(qzCfwEnableAppFilter(), QZ_CFW_APPFILTER_TIMEOUT);
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(49 * 100));
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_TRUE(logged("[qzCfwEnableAppFilter] Timeout"));
  EXPECT_TRUE(logged("[qzCfwSetEvent] qzCfwSetEvent()"));
  EXPECT_FALSE(registered());
  EXPECT_EQ(frames(0x22009C), 0u);
  EXPECT_EQ(monitorFilters(), 0u);
  os::kernel().CloseHandle(squatter);
}

TEST_F(AppFilterTest, StepFailuresWithdrawTheEvent) {
  struct {
    const char* what;
    std::uint32_t code;
    std::int32_t status;
    bool failedLine;
  } cases[] = {{"first step", 0x22009C, -5, false}, {"second step", 0x2200C0, -7, true}};
  for (const auto& c : cases) {
    registerCallback();
    machine().qzwfp().script(c.code, {c.status, {}, {}, {}}, 1);
    EXPECT_EQ(qzCfwEnableAppFilter(), c.status) << c.what;
    EXPECT_EQ(logged("[qzCfwEnableAppFilter] failed (Ret=-7 (0xFFFFFFF9))"), c.failedLine) << c.what;
    EXPECT_FALSE(registered()) << c.what;
    EXPECT_FALSE(driver().enabled()) << c.what;
    EXPECT_EQ(monitorFilters(), 0u) << c.what;
  }
}

// The service switching on from inside an event callback (on a fetch thread): a failed
// switch-on withdraws the question event there too.
void QZ_CALL SwitchOnFromCallback(void*, void* context) {
  static_cast<std::promise<std::int32_t>*>(context)->set_value(qzCfwEnableAppFilter());
}

TEST_F(AppFilterTest, AFailedSwitchOnFromACallbackWithdrawsTheEvent) {
  registerCallback();
  std::promise<std::int32_t> result;
  ASSERT_EQ(qzCfwSetEvent(QZ_CFW_EVT_USER_1, &SwitchOnFromCallback, &result), 0);
  ASSERT_TRUE(eventually([&] { return machine().qzwfpEvents().registered(QZ_CFW_EVT_USER_1); }));
  machine().qzwfp().script(0x22009C, {-5, {}, {}, {}}, 1);
  machine().qzwfpEvents().raise(QZ_CFW_EVT_USER_1, 1);
  auto status = result.get_future();
  ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(status.get(), -5);
  EXPECT_FALSE(registered());
  EXPECT_FALSE(driver().enabled());
  EXPECT_EQ(monitorFilters(), 0u);
}

// Switching on and off from two threads at once: whatever the order, the monitor filters are
// there exactly while the driver's filter is on (two switch-ons leave two, not four).
TEST_F(AppFilterTest, SwitchingFromTwoThreadsKeepsTheMonitorFiltersWithTheFilter) {
  for (int round = 0; round < 25; ++round) {
    for (bool bothOn : {false, true}) {
      if (!registered()) registerCallback();  // a switch-on that failed withdrew it
      std::atomic<int> ready{0};
      auto run = [&](bool on) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        on ? qzCfwEnableAppFilter() : qzCfwDisableAppFilter();
      };
      std::thread a(run, true), b(run, bothOn);
      a.join();
      b.join();
      EXPECT_EQ(monitorFilters(), driver().enabled() ? 2u : 0u) << "round " << round << (bothOn ? ", on and on" : "");
      ASSERT_EQ(qzCfwDisableAppFilter(), 0);
    }
  }
}

TEST_F(AppFilterTest, TheSecondStepIsRetriedWhileTheDriverIsBusy) {
  registerCallback();
  machine().qzwfp().script(0x2200C0, {-11, {}, {}, {}}, 2);
  auto start = Clock::now();
  EXPECT_EQ(qzCfwEnableAppFilter(), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(frames(0x2200C0), 3u);
  EXPECT_TRUE(driver().enabled());
  EXPECT_EQ(monitorFilters(), 2u);
  EXPECT_TRUE(registered());
}

TEST_F(AppFilterTest, TheBusyRetryIsBounded) {
  registerCallback();
  applist::g_AppFilterBusyRetryLimit = 1;
  machine().qzwfp().script(0x2200C0, {-11, {}, {}, {}});
  EXPECT_EQ(qzCfwEnableAppFilter(), -11);
  EXPECT_EQ(frames(0x2200C0), 2u);
  EXPECT_TRUE(logged("[qzCfwEnableAppFilter] failed (Ret=-11 (0xFFFFFFF5))"));
  EXPECT_FALSE(registered());
  EXPECT_EQ(monitorFilters(), 0u);
}

TEST_F(AppFilterTest, TheMonitorFiltersFollowTheFilter) {
  registerCallback();
  ASSERT_EQ(qzCfwEnableAppFilter(), 0);
  ASSERT_EQ(qzCfwEnableAppFilter(), 0) << "on again";
  EXPECT_EQ(monitorFilters(), 2u);
  machine().qzwfp().script(0x2200A0, {-5, {}, {}, {}}, 1);
  EXPECT_EQ(qzCfwDisableAppFilter(), -5);
  EXPECT_EQ(monitorFilters(), 2u) << "still on";
  EXPECT_EQ(qzCfwDisableAppFilter(), 0);
  EXPECT_EQ(monitorFilters(), 0u);
  EXPECT_EQ(machine().qzwfp().frames(0x2200A0).back().payload, std::string(4, '\0'));
}

TEST_F(AppFilterTest, Answers) {
  struct {
    std::uint32_t first, second, answer;
    std::int32_t status;
  } cases[] = {{0, 0, 3, 0}, {5, 6, 1, 0}, {5, 6, 2, 0}, {5, 0, 1, -22}, {0, 6, 2, -22}, {5, 6, 4, -22}, {5, 6, 0, -22}};
  for (const auto& c : cases) {
    machine().qzwfp().clearJournal();
    QZ_CFW_APPFILTER_ANSWER a{c.first, c.second, c.answer, {}};
    EXPECT_EQ(qzCfwPushAppFilterAskResult(&a), c.status) << c.answer << " " << c.first << " " << c.second;
    EXPECT_EQ(frames(0x2200AC), c.status == 0 ? 1u : 0u);
  }
  EXPECT_EQ(machine().qzwfp().frames(0x2200AC).size(), 0u);
  EXPECT_EQ(qzCfwPushAppFilterAskResult(nullptr), -22);
  EXPECT_TRUE(logged("[qzCfwPushAppFilterAskResult] enter"));
  EXPECT_EQ(driver().answers().size(), 3u);
}

TEST_F(AppFilterTest, ApplicationInformation) {
  const char data[] = "application information";
  EXPECT_EQ(qzCfwSetAppInfo(data, sizeof data), 0);
  EXPECT_EQ(driver().appInfo(), std::string(data, sizeof data));
  EXPECT_EQ(qzCfwSetAppInfo(nullptr, 4), -22);
  machine().qzwfp().clearJournal();
  EXPECT_EQ(qzCfwGetAppInfo(), 0);
  EXPECT_TRUE(machine().qzwfp().frames().empty());
}

TEST_F(AppFilterTest, DisableFlag) {
  machine().registry().setDword(channel::kPfwKey, "DisableFlag", 1);
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  machine().qzwfp().clearJournal();
  clearLog();
  QZ_CFW_APPFILTER_ANSWER bad{0, 0, 9, {}};
  EXPECT_EQ(qzCfwEnableAppFilter(), 0);
  EXPECT_EQ(qzCfwPushAppFilterAskResult(&bad), 0);
  EXPECT_EQ(qzCfwDisableAppFilter(), 0);
  EXPECT_TRUE(machine().qzwfp().frames().empty());
  EXPECT_EQ(logMessages(), std::vector<std::string>{"[qzCfwDisableAppFilter] enter"});
}

// Every heap and driver call of switching on failing in turn: either on with both monitor
// filters, or a status with the event withdrawn and no monitor filter.
TEST_F(AppFilterTest, FaultsWhileSwitchingOn) {
  for (const char* op : {"HeapAlloc", "DeviceIoControl"}) {
    for (unsigned n = 1;; ++n) {
      registerCallback();
      unsigned callsBefore = machine().faults().calls(op);
      machine().faults().failNth(op, n, os::ERROR_GEN_FAILURE);
      std::int32_t status = qzCfwEnableAppFilter();
      unsigned calls = machine().faults().calls(op) - callsBefore;
      machine().faults().clearAll();
      if (status == 0) {
        EXPECT_TRUE(driver().enabled()) << op << " " << n;
        EXPECT_TRUE(registered()) << op << " " << n;
      } else {
        EXPECT_FALSE(registered()) << op << " " << n;
        EXPECT_EQ(monitorFilters(), 0u) << op << " " << n;
      }
      ASSERT_EQ(qzCfwDisableAppFilter(), 0);
      EXPECT_EQ(monitorFilters(), 0u);
      if (n > calls) break;
    }
  }
}

}  // namespace
}  // namespace qztest
