// The emulated machine a command works on, the library attached to it, and the tool's output.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "command.h"
#include "emu/machine.h"

namespace qzcfw {

// --machine DIR, or the folder QZWFPAPI_MACHINE names; without either the machine is a fresh
// one in memory.
void addMachineOption(CLI::App& command, std::string& folder);
// --json: the command's data as one JSON document on stdout.
void addJsonFlag(CLI::App& command, bool& json);

// The machine of a folder (empty: in memory). A machine never seen before gets the product
// installed and the debug log switched on at every level. A folder that cannot be read or made
// is a Failure with exit code 3, and is left as it was.
std::unique_ptr<emu::Machine> openMachine(const std::string& folder);
// Writes a kept machine back; a Failure with exit code 3 when that failed.
void saveMachine(emu::Machine& machine);

// Runs body on the folder's machine with the library attached, then detaches and saves.
int onMachine(const std::string& folder, const std::function<int(emu::Machine&)>& body);
// The same with the library initialised around body; a failed initialisation is exit 1.
int withLibrary(const std::string& folder, const std::function<int(emu::Machine&)>& body);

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

// Prints the lines the debugger bridge received, from the n-th on.
void printLog(emu::Machine& machine, std::size_t from = 0);

void printJson(const nlohmann::json& document);
// A host file's bytes; a Failure with exit code 3 when it cannot be read.
std::string readInputFile(const std::string& path);
// Writes a host file whole or not at all; a Failure with exit code 3 when that failed.
void writeOutputFile(const std::string& path, const std::string& bytes);
// Progress lines go to stderr only when it is a terminal.
bool progressShown();

}  // namespace qzcfw
