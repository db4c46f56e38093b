// Load and unload of the shared library outside Windows: the emulated machine becomes the
// backend (kept in the folder QZWFPAPI_MACHINE names, else in memory), then process attach.
#if !defined(QZWFPAPI_STATIC_ENTRY) && !defined(_WIN32)

#include <cstdlib>
#include <memory>

#include "emu/machine.h"
#include "entry/entry.h"

namespace {

std::unique_ptr<emu::Machine> g_machine;

__attribute__((constructor)) void onLoad() {
  const char* folder = std::getenv("QZWFPAPI_MACHINE");
  g_machine = folder && *folder ? std::make_unique<emu::Machine>(folder) : std::make_unique<emu::Machine>();
  g_machine->install();
  entry::attach();
}

__attribute__((destructor)) void onUnload() {
  entry::detach();
  if (g_machine) g_machine->save();
  g_machine.reset();
}

}  // namespace

#endif
