// The host a shared flow case asserts on: the emulated machine in process (MachineFlowHost), or
// the Wine-hosted drivers and engine through their control device (tests/wine_e2e).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/fwp.h"

namespace qztest {

// A filter of the engine as the cases look at it.
struct HostFilter {
  std::uint64_t id = 0;
  os::GUID layer{}, subLayer{}, callout{};
  std::uint32_t action = 0;
  std::u16string name;
  std::string providerData;
};

inline HostFilter hostFilter(const os::FWPM_FILTER0& f) {
  HostFilter h;
  h.id = f.filterId;
  h.layer = f.layerKey;
  h.subLayer = f.subLayerKey;
  h.action = f.action.type;
  h.callout = f.action.calloutKey;
  if (f.displayData.name != nullptr) h.name = f.displayData.name;
  if (f.providerData.data != nullptr) h.providerData.assign(reinterpret_cast<const char*>(f.providerData.data), f.providerData.size);
  return h;
}

// A rule the WFP driver keeps (type 4 with filter contexts, 8 GSS, 1 or 2 a macro).
struct HostRule {
  std::uint16_t ruleSet = 0, index = 0, type = 0;
  std::string text;
  std::vector<std::uint64_t> filterIds;
};

struct HostAppItem {
  std::uint32_t id = 0, action = 0;
  std::u16string name;
};
// The WFP driver's application list and application filter.
struct HostApplications {
  std::vector<HostAppItem> items;
  std::uint32_t version = 0, loadStarts = 0, loadFinishes = 0, duplicates = 0;
  bool filterOn = false;
};

class FlowHost {
 public:
  virtual ~FlowHost() = default;
  virtual std::vector<HostFilter> filters() = 0;  // in id order
  virtual std::vector<HostRule> rules() = 0;      // by rule set, index and type
  // The filters the driver names for a rule, as the library's rule-filter request gets them.
  virtual std::vector<std::uint64_t> ruleFilters(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) = 0;
  virtual std::vector<std::uint32_t> codes() = 0;  // of the WFP driver's framed requests, oldest first
  virtual std::optional<std::uint32_t> setting(std::uint32_t subCommand) = 0;
  // The n-th later filter addition of the engine fails with `status`.
  virtual void failFilterAdd(std::uint32_t nth, std::uint32_t status) = 0;
  // Queues `count` event records of `type`: the serial of the first.
  virtual std::uint32_t raise(std::uint32_t type, std::uint32_t count) = 0;
  virtual HostApplications applications() = 0;
  // A question of the application filter about a program (none while it is off), and the answer
  // the driver was given to it.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> ask(const std::u16string& program) = 0;
  virtual std::optional<std::uint32_t> answerTo(std::uint32_t firstId, std::uint32_t secondId) = 0;
  // Whole files of the machine the library runs on, by Windows path (folders made as needed).
  virtual void writeFile(const std::string& path, const std::string& bytes) = 0;
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
  // The folder of the program the library runs in, ending with a backslash.
  virtual std::string programFolder() = 0;
};

}  // namespace qztest
