/*
 * Answers the shared cases' questions from the emulated machine's parts: the engine, the driver's
 * stores and the file system. Each call reads the machine afresh and copies the result into the
 * plain Host types, so a returned list is a snapshot that later commands don't change.
 */
#include "support/machine_flow_host.h"

#include <algorithm>

namespace qztest {

std::vector<HostFilter> MachineFlowHost::filters() {
  std::vector<HostFilter> out;
  for (const auto& f : machine_.bfe().filters()) out.push_back(hostFilter(*f.record));
  // FlowHost promises id order, and the cases compare id lists element by element.
  std::sort(out.begin(), out.end(), [](const HostFilter& a, const HostFilter& b) { return a.id < b.id; });
  return out;
}

std::vector<HostRule> MachineFlowHost::rules() {
  std::vector<HostRule> out;
  for (const auto& r : machine_.qzwfpRules().rules()) out.push_back({r.ruleSet, r.index, r.type, r.text, r.filterIds});
  return out;
}

std::vector<std::uint64_t> MachineFlowHost::ruleFilters(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) {
  return machine_.qzwfpRules().filtersOf(ruleSet, index, type);
}

std::vector<std::uint32_t> MachineFlowHost::codes() {
  std::vector<std::uint32_t> out;
  for (const auto& f : machine_.qzwfp().frames()) out.push_back(f.code);
  return out;
}

std::optional<std::uint32_t> MachineFlowHost::setting(std::uint32_t subCommand) {
  return machine_.qzwfp().setting(subCommand);
}

void MachineFlowHost::failFilterAdd(std::uint32_t nth, std::uint32_t status) {
  machine_.bfe().failCall(emu::bfe::Op::FilterAdd, nth, status);
}

std::uint32_t MachineFlowHost::raise(std::uint32_t type, std::uint32_t count) {
  return machine_.qzwfpEvents().raise(type, count);
}

HostApplications MachineFlowHost::applications() {
  const auto& list = machine_.qzwfpAppList();
  // The first braces leave items empty; the loop below fills it.
  HostApplications a{{}, list.version(), list.loadStarts(), list.loadFinishes(), list.duplicates(),
                     machine_.qzwfpAppFilter().enabled()};
  for (const auto& i : list.items()) a.items.push_back({i.id, i.action, i.name});
  return a;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> MachineFlowHost::ask(const std::u16string& program) {
  return machine_.qzwfpAppFilter().ask(program);
}

std::optional<std::uint32_t> MachineFlowHost::answerTo(std::uint32_t firstId, std::uint32_t secondId) {
  auto answer = machine_.qzwfpAppFilter().answerTo(firstId, secondId);
  // Only the answer value is passed on; no recorded answer stays nullopt, distinct from an answer
  // of zero.
  return answer ? std::optional<std::uint32_t>(answer->answer) : std::nullopt;
}

void MachineFlowHost::writeFile(const std::string& path, const std::string& bytes) { machine_.fs().writeFile(path, bytes); }

std::optional<std::string> MachineFlowHost::readFile(const std::string& path) { return machine_.fs().readFile(path); }

std::string MachineFlowHost::programFolder() {
  char module[os::MAX_PATH] = {};
  // The call fills the buffer and returns the length, both before the string is constructed from
  // them.
  std::string path(module, machine_.fs().GetModuleFileNameA(nullptr, module, os::MAX_PATH));
  // Keeps the last backslash: "C:\app\t.exe" has it at 6, so 7 characters remain. Without a
  // backslash, npos + 1 wraps to 0 and the result is empty.
  return path.substr(0, path.find_last_of('\\') + 1);
}

}  // namespace qztest
