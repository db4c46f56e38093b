// Stops that cannot reach the waiter, callbacks that call back in, and what a failed thread
// start logs.
#include <future>

#include "event_test_support.h"

namespace qztest {
namespace {

using namespace std::chrono_literals;

TEST_F(EventTest, RestartAfterAFailedStopEndsTheOldWaiterFirst) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  // The waiter's setup is done, so the failure reaches the stop's quit event.
  ASSERT_TRUE(waiterSetUp());
  machine().faults().failNth("CreateEventA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(qzCfwSetEvent(0x1, nullptr, nullptr), 0);  // the waiter runs on
  EXPECT_EQ(machine().kernel().runningThreads(), 1u);

  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x1); }));
  EXPECT_EQ(machine().kernel().runningThreads(), 1u) << "a second waiter started beside the first";
  driver().raise(0x1, 1);
  ASSERT_TRUE(r.waitFor(1)) << "the restarted waiter does not serve";

  auto stop = std::async(std::launch::async, [] { return qzCfwSetEvent(0x1, nullptr, nullptr); });
  if (stop.wait_for(5s) != std::future_status::ready) {
    machine().kernel().signalNamedEvent("CfwEventQuit");  // free the stop before failing
    FAIL() << "the stop hung";
  }
  EXPECT_EQ(machine().kernel().runningThreads(), 0u) << "the stop returned while a waiter ran";
  EXPECT_FALSE(events::WaiterStarted());
}

TEST_F(EventTest, LastFinalizationAfterAFailedStopWaitsForTheWaiter) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  // The waiter's setup is done, so the failure reaches the stop's quit event.
  ASSERT_TRUE(waiterSetUp());
  machine().faults().failNth("CreateEventA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
  ASSERT_EQ(qzCfwSetEvent(0x1, nullptr, nullptr), 0);
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  EXPECT_EQ(machine().kernel().runningThreads(), 0u) << "the locks went while the waiter ran";
  EXPECT_FALSE(events::LocksExist());
  EXPECT_TRUE(driver().registeredTypes().empty());
}

TEST_F(EventTest, AStopWhoseWaitFailsStillWaitsForTheWaiter) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(waiterSetUp());
  // The waiter is blocked in its own wait: the next wait to start is the stop's.
  machine().faults().failNth("WaitForMultipleObjects", 1, os::ERROR_INVALID_HANDLE);
  ASSERT_EQ(qzCfwSetEvent(0x1, nullptr, nullptr), 0);
  EXPECT_EQ(machine().kernel().runningThreads(), 0u) << "the stop returned while the waiter ran";
  EXPECT_TRUE(driver().registeredTypes().empty());
}

// Each callback makes one call back in and keeps its status.
struct Reentry {
  std::uint32_t mask;
  QZ_CFW_EVENT_CALLBACK callback;
  std::promise<std::int32_t> status;
  std::atomic<bool> done{false};
  static void Callback(void*, void* context) {
    auto* self = static_cast<Reentry*>(context);
    if (self->done.exchange(true)) return;
    self->status.set_value(qzCfwSetEvent(self->mask, self->callback, self));
  }
};

// A registration from inside a callback could wait for itself and is refused; a withdrawal is
// done at once (a failed switch-on from a callback withdraws its event), the waiter ending later.
TEST_F(EventTest, CallbackCallingSetEventIsRefusedInsteadOfDeadlocking) {
  struct Case {
    const char* what;
    std::uint32_t mask;
    bool unregister;
  };
  for (const Case& c : {Case{"unregister the last type", 0x1, true}, Case{"register another type", 0x2, false}}) {
    Reentry reentry;
    reentry.mask = c.mask;
    reentry.callback = c.unregister ? nullptr : Reentry::Callback;
    ASSERT_EQ(qzCfwSetEvent(0x1, Reentry::Callback, &reentry), 0);
    ASSERT_TRUE(eventually([&] { return driver().registered(0x1); }));
    driver().raise(0x1, 1);
    auto status = reentry.status.get_future();
    ASSERT_EQ(status.wait_for(5s), std::future_status::ready) << c.what << ": the callback hangs";
    EXPECT_EQ(status.get(), c.unregister ? 0 : QZ_CFW_E_DEADLOCK) << c.what;
    EXPECT_EQ(events::g_RegisteredEventMask.load(), c.unregister ? 0u : 0x1u) << c.what;
    auto stop = std::async(std::launch::async, [] { return qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr); });
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready) << c.what;
    EXPECT_EQ(stop.get(), 0);
    EXPECT_TRUE(eventually([&] { return machine().kernel().runningThreads() == 0; })) << c.what;
  }
  EXPECT_TRUE(logged("EventMgrEx() called from an event callback, refused"));
}

TEST_F(EventTest, FailedThreadStartLogsTheRunTimeErrorNumber) {
  machine().faults().failNth("_beginthreadex", 1, os::ERROR_NOT_ENOUGH_MEMORY);
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  EXPECT_TRUE(logged("_beginthreadex() failed (12)")) << "ENOMEM, not the system error 8";
  EXPECT_FALSE(logged("_beginthreadex() failed (8)"));
}

}  // namespace
}  // namespace qztest
