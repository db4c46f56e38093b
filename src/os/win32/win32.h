// The real Windows backend of the seam: every interface passes straight through to the Win32
// and WFP management API. No library logic lives here.
#pragma once

#include "os/os.h"

namespace os::win32 {

// The backend's interfaces (process-wide, never destroyed); `self` is the module the library
// lives in, for DisableThreadLibraryCalls and GetModuleFileNameA.
Platform platform(HMODULE self);

}  // namespace os::win32
