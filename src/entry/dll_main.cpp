// The DLL entry point on Windows: the real Windows backend, then process attach. Runs under the
// loader lock, so it does no driver exchange and starts no thread.
#if defined(_WIN32) && !defined(QZWFPAPI_STATIC_ENTRY)

#include "entry/entry.h"
#include "os/win32/win32.h"

#include <windows.h>

namespace {

os::Platform g_platform;

void processAttach(HINSTANCE self) {
  g_platform = os::win32::platform(self);
  os::install(&g_platform);
  entry::attach();
}

// At process exit (`terminating`) the other threads are gone and modules the library loaded may
// already be detached: detach calls none of them.
void processDetach(bool terminating) {
  entry::detach(terminating);
  if (!terminating) os::install(nullptr);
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
