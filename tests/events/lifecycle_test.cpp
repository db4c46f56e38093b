// Start and stop of the waiter thread, registration, the event objects and the end of the
// waiter by "Finalize Indication".
#include <future>
#include <set>
#include <string>

#include "event_test_support.h"

namespace qztest {
namespace {

using namespace std::chrono_literals;
constexpr unsigned kWfpTypes = 13;  // types with the WFP driver flag

std::size_t countLogged(const std::vector<std::string>& messages, const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.find(text) != std::string::npos;
  return n;
}

TEST_F(EventTest, MaskZeroDoesNothing) {
  EXPECT_EQ(qzCfwSetEvent(0, Recorder::Callback, nullptr), 0);
  EXPECT_FALSE(events::WaiterStarted());
  EXPECT_FALSE(logged("EventMgrEx() IN"));
  EXPECT_EQ(machine().kernel().findNamed("CfwEventQuit"), nullptr);
}

TEST_F(EventTest, OneWaiterServesSeveralTypesUntilTheLastIsUnregistered) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x100, Recorder::Callback, &r), 0);
  ASSERT_EQ(qzCfwSetEvent(0x200, Recorder::Callback, &r), 0);
  // The driver journals a request after serving it: the frames are the later sign.
  ASSERT_TRUE(eventually([&] { return registerFrames(events::kEventRegister) >= kWfpTypes; }));
  EXPECT_EQ(registerFrames(events::kEventRegister), kWfpTypes) << "a second waiter registered the events again";
  EXPECT_EQ(countLogged(logMessages(), "wait_eventEx() IN"), 1u);

  ASSERT_EQ(qzCfwSetEvent(0x100, nullptr, nullptr), 0);
  EXPECT_TRUE(events::WaiterStarted());
  EXPECT_EQ(events::g_RegisteredEventMask.load(), 0x200u);

  ASSERT_EQ(qzCfwSetEvent(0x200, nullptr, nullptr), 0);
  EXPECT_FALSE(events::WaiterStarted());
  EXPECT_EQ(events::g_RegisteredEventMask.load(), 0u);
  EXPECT_TRUE(driver().registeredTypes().empty());
  EXPECT_EQ(registerFrames(events::kEventUnregister), kWfpTypes);
  EXPECT_EQ(machine().kernel().findNamed("User Event no.1"), nullptr) << "event objects left open";
  EXPECT_TRUE(logged("Wait wait_eventEx() thread End"));
  EXPECT_TRUE(logged("Wait GetEvent() thread End"));
}

TEST_F(EventTest, StopWaitsForRunningFetchThreads) {
  Recorder r;
  r.holdCallbacks(true);
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x1); }));
  driver().raise(0x1, 1);
  ASSERT_TRUE(r.waitUntilHeld());

  auto stop = std::async(std::launch::async, [] { return qzCfwSetEvent(0x1, nullptr, nullptr); });
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout) << "stop returned while a callback ran";
  r.holdCallbacks(false);
  ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(stop.get(), 0);
  EXPECT_EQ(events::gThreadCount.load(), 0);
  EXPECT_TRUE(logged("Wait GetEvent() thread Start: gThreadCount=1"));
}

TEST_F(EventTest, NullCallbackWithNothingRegisteredStartsAndStopsInOneCall) {
  ASSERT_EQ(qzCfwSetEvent(0x1, nullptr, nullptr), 0);
  EXPECT_FALSE(events::WaiterStarted());
  EXPECT_EQ(events::g_RegisteredEventMask.load(), 0u);
  auto messages = logMessages();
  EXPECT_EQ(countLogged(messages, "wait_eventEx() IN"), 1u);
  EXPECT_EQ(countLogged(messages, "wait_eventEx() OUT"), 1u);
  EXPECT_EQ(countLogged(messages, "Wait wait_eventEx() thread End"), 1u);
  EXPECT_EQ(machine().kernel().findNamed("CfwEventQuit"), nullptr);
}

TEST_F(EventTest, ReRegisteringReplacesCallbackAndContextAndKeepsTheIndex) {
  Recorder first, second;
  ASSERT_EQ(qzCfwSetEvent(0x4, Recorder::Callback, &first), 0);
  ASSERT_EQ(qzCfwSetEvent(0x4, Recorder::OtherCallback, &second), 0);
  EXPECT_EQ(events::g_EventEntries[2].index, 2u);
  EXPECT_EQ(events::g_EventEntries[2].callback, &Recorder::OtherCallback);
  EXPECT_EQ(events::g_EventEntries[2].context, &second);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x4); }));
  driver().raise(0x4, 1);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(second.deliveries()[0].context, &second);
  EXPECT_EQ(first.count(), 0u);
}

TEST_F(EventTest, EventObjectsAreNamedAsTheTableWithoutNamespace) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  // The last type served is LWF-only: its creation, not a registration, ends the setup.
  ASSERT_TRUE(eventually([&] { return machine().journal().count("CreateEventA") >= 20; }));
  std::vector<std::string> created;
  for (const auto& e : machine().journal().entries("CreateEventA")) created.push_back(e.detail);
  std::vector<std::string> expected = {"CfwEventQuit"};
  for (const events::EventType* t = events::kEventTypes; t->type != 0; ++t) {
    if (t->type == 0x80000000u) continue;  // bit 31 lies beyond the first gap in the table
    expected.push_back(t->name);
    auto object = machine().kernel().findNamed(t->name);
    ASSERT_NE(object, nullptr) << t->name;
    EXPECT_EQ(object->name, t->name);
    EXPECT_EQ(events::g_EventEntries[__builtin_ctz(t->type)].name, std::string(t->name));
  }
  EXPECT_EQ(created, expected);
  EXPECT_EQ(expected.size(), 20u);
  EXPECT_NE(machine().kernel().findNamed("Application Filter - 1"), nullptr);
}

