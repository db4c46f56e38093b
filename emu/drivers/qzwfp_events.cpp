#include "emu/drivers/qzwfp_events.h"

#include <algorithm>
#include <cstring>

#include "emu/kernel/kernel.h"

namespace emu::drivers {
namespace {

void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

bool oneBit(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::string makeEventRecord(std::uint32_t type, std::uint16_t ruleFirst, std::uint16_t ruleSecond, std::uint16_t moduleId,
                            std::uint32_t serial, std::string_view systemErrorText) {
  std::string r(kEventRecordBytes, '\0');
  put32(r, 10, type);
  put16(r, 16, moduleId);
  put32(r, 18, serial);
  // The text field runs to the end of the record's reserved area, so that an overlong text
  // reaches past the terminator position the library enforces.
  r.replace(581, std::min<std::size_t>(systemErrorText.size(), 117), systemErrorText.substr(0, 117));
  put16(r, 698, ruleFirst);
  put16(r, 700, ruleSecond);
  return r;
}

std::uint32_t eventRecordSerial(const void* record) { return le32(static_cast<const std::uint8_t*>(record) + 18); }

QzwfpEvents::QzwfpEvents(Qzwfp& driver, Kernel& kernel) : kernel_(kernel) {
  driver.on(IOCTRL_CFW_SET_EVENT, [this](const Qzwfp::Request& r) { return setEvent(r); });
  driver.on(IOCTRL_CFW_GET_EVENT, [this](const Qzwfp::Request& r) { return getEvent(r); });
}

// {type, operation (0 register, 1 unregister), handle}: the driver references the object the
// handle names in the calling process, as a real driver does, and keeps it until unregistered.
Qzwfp::Reply QzwfpEvents::setEvent(const Qzwfp::Request& r) {
  std::uint32_t type = le32(r.payload.data()), operation = le32(r.payload.data() + 4);
  std::uint64_t handle = le64(r.payload.data() + 8);
  if (!oneBit(type) || operation > 1) return {STATUS_INVALID_PARAMETER_, {}, {}, {}};
  if (operation == 1) {
    std::lock_guard lock(mutex_);
    objects_.erase(type);
    return {};
  }
  auto object = kernel_.lookup(reinterpret_cast<os::HANDLE>(static_cast<std::uintptr_t>(handle)));
  if (!object || std::string(object->type()) != "Event") return {STATUS_INVALID_HANDLE_, {}, {}, {}};
  bool queued;
  {
    std::lock_guard lock(mutex_);
    objects_[type] = object;
    ++registrations_;
    queued = !queues_[type].empty();
  }
  if (queued) kernel_.signalObject(object);
  return {};
}

Qzwfp::Reply QzwfpEvents::getEvent(const Qzwfp::Request& r) {
  std::uint32_t type = le32(r.payload.data());
  std::lock_guard lock(mutex_);
  auto& queue = queues_[type];
  if (queue.empty()) return {kNoEventPending, {}, {}, {}};
  std::string record = std::move(queue.front());
  queue.pop_front();
  put16(record, 0, static_cast<std::uint16_t>(std::min<std::size_t>(queue.size(), 0xFFFF)));
  ++fetches_;
  return {0, std::move(record), {}, {}};
}

void QzwfpEvents::raise(std::uint32_t type, const std::vector<std::string>& records) {
  std::shared_ptr<KernelObject> object;
  {
    std::lock_guard lock(mutex_);
    auto& queue = queues_[type];
    for (std::string record : records) {
      record.resize(kEventRecordBytes, '\0');
      queue.push_back(std::move(record));
    }
    auto it = objects_.find(type);
    if (it != objects_.end()) object = it->second;
  }
  if (object && !records.empty()) kernel_.signalObject(object);
}

std::uint32_t QzwfpEvents::raise(std::uint32_t type, unsigned count, std::uint16_t moduleId) {
  std::vector<std::string> records;
  std::uint32_t first;
  {
    std::lock_guard lock(mutex_);
    first = nextSerial_;
    nextSerial_ += count;
  }
  records.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    std::uint32_t serial = first + i;
    records.push_back(makeEventRecord(type, static_cast<std::uint16_t>(serial >> 16),
                                      static_cast<std::uint16_t>(serial & 0xFFFF), moduleId, serial));
  }
  raise(type, records);
  return first;
}

bool QzwfpEvents::registered(std::uint32_t type) const {
  std::lock_guard lock(mutex_);
  return objects_.count(type) != 0;
}

std::vector<std::uint32_t> QzwfpEvents::registeredTypes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> types;
  for (const auto& [type, object] : objects_) types.push_back(type);
  return types;
}

std::size_t QzwfpEvents::pending(std::uint32_t type) const {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(type);
  return it == queues_.end() ? 0 : it->second.size();
}

unsigned QzwfpEvents::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

unsigned QzwfpEvents::fetches() const {
  std::lock_guard lock(mutex_);
  return fetches_;
}

}  // namespace emu::drivers
