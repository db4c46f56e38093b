// The tool's commands and demo steps register themselves here, one file per feature.
//
// A feature file defines its commands in a function it registers:
//
//   void define(CLI::App& root) {
//     auto o = std::make_shared<Options>();            // lives as long as the command line
//     CLI::App& c = addCommand(root, "driver set", "sets a driver setting", [o] { return run(*o); });
//     addMachineOption(c, o->machine);                 // tool_machine.h
//     c.add_option("VALUE", o->value)->required()->check(inRange(0, 1));
//   }
//   const CommandRegistrar kDriver(define);
//
// The action returns the exit code or throws Failure.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace emu { class Machine; }

namespace qzcfw {

// Exit codes, the same for every command.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;  // the operation failed or was refused (the library's status is printed)
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFile = 3;    // a file or machine folder could not be read or written

// Ends the running command: the message goes to stderr, the code is the exit code.
struct Failure : std::runtime_error {
  Failure(int exitCode, const std::string& message) : std::runtime_error(message), code(exitCode) {}
  int code;
};

using Action = std::function<int()>;

// Adds the command that `words` name ("driver set"; the group "driver" is made when missing)
// and returns it, for its options; `action` runs when it is the command given.
CLI::App& addCommand(CLI::App& root, const std::string& words, const std::string& help, Action action);
// A group of commands ("driver"), with its help line; one of its commands must be given.
CLI::App& addGroup(CLI::App& root, const std::string& name, const std::string& help);

// An unsigned number, decimal or 0x-hexadecimal, no sign, from min to max; use it with
// Option::transform (it hands the option the number in decimal).
CLI::Validator inRange(std::uint64_t min, std::uint64_t max);

// Runs one command line (the words after "qzcfw") on a command tree of its own, as main does:
// its exit code, its messages printed.
int runCommandLine(const std::vector<std::string>& words);

// Refuses an empty value, for options whose value is required to say something.
CLI::Validator nonEmpty();

struct CommandRegistrar {
  explicit CommandRegistrar(void (*define)(CLI::App& root));
};

// A step of `qzcfw demo`: runs on the demo's emulated machine while the library is attached and
// initialised; prints what it shows to stdout. Steps run by order, then by title.
struct DemoStep {
  int order;
  const char* title;
  void (*run)(emu::Machine& machine);
};

struct DemoRegistrar {
  explicit DemoRegistrar(const DemoStep& step);
};

const std::vector<DemoStep>& demoSteps();

}  // namespace qzcfw
