// The DLL entry point on Windows: the real Windows backend, unless QZWFPAPI_PLATFORM=emu asks for
// the emulated machine (kept in the folder QZWFPAPI_MACHINE names, else in memory); then process
// attach. Runs under the loader lock, so it does no driver exchange and starts no thread (an
// emulated machine starts none either).
#if defined(_WIN32) && !defined(QZWFPAPI_STATIC_ENTRY)

#include <memory>
#include <string>

#include "emu/machine.h"
#include "entry/entry.h"
#include "os/win32/win32.h"

#include <windows.h>

namespace {

std::unique_ptr<emu::Machine> g_machine;
os::Platform g_platform;

std::string environment(const char* name) {
  char value[MAX_PATH] = {};
  DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
  return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

void processAttach(HINSTANCE self) {
  if (environment("QZWFPAPI_PLATFORM") == "emu") {
    std::string folder = environment("QZWFPAPI_MACHINE");
    g_machine = folder.empty() ? std::make_unique<emu::Machine>() : std::make_unique<emu::Machine>(folder);
    g_machine->install();
  } else {
    g_platform = os::win32::platform(self);
    os::install(&g_platform);
  }
  entry::attach();
}

// At process exit (`terminating`) the other threads are gone and modules the library loaded may
// already be detached: detach calls none of them, and the emulated machine's state is kept.
void processDetach(bool terminating) {
  entry::detach(terminating);
  if (g_machine) {
    g_machine->save();
    if (!terminating) g_machine.reset();
  } else if (!terminating) {
    os::install(nullptr);
  }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  try {
    if (reason == DLL_PROCESS_ATTACH) processAttach(self);
    if (reason == DLL_PROCESS_DETACH) processDetach(reserved != nullptr);
  } catch (...) {
    // Nothing may leave the entry point; the library then stays silent (no log).
  }
  return TRUE;
}

#endif
