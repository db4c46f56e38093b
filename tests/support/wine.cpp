#include "support/wine.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qztest {

std::string wineVersion() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  auto get = ntdll ? reinterpret_cast<const char* (*)()>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                   : nullptr;
  if (get != nullptr) return get();
#endif
  return {};
}

}  // namespace qztest
