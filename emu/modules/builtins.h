// The code of the modules the machine can load: qzHash.dll, QzDbg64.dll and Kernel32.dll.
#pragma once

namespace emu {
class Modules;
void provideBuiltinModules(Modules& modules);
}
