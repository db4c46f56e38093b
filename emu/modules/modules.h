// Loadable modules of the emulated machine. A module loads only when its file exists in the
// emulated file system; its code is one of the machine's built-in implementations, chosen by
// file name.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "emu/util.h"
#include "os/os.h"

namespace emu {

class Fs;
class Identity;
class Kernel;

class Modules final : public os::Modules {
 public:
  using Exports = std::map<std::string, os::FARPROC>;

  Modules(Fs& fs, Identity& identity, Kernel& kernel, Faults& faults, Journal& journal);

  os::HMODULE LoadLibraryA(const char* name) override;
  os::HMODULE LoadLibraryExA(const char* name, os::HANDLE file, os::DWORD flags) override;
  os::FARPROC GetProcAddress(os::HMODULE module, const char* name) override;
  os::BOOL FreeLibrary(os::HMODULE module) override;
  os::BOOL DisableThreadLibraryCalls(os::HMODULE module) override;

  // Control surface.
  // The code behind a file name such as "qzHash.dll"; replaces any earlier one.
  void provide(const std::string& fileName, Exports exports);
  // The library's own module: a handle that GetModuleFileNameA resolves to `path`.
  os::HMODULE self(const std::string& path);
  unsigned loadCount(const std::string& fileName) const;  // modules of that name loaded now
  std::string pathOf(os::HMODULE module) const;
  bool threadCallsDisabled(os::HMODULE module) const;

 private:
  struct Loaded {
    std::string path;
    std::string fileName;  // lower case
    unsigned refs = 0;
    bool threadCallsOff = false;
  };
  // `flags`: the LOAD_LIBRARY_SEARCH_* bits of LoadLibraryExA, 0 for the standard search.
  os::HMODULE load(const std::string& name, os::DWORD flags);
  std::string locate(const std::string& name, os::DWORD flags) const;

  Fs& fs_;
  Identity& identity_;
  Kernel& kernel_;
  Faults& faults_;
  Journal& journal_;
  mutable std::mutex mutex_;
  std::map<std::string, Exports> code_;  // by lower-case file name
  std::map<std::uintptr_t, Loaded> loaded_;
  std::uintptr_t nextBase_ = 0x10000000;
};

}  // namespace emu
