// `qzcfw events`: registers a callback for chosen types, has the emulated driver raise records
// and prints one line per record delivered. Also the event round trip of `qzcfw demo`.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <algorithm>
#include <memory>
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
  // Waits until n records have arrived or the deadline passed; shows progress on a terminal.
  bool waitFor(std::size_t n, std::chrono::steady_clock::time_point deadline, bool progress) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (records_.size() >= n) break;
      if (progress) std::fprintf(stderr, "\r  %zu of %zu records delivered", records_.size(), n);
      if (changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        break;
    }
    if (progress) std::fprintf(stderr, "\r%50s\r", "");
    return records_.size() >= n;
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

constexpr std::uint32_t kFinaliseIndication = 0x00000100;
constexpr const char* kLwfOnly = "served by the LWF driver only";

struct RoundTrip {
  std::uint32_t mask;
  unsigned count;
  std::uint16_t moduleId;
  unsigned timeoutSeconds = 5;
  bool progress = false;
};

nlohmann::json deliveryJson(const Delivered& d) {
  return {{"type", d.type}, {"pending", d.pending}, {"ruleFirst", d.ruleFirst}, {"ruleSecond", d.ruleSecond},
          {"module", d.moduleId}};
}

// Registers, raises `count` records of every type of the mask that the WFP driver serves,
// collects the deliveries, unregisters.
nlohmann::json roundTrip(emu::Machine& machine, const RoundTrip& rt) {
  Collector collector;
  qzCfwSetEvent(rt.mask, Collector::Callback, &collector);
  std::size_t expected = 0;
  nlohmann::json skipped = nlohmann::json::array();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(rt.timeoutSeconds);
  bool afterFinalise = false;  // the library's registration ends at the finalise indication
  for (std::uint32_t b = 0; b < 32; ++b) {
    std::uint32_t type = 1u << b;
    const events::EventType* entry = events::FindEventType(type);
    if (!(rt.mask & type) || entry == nullptr) continue;
    if (afterFinalise) {
      skipped.push_back({{"type", type}, {"name", entry->name}, {"reason", "after the finalise indication, where the library's registration ends"}});
      continue;
    }
    afterFinalise = type == kFinaliseIndication;
    if (!(entry->drivers & events::kFromWfp)) {
      skipped.push_back({{"type", type}, {"name", entry->name}, {"reason", kLwfOnly}});
      continue;
    }
    while (!machine.qzwfpEvents().registered(type) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    machine.qzwfpEvents().raise(type, rt.count, rt.moduleId);
    expected += rt.count;
  }
  const bool complete = collector.waitFor(expected, deadline, rt.progress);
  qzCfwSetEvent(rt.mask, nullptr, nullptr);
  nlohmann::json delivered = nlohmann::json::array();
  for (const Delivered& d : collector.records()) delivered.push_back(deliveryJson(d));
  return {{"expected", expected}, {"delivered", delivered}, {"skipped", skipped},
          {"stopped", complete ? "count reached" : "time-out"}};
}

void printRoundTrip(const nlohmann::json& r) {
  for (const auto& s : r["skipped"])
    std::printf("  type 0x%08x (%s): not raised: %s\n", s["type"].get<unsigned>(), s["name"].get<std::string>().c_str(),
                s["reason"].get<std::string>() == kLwfOnly ? "served by the LWF driver only, which this system never opens"
                                                           : s["reason"].get<std::string>().c_str());
  for (const auto& d : r["delivered"])
    std::printf("  type 0x%08x  pending %u  rule %u-%u  module %u\n", d["type"].get<unsigned>(), d["pending"].get<unsigned>(),
                d["ruleFirst"].get<unsigned>(), d["ruleSecond"].get<unsigned>(), d["module"].get<unsigned>());
  std::printf("  %zu of %zu records delivered (stopped: %s)\n", r["delivered"].size(), r["expected"].get<std::size_t>(),
              r["stopped"].get<std::string>().c_str());
}

// Records a type may queue in one run: the driver keeps each as 731 bytes.
constexpr unsigned kCountMax = 10000;

struct Options {
  std::string machine;
  bool json = false;
  std::uint32_t mask = 0x1;
  unsigned count = 3;
  std::uint16_t moduleId = 1;
  unsigned timeout = 5;
};

void define(CLI::App& root) {
  auto o = std::make_shared<Options>();
  CLI::App& c = addCommand(root, "events", "registers a callback, has the driver raise records and prints each delivery", [o] {
    return withLibrary(o->machine, [&](emu::Machine& machine) {
      RoundTrip rt{o->mask, o->count, o->moduleId, o->timeout, progressShown() && !o->json};
      nlohmann::json r = roundTrip(machine, rt);
      o->json ? printJson(r) : printRoundTrip(r);
      return r["delivered"].size() == r["expected"].get<std::size_t>() ? kExitDone : kExitFailed;
    });
  });
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
  c.add_option("--types", o->mask, "event type mask (default 0x1)")->type_name("MASK")->transform(inRange(1, 0xFFFFFFFF));
  c.add_option("--count", o->count, "records raised per type (default 3)")->type_name("N")->transform(inRange(1, kCountMax));
  c.add_option("--module", o->moduleId, "module id in the records (default 1)")->type_name("ID")->transform(inRange(0, 0xFFFF));
  c.add_option("--timeout", o->timeout, "seconds to wait for the deliveries (default 5)")
      ->type_name("SECONDS")
      ->transform(inRange(1, 3600));
}

const CommandRegistrar kEvents(define);

void demoEvents(emu::Machine& machine) {
  std::printf("  callback for \"User Event no.1\" and \"GSS Event\"; the driver raises 2 records of each\n");
  printRoundTrip(roundTrip(machine, {0x4001, 2, 7}));
}

const DemoRegistrar kEventStep({50, "event manager: raise to callback", demoEvents});

}  // namespace
}  // namespace qzcfw
