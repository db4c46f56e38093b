// `qzcfw events`: registers a callback for chosen types, has the emulated driver raise records
// and prints one line per record delivered. Also the event round trip of `qzcfw demo`.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "events/event_mgr.h"
#include "qzwfpapi.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

struct Delivered {
  std::uint32_t type;
  unsigned pending, ruleFirst, ruleSecond, moduleId;
};

class Collector {
 public:
  static void Callback(void* record, void* context) {
    auto* self = static_cast<Collector*>(context);
    auto* r = static_cast<const std::uint8_t*>(record);
    using QzCommon::Endian::LoadLe16;
    std::lock_guard lock(self->mutex_);
    self->records_.push_back({QzCommon::Endian::LoadLe32(r + 10), LoadLe16(r), LoadLe16(r + 698), LoadLe16(r + 700),
                              LoadLe16(r + 16)});
    self->changed_.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return records_.size() >= n; });
  }
  std::vector<Delivered> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivered> records_;
};

// Registers, raises `count` records of every type of the mask that the WFP driver serves,
// prints the deliveries, unregisters. Returns the number of records missing.
std::size_t roundTrip(emu::Machine& machine, std::uint32_t mask, unsigned count, std::uint16_t moduleId) {
  Collector collector;
  qzCfwSetEvent(mask, Collector::Callback, &collector);
  std::size_t expected = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (std::uint32_t b = 0; b < 32; ++b) {
    std::uint32_t type = 1u << b;
    const events::EventType* entry = events::FindEventType(type);
    if (!(mask & type) || entry == nullptr) continue;
    if (!(entry->drivers & events::kFromWfp)) {
      std::printf("  type 0x%08x (%s): served by the LWF driver only, which this system never opens\n", type, entry->name);
      continue;
    }
    while (!machine.qzwfpEvents().registered(type) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    machine.qzwfpEvents().raise(type, count, moduleId);
    expected += count;
  }
  bool complete = collector.waitFor(expected);
  for (const Delivered& d : collector.records())
    std::printf("  type 0x%08x  pending %u  rule %u-%u  module %u\n", d.type, d.pending, d.ruleFirst, d.ruleSecond,
                d.moduleId);
  qzCfwSetEvent(mask, nullptr, nullptr);
  std::size_t got = collector.records().size();
  std::printf("  %zu of %zu records delivered%s\n", got, expected, complete ? "" : " (timed out)");
  return expected > got ? expected - got : 0;
}

std::uint32_t number(const std::string& text) { return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0)); }

int runEvents(const Args& args) {
  Args rest = args;
  auto machine = openMachine(rest);
  std::uint32_t mask = 0x1;
  unsigned count = 3;
  std::uint16_t moduleId = 1;
  for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
    if (rest[i] == "--types") mask = number(rest[i + 1]);
    else if (rest[i] == "--count") count = number(rest[i + 1]);
    else if (rest[i] == "--module") moduleId = static_cast<std::uint16_t>(number(rest[i + 1]));
    else {
      std::fprintf(stderr, "qzcfw events: unknown option %s\n", rest[i].c_str());
      return 2;
    }
  }
  if (rest.size() % 2 != 0 || mask == 0) {
    std::fprintf(stderr, "usage: qzcfw events [--types MASK] [--count N] [--module ID]\n");
    return 2;
  }
  Attached attached(*machine);
  if (std::int32_t status = qzCfwChannelInitialize(); status != 0) {
    std::fprintf(stderr, "qzcfw events: qzCfwChannelInitialize() = %d\n", status);
    return 1;
  }
  std::size_t missing = roundTrip(*machine, mask, count, moduleId);
  qzCfwChannelFinalize();
  return missing == 0 ? 0 : 1;
}

const CommandRegistrar kEvents({"events", "[--machine DIR] [--types MASK] [--count N] [--module ID]",
                                "registers a callback, has the driver raise records and prints each delivery",
                                runEvents});

void demoEvents(emu::Machine& machine) {
  std::printf("  callback for \"User Event no.1\" and \"GSS Event\"; the driver raises 2 records of each\n");
  roundTrip(machine, 0x4001, 2, 7);
}

const DemoRegistrar kEventStep({50, "event manager: raise to callback", demoEvents});

}  // namespace
}  // namespace qzcfw
