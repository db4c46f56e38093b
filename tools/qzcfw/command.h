// The tool's commands and demo steps register themselves here, one file per feature.
#pragma once

#include <string>
#include <vector>

namespace emu { class Machine; }

namespace qzcfw {

using Args = std::vector<std::string>;

struct Command {
  const char* name;   // one or more words, e.g. "rules lint"
  const char* usage;  // argument synopsis
  const char* help;   // one line
  int (*run)(const Args& args);  // the words after the name; returns the exit code
};

struct CommandRegistrar {
  explicit CommandRegistrar(const Command& command);
};

// A step of `qzcfw demo`: runs on the demo's emulated machine while the library is attached and
// initialised; prints what it shows to stdout.
struct DemoStep {
  int order;          // steps run in increasing order
  const char* title;
  void (*run)(emu::Machine& machine);
};

struct DemoRegistrar {
  explicit DemoRegistrar(const DemoStep& step);
};

const std::vector<Command>& commands();
const std::vector<DemoStep>& demoSteps();

}  // namespace qzcfw
