#include "event_test_support.h"

#include "common/endian.h"

namespace qztest {

void Recorder::Callback(void* record, void* context) { static_cast<Recorder*>(context)->add(record, context); }
void Recorder::OtherCallback(void* record, void* context) { static_cast<Recorder*>(context)->add(record, context); }

void Recorder::add(const void* record, void* context) {
  std::unique_lock lock(mutex_);
  auto* r = static_cast<const std::uint8_t*>(record);
  deliveries_.push_back({emu::drivers::eventRecordSerial(r), QzCommon::Endian::LoadLe32(r + 10),
                         QzCommon::Endian::LoadLe16(r), context});
  ++held_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return !hold_; });
}

std::vector<Delivery> Recorder::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::size_t Recorder::count() const {
  std::lock_guard lock(mutex_);
  return deliveries_.size();
}

bool Recorder::waitFor(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return deliveries_.size() >= n; });
}

void Recorder::holdCallbacks(bool hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
  held_ = 0;
  changed_.notify_all();
}

bool Recorder::waitUntilHeld(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
}

void EventTest::SetUp() {
  LibraryTest::SetUp();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
}

void EventTest::TearDown() {
  qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr);
  qzCfwChannelFinalize();
  LibraryTest::TearDown();
}

bool EventTest::eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool EventTest::waiterSetUp() {
  return eventually([&] {
    return driver().registeredTypes().size() == 13 && machine().kernel().findNamed("Network Location Notification");
  });
}

std::size_t EventTest::registerFrames(std::uint32_t operation) const {
  std::size_t n = 0;
  for (const auto& f : const_cast<EventTest*>(this)->machine().qzwfp().frames(emu::drivers::IOCTRL_CFW_SET_EVENT))
    if (f.payload.size() == 16 && QzCommon::Endian::LoadLe32(f.payload.data() + 4) == operation) ++n;
  return n;
}

}  // namespace qztest
