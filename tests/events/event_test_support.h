// What the event tests share: the library initialised on a fresh machine, and a callback that
// records what it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "emu/drivers/qzwfp_events.h"
#include "events/event_mgr.h"
#include "qzwfpapi.h"
#include "support/fixture.h"

namespace qztest {

struct Delivery {
  std::uint32_t serial;
  std::uint32_t type;
  std::uint16_t pending;
  void* context;
};

// Collects deliveries; optionally blocks inside the callback until released.
class Recorder {
 public:
  static void Callback(void* record, void* context);
  static void OtherCallback(void* record, void* context);

  std::vector<Delivery> deliveries() const;
  std::size_t count() const;
  // Waits until at least n deliveries arrived (bounded); false on time-out.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  void holdCallbacks(bool hold);
  bool waitUntilHeld(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  void add(const void* record, void* context);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  bool hold_ = false;
  int held_ = 0;
};

// The context of every registration made by the tests points at its recorder.
class EventTest : public LibraryTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  emu::drivers::QzwfpEvents& driver() { return machine().qzwfpEvents(); }
  // Waits for a condition (bounded); false on time-out.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::size_t registerFrames(std::uint32_t operation) const;
  // Waits (bounded) until the waiter has made and registered every event it serves: the WFP
  // registrations and the last object, which serves an LWF-only type.
  bool waiterSetUp();
};

}  // namespace qztest
