// The emulated machine as the shared flow cases read it.
#pragma once

#include "emu/machine.h"
#include "support/flow_host.h"

namespace qztest {

// Lets the shared flow cases run in process, by forwarding each FlowHost call to the emulated
// machine. It keeps no state beyond the reference, so several hosts over one machine would see the
// same filters and rules.
class MachineFlowHost final : public FlowHost {
 public:
  explicit MachineFlowHost(emu::Machine& machine) : machine_(machine) {}
  std::vector<HostFilter> filters() override;
  std::vector<HostRule> rules() override;
  std::vector<std::uint64_t> ruleFilters(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) override;
  std::vector<std::uint32_t> codes() override;
  std::optional<std::uint32_t> setting(std::uint32_t subCommand) override;
  void failFilterAdd(std::uint32_t nth, std::uint32_t status) override;
  std::uint32_t raise(std::uint32_t type, std::uint32_t count) override;
  HostApplications applications() override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ask(const std::u16string& program) override;
  std::optional<std::uint32_t> answerTo(std::uint32_t firstId, std::uint32_t secondId) override;
  void writeFile(const std::string& path, const std::string& bytes) override;
  std::optional<std::string> readFile(const std::string& path) override;
  std::string programFolder() override;

 private:
  // Not owned: the machine has to outlive this host, which is why a fixture must declare the
  // machine first.
  emu::Machine& machine_;
};

}  // namespace qztest