TEST_F(EventTest, LwfOnlyTypesGetObjectsButNoRegistration) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x400 | 0x1000 | 0x8000, Recorder::Callback, &r), 0);
  ASSERT_TRUE(waiterSetUp());
  auto registered = driver().registeredTypes();
  std::set<std::uint32_t> types(registered.begin(), registered.end());
  for (std::uint32_t lwfOnly : {0x400u, 0x800u, 0x1000u, 0x2000u, 0x8000u, 0x40000u}) {
    EXPECT_EQ(types.count(lwfOnly), 0u) << std::hex << lwfOnly;
    EXPECT_NE(machine().kernel().findNamed(events::FindEventType(lwfOnly)->name), nullptr);
  }
  for (std::uint32_t both : {0x100u, 0x200u}) EXPECT_EQ(types.count(both), 1u);
  for (const auto& f : machine().qzwfp().frames(emu::drivers::IOCTRL_CFW_SET_EVENT))
    EXPECT_NE(QzCommon::Endian::LoadLe64(f.payload.data() + 8), 0u) << "registration without a handle";
}

TEST_F(EventTest, FinalizeIndicationDispatchesAndEndsTheWaiter) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x100 | 0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x100); }));
  driver().raise(0x100, 1);
  ASSERT_TRUE(r.waitFor(1));
  ASSERT_TRUE(eventually([&] { return driver().registeredTypes().empty(); })) << "the waiter did not unregister";

  driver().raise(0x1, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.count(), 1u) << "a signal was served after Finalize Indication";
  unsigned registrations = driver().registrations();
  ASSERT_EQ(qzCfwSetEvent(0x2, Recorder::Callback, &r), 0);
  EXPECT_EQ(driver().registrations(), registrations) << "restarted while the mask was non-zero";

  ASSERT_EQ(qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr), 0);
  EXPECT_FALSE(events::WaiterStarted());
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(r.waitFor(2)) << "the record queued meanwhile was not served after the restart";
}

TEST_F(EventTest, PersistentWaitFailureEndsTheWaiterWithoutSpinning) {
  machine().faults().failAlways("WaitForMultipleObjects", 6);
  Recorder r;
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return logged("wait_eventEx() OUT"); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms) << "no pause between failed waits";
  auto messages = logMessages();
  EXPECT_EQ(countLogged(messages, "wait failed (err=6), retrying"), 9u);
  EXPECT_EQ(countLogged(messages, "wait failed 10 times (err=6), leaving"), 1u);
  EXPECT_LE(machine().faults().calls("WaitForMultipleObjects"), 12u);
  EXPECT_TRUE(driver().registeredTypes().empty());
  machine().faults().clearAll();
  EXPECT_EQ(qzCfwSetEvent(0x1, nullptr, nullptr), 0);
  EXPECT_FALSE(events::WaiterStarted());
}

TEST_F(EventTest, SetupFailureEndsTheWaiterAndKeepsTheMask) {
  machine().qzwfp().script(emu::drivers::IOCTRL_CFW_SET_EVENT, {static_cast<std::int32_t>(0xC0000001), {}, {}, {}}, 1);
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return machine().kernel().findNamed("User Event no.1") == nullptr; }));
  EXPECT_EQ(events::g_RegisteredEventMask.load(), 0x1u);
  EXPECT_TRUE(events::WaiterStarted());
  ASSERT_EQ(qzCfwSetEvent(0x1, nullptr, nullptr), 0);
  EXPECT_FALSE(events::WaiterStarted());
}

TEST_F(EventTest, LastFinalizationStopsThreadsStillRegistered) {
  Recorder r;
  ASSERT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  ASSERT_TRUE(eventually([&] { return driver().registered(0x1); }));
  EXPECT_EQ(qzCfwChannelFinalize(), 0);
  EXPECT_TRUE(logged("EventMgrFinalize: events still registered (0x00000001), unregistering"));
  EXPECT_TRUE(driver().registeredTypes().empty());
  EXPECT_FALSE(events::LocksExist());
  EXPECT_EQ(events::g_RegisteredEventMask.load(), 0u);
}

TEST_F(EventTest, NestedInitializationKeepsTheLocksUntilTheLastFinalization) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(events::gInitCount.load(), 2);
  qzCfwChannelFinalize();
  EXPECT_TRUE(events::LocksExist());
  qzCfwChannelFinalize();
  EXPECT_FALSE(events::LocksExist());
  qzCfwChannelFinalize();
  EXPECT_EQ(events::gInitCount.load(), 0);
  Recorder r;
  EXPECT_EQ(qzCfwSetEvent(0x1, Recorder::Callback, &r), 0);
  EXPECT_FALSE(events::WaiterStarted()) << "threads started without locks";
}

}  // namespace
}  // namespace qztest
