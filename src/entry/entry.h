// Process attach and detach of the library. The DLL entry point (or the shared object's
// constructor and destructor) calls these; tests and the tool call them directly.
#pragma once

namespace entry {

// Resets every process global to its load-time value, then runs process attach.
void attach();
// `terminating`: at process exit, when no module the library loaded may be called.
void detach(bool terminating = false);
void resetState();

}  // namespace entry
