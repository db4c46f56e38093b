// The event side of the emulated WFP driver: event objects registered by handle (0x220048),
// queued 731-byte records per type fetched one at a time (0x220064), and a control to raise
// events from a test or the tool.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/drivers/qzwfp.h"

namespace emu {
class Kernel;
struct KernelObject;
}  // namespace emu

namespace emu::drivers {

inline constexpr std::size_t kEventRecordBytes = 731;
inline constexpr std::int32_t kNoEventPending = -563;
inline constexpr std::int32_t STATUS_INVALID_HANDLE_ = static_cast<std::int32_t>(0xC0000008);

// A record with the fields the library reads; the serial goes to bytes 18-21 so that a test
// can tell records apart.
std::string makeEventRecord(std::uint32_t type, std::uint16_t ruleFirst, std::uint16_t ruleSecond,
                            std::uint16_t moduleId, std::uint32_t serial = 0, std::string_view systemErrorText = {});
// The serial makeEventRecord put into a record.
std::uint32_t eventRecordSerial(const void* record);

class QzwfpEvents {
 public:
  QzwfpEvents(Qzwfp& driver, Kernel& kernel);

  // Queues records of a type (each cut or zero-padded to 731 bytes) and signals the object
  // registered for it, if any.
  void raise(std::uint32_t type, const std::vector<std::string>& records);
  // Queues `count` records whose serials continue the driver's counter; the first serial.
  std::uint32_t raise(std::uint32_t type, unsigned count, std::uint16_t moduleId = 0);

  bool registered(std::uint32_t type) const;
  std::vector<std::uint32_t> registeredTypes() const;
  std::size_t pending(std::uint32_t type) const;
  unsigned registrations() const;  // register operations served
  unsigned fetches() const;        // records handed out

 private:
  Qzwfp::Reply setEvent(const Qzwfp::Request& r);
  Qzwfp::Reply getEvent(const Qzwfp::Request& r);

  Kernel& kernel_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<KernelObject>> objects_;  // by type: the driver's reference
  std::map<std::uint32_t, std::deque<std::string>> queues_;
  std::uint32_t nextSerial_ = 1;
  unsigned registrations_ = 0;
  unsigned fetches_ = 0;
};

}  // namespace emu::drivers
