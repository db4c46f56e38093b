// Library load and unload, and the state initialisation leaves behind.
#pragma once

#include <optional>

#include "os/os.h"

namespace channel {

// Process attach and detach: the debug log and the transaction settings.
void ProcessAttach();
// `terminating`: the process is ending (the entry point's reserved argument is non-null).
void ProcessDetach(bool terminating = false);

extern os::HMODULE g_qzHashModule;
extern std::optional<os::OSVERSIONINFOA> g_cachedOsVersion;

}  // namespace channel
