// The emulated machine a command works on, the library attached to it, and the tool's output.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "command.h"
#include "status.h"
#include "emu/machine.h"

namespace qzcfw {

// --machine DIR, or the folder QZWFPAPI_MACHINE names; without either the machine is a fresh
// one in memory.
void addMachineOption(CLI::App& command, std::string& folder);
// --json: the command's data as one JSON document on stdout.
void addJsonFlag(CLI::App& command, bool& json);

// How a command uses a kept machine: changes it (the folder locked for it alone, saved at the
// end) or only reads it (a shared lock, nothing written; a folder that holds no machine is
// refused).
using Access = emu::Machine::Access;

// The machine of a folder (empty: in memory). A machine never seen before gets the product
// installed and the debug log switched on at every level. A folder that cannot be read or made
// is a Failure with exit code 3, and is left as it was.
std::unique_ptr<emu::Machine> openMachine(const std::string& folder, Access access = Access::Write);
// Writes a kept machine back; a Failure with exit code 3 when that failed.
void saveMachine(emu::Machine& machine);

// Runs body on the folder's machine with the library attached, then detaches and (writing)
// saves. Inside `qzcfw run` the script's machine and library are used as they are.
int onMachine(const std::string& folder, const std::function<int(emu::Machine&)>& body, Access access = Access::Write);
// The same with the library initialised around body; a failed initialisation is exit 1.
int withLibrary(const std::string& folder, const std::function<int(emu::Machine&)>& body, Access access = Access::Write);
inline int onMachine(const std::string& folder, Access access, const std::function<int(emu::Machine&)>& body) {
  return onMachine(folder, body, access);
}
inline int withLibrary(const std::string& folder, Access access, const std::function<int(emu::Machine&)>& body) {
  return withLibrary(folder, body, access);
}

// Installs the machine as the backend and attaches the library for the scope.
class Attached {
 public:
  explicit Attached(emu::Machine& machine);
  ~Attached();
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  emu::Machine& machine_;
};

// `qzcfw run`: while a script runs, every command works on its machine, attached once (one
// service process); the machine is saved when the script ends. A command naming another
// machine folder is refused.
class ScriptMachine {
 public:
  explicit ScriptMachine(const std::string& folder);
  ~ScriptMachine();
  ScriptMachine(const ScriptMachine&) = delete;
  ScriptMachine& operator=(const ScriptMachine&) = delete;
  void save();
  // The running script's machine for a command that names `folder` (empty: the script's), or
  // nullptr when no script runs.
  static emu::Machine* forCommand(const std::string& folder);

 private:
  std::string folder_;
  std::unique_ptr<emu::Machine> machine_;
  std::unique_ptr<Attached> attached_;
};

// Prints the lines the debugger bridge received, from the n-th on.
void printLog(emu::Machine& machine, std::size_t from = 0);

void printJson(const nlohmann::json& document);
// For people: "<what>: done" for status 0, else "<what> failed: <call> returned <status>"; the
// exit code for the status.
int printOutcome(const std::string& what, const char* call, std::int32_t status);
// A host file's bytes; a Failure with exit code 3 when it cannot be read.
std::string readInputFile(const std::string& path);
// Writes a host file whole or not at all; a Failure with exit code 3 when that failed.
void writeOutputFile(const std::string& path, const std::string& bytes);
// Progress lines go to stderr only when it is a terminal.
bool progressShown();

}  // namespace qzcfw
