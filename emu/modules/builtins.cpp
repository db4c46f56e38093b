#include "emu/modules/builtins.h"

#include "emu/machine.h"

namespace emu {
namespace {

Machine& machine() { return *Machine::current(); }

extern "C" {
int emuQzDbgInitialize(void** handle, const void* settings) { return machine().bridge().initialize(handle, settings); }
int emuQzDbgTrace(void* handle, const os::SYSTEMTIME* time, const char16_t* line) {
  return machine().bridge().trace(handle, time, line);
}
int emuQzDbgUninitialize(void* handle) { return machine().bridge().uninitialize(handle); }
int emuQzCfwGetHashValue(const void*, unsigned, void*) { return 0; }
os::BOOL emuIsWow64Process(os::HANDLE process, os::BOOL* wow64) { return machine().system().IsWow64Process(process, wow64); }
void emuGetNativeSystemInfo(os::SYSTEM_INFO* info) { machine().system().GetSystemInfo(info); }
void emuGetSystemInfo(os::SYSTEM_INFO* info) { machine().system().GetSystemInfo(info); }
}

template <class F>
os::FARPROC proc(F f) {
  return reinterpret_cast<os::FARPROC>(f);
}

}  // namespace

void provideBuiltinModules(Modules& modules) {
  modules.provide("QzDbg64.dll", {{"QzDbgInitialize", proc(&emuQzDbgInitialize)},
                                  {"QzDbgTrace", proc(&emuQzDbgTrace)},
                                  {"QzDbgUninitialize", proc(&emuQzDbgUninitialize)}});
  modules.provide("qzHash.dll", {{"qzCfwGetHashValue", proc(&emuQzCfwGetHashValue)}});
  modules.provide("Kernel32.dll", {{"IsWow64Process", proc(&emuIsWow64Process)},
                                   {"GetSystemInfo", proc(&emuGetSystemInfo)},
                                   {"GetNativeSystemInfo", proc(&emuGetNativeSystemInfo)}});
}

}  // namespace emu
