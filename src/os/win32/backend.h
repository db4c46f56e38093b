// The interfaces of the Windows backend, one process-wide instance each.
#pragma once

#include "os/fwp.h"

namespace os::win32 {

os::Devices& devices();
os::Registry& registry();
os::Profile& profile();
os::Kernel& kernel();
os::Files& files();
os::System& system();
os::Modules& modules();
os::Heap& heap();
os::FilterEngine& engine();

}  // namespace os::win32
