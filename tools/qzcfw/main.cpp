#include <algorithm>
#include <cstdio>
#include <string>

#include "command.h"

namespace qzcfw {
namespace {
std::vector<Command>& commandTable() {
  static std::vector<Command> table;
  return table;
}
std::vector<DemoStep>& demoTable() {
  static std::vector<DemoStep> table;
  return table;
}
}  // namespace

CommandRegistrar::CommandRegistrar(const Command& command) { commandTable().push_back(command); }
DemoRegistrar::DemoRegistrar(const DemoStep& step) {
  auto& t = demoTable();
  t.insert(std::upper_bound(t.begin(), t.end(), step, [](const DemoStep& a, const DemoStep& b) { return a.order < b.order; }),
           step);
}
const std::vector<Command>& commands() { return commandTable(); }
const std::vector<DemoStep>& demoSteps() { return demoTable(); }

namespace {

void printHelp() {
  std::printf("qzcfw: drives the firewall control library on an emulated Windows machine.\n\n"
              "usage: qzcfw COMMAND [ARGS...]\n\n");
  std::vector<Command> sorted = commands();
  std::sort(sorted.begin(), sorted.end(), [](const Command& a, const Command& b) { return std::string(a.name) < b.name; });
  for (const Command& c : sorted) {
    std::string synopsis = std::string(c.name) + (c.usage[0] ? " " : "") + c.usage;
    std::printf("  %-44s %s\n", synopsis.c_str(), c.help);
  }
}

// The longest registered name that the leading words spell.
const Command* match(const Args& words, std::size_t& used) {
  const Command* best = nullptr;
  for (const Command& c : commands()) {
    std::string name = c.name;
    std::size_t n = 0;
    std::string joined;
    for (; n < words.size(); ++n) {
      joined += (n ? " " : "") + words[n];
      if (joined == name) break;
      if (name.compare(0, joined.size() + 1, joined + " ") != 0) { n = words.size(); break; }
    }
    if (n < words.size() && (best == nullptr || n + 1 > used)) {
      best = &c;
      used = n + 1;
    }
  }
  return best;
}

}  // namespace
}  // namespace qzcfw

int main(int argc, char** argv) {
  qzcfw::Args words(argv + 1, argv + argc);
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    qzcfw::printHelp();
    return words.empty() ? 2 : 0;
  }
  std::size_t used = 0;
  const qzcfw::Command* command = qzcfw::match(words, used);
  if (command == nullptr) {
    std::fprintf(stderr, "qzcfw: unknown command '%s' (see qzcfw --help)\n", words[0].c_str());
    return 2;
  }
  return command->run(qzcfw::Args(words.begin() + static_cast<long>(used), words.end()));
}
