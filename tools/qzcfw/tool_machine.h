// The emulated machine a command works on, and the library attached to it.
#pragma once

#include <filesystem>
#include <memory>

#include "command.h"
#include "emu/machine.h"

namespace qzcfw {

// Takes "--machine DIR" out of args. The machine lives in DIR when given, else in the folder
// QZWFPAPI_MACHINE names, else it is a fresh one in memory. A machine never seen before gets the
// product installed and the debug log switched on at every level.
std::unique_ptr<emu::Machine> openMachine(Args& args);

// Installs the machine as the backend and attaches the library for the scope; on exit detaches,
// uninstalls and saves the machine's registry.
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

}  // namespace qzcfw
