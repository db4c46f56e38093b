#include "emu/modules/modules.h"

#include "emu/fs/fs.h"
#include "emu/identity.h"
#include "emu/kernel/kernel.h"

namespace emu {

Modules::Modules(Fs& fs, Identity& identity, Kernel& kernel, Faults& faults, Journal& journal)
    : fs_(fs), identity_(identity), kernel_(kernel), faults_(faults), journal_(journal) {
  fs_.setModulePathResolver(
      [](void* self, os::HMODULE m) { return static_cast<Modules*>(self)->pathOf(m); }, this);
}

void Modules::provide(const std::string& fileName, Exports exports) {
  std::lock_guard lock(mutex_);
  code_[lower(fileName)] = std::move(exports);
}

namespace {
constexpr os::DWORD kSearchDllLoadDir = 0x100;
constexpr os::DWORD kSearchUserDirs = 0x400;
constexpr os::DWORD kSearchDefaultDirs = 0x1000;
constexpr os::DWORD kSearchFlags = kSearchDllLoadDir | os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR | kSearchUserDirs |
                                   os::LOAD_LIBRARY_SEARCH_SYSTEM32 | kSearchDefaultDirs;
}  // namespace

// A path names the file itself; a bare name is searched for as Windows does: the application's
// folder, the system folder, the Windows folder, the current folder and PATH. With search flags
// only the folders they name are searched (there are no user folders on this machine).
std::string Modules::locate(const std::string& name, os::DWORD flags) const {
  if (name.find_first_of("\\/:") != std::string::npos) return fs_.exists(name) ? name : std::string();
  std::vector<std::string> folders;
  if (flags & kSearchFlags) {
    if (flags & (os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR | kSearchDefaultDirs)) folders.push_back(identity_.hostFolder());
    if (flags & (os::LOAD_LIBRARY_SEARCH_SYSTEM32 | kSearchDefaultDirs)) folders.push_back(identity_.systemDirectory + "\\");
  } else {
    folders = {identity_.hostFolder(), identity_.systemDirectory + "\\", identity_.windowsDirectory + "\\",
               identity_.currentDirectory + "\\"};
    for (const std::string& p : identity_.searchPath) folders.push_back(p + "\\");
  }
  for (const std::string& f : folders)
    if (fs_.exists(f + name)) return f + name;
  return {};
}

os::HMODULE Modules::load(const std::string& name, os::DWORD flags) {
  if (auto status = faults_.check("LoadLibrary")) {
    kernel_.SetLastError(*status);
    return nullptr;
  }
  std::string path = locate(name, flags);
  std::string file = lower(path.substr(path.find_last_of("\\/") + 1));
  std::lock_guard lock(mutex_);
  if (path.empty() || !code_.count(file)) {
    kernel_.SetLastError(os::ERROR_MOD_NOT_FOUND);
    journal_.record("LoadLibrary", name, os::ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  for (auto& [base, m] : loaded_) {
    if (iequals(m.path, path)) {
      ++m.refs;
      journal_.record("LoadLibrary", path, 0);
      return reinterpret_cast<os::HMODULE>(base);
    }
  }
  std::uintptr_t base = nextBase_;
  nextBase_ += 0x100000;
  loaded_[base] = {path, file, 1, false};
  journal_.record("LoadLibrary", path, 0);
  return reinterpret_cast<os::HMODULE>(base);
}

os::HMODULE Modules::LoadLibraryA(const char* name) {
  if (name == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(name, 0);
}

os::HMODULE Modules::LoadLibraryExA(const char* name, os::HANDLE, os::DWORD flags) {
  if (name == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return load(name, flags);
}

os::FARPROC Modules::GetProcAddress(os::HMODULE module, const char* name) {
  if (auto status = faults_.check("GetProcAddress")) {
    kernel_.SetLastError(*status);
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(reinterpret_cast<std::uintptr_t>(module));
  if (it == loaded_.end()) {
    kernel_.SetLastError(os::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto code = code_.find(it->second.fileName);
  // A "name" below 0x10000 is an ordinal; no built-in module exports by ordinal.
  if (reinterpret_cast<std::uintptr_t>(name) < 0x10000 || code == code_.end() || !code->second.count(name) ||
      code->second.at(name) == nullptr) {
    kernel_.SetLastError(os::ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return code->second.at(name);
}

os::BOOL Modules::FreeLibrary(os::HMODULE module) {
  if (auto status = faults_.check("FreeLibrary")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(reinterpret_cast<std::uintptr_t>(module));
  if (it == loaded_.end() || it->second.path == identity_.libraryPath) {
    kernel_.SetLastError(os::ERROR_INVALID_HANDLE);
    return os::FALSE;
  }
  journal_.record("FreeLibrary", it->second.path, 0);
  if (--it->second.refs == 0) loaded_.erase(it);
  return os::TRUE;
}

os::BOOL Modules::DisableThreadLibraryCalls(os::HMODULE module) {
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(reinterpret_cast<std::uintptr_t>(module));
  if (it == loaded_.end()) {
    kernel_.SetLastError(os::ERROR_INVALID_HANDLE);
    return os::FALSE;
  }
  it->second.threadCallsOff = true;
  return os::TRUE;
}

os::HMODULE Modules::self(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& [base, m] : loaded_)
    if (m.path == path) return reinterpret_cast<os::HMODULE>(base);
  std::uintptr_t base = nextBase_;
  nextBase_ += 0x100000;
  loaded_[base] = {path, lower(path.substr(path.find_last_of('\\') + 1)), 1, false};
  return reinterpret_cast<os::HMODULE>(base);
}

unsigned Modules::loadCount(const std::string& fileName) const {
  std::lock_guard lock(mutex_);
  unsigned n = 0;
  for (const auto& [base, m] : loaded_)
    if (m.fileName == lower(fileName)) n += m.refs;
  return n;
}

std::string Modules::pathOf(os::HMODULE module) const {
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(reinterpret_cast<std::uintptr_t>(module));
  return it == loaded_.end() ? std::string() : it->second.path;
}

bool Modules::threadCallsDisabled(os::HMODULE module) const {
  std::lock_guard lock(mutex_);
  auto it = loaded_.find(reinterpret_cast<std::uintptr_t>(module));
  return it != loaded_.end() && it->second.threadCallsOff;
}

}  // namespace emu
