// The emulated file system: drive letters mapped onto host folders, with Windows path rules
// (backslashes, case-insensitive names, wild cards), version resources and DOS device names.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "emu/util.h"
#include "os/os.h"

namespace emu {

class Identity;
class Kernel;

class Fs final : public os::Files {
 public:
  Fs(Identity& identity, Kernel& kernel, Faults& faults, Journal& journal);

  // os::Files
  os::FILE* fopen(const char* path, const char* mode) override;
  int fclose(os::FILE* f) override;
  os::SIZE_T fread(void* buffer, os::SIZE_T size, os::SIZE_T count, os::FILE* f) override;
  os::SIZE_T fwrite(const void* buffer, os::SIZE_T size, os::SIZE_T count, os::FILE* f) override;
  int fseek(os::FILE* f, long offset, int origin) override;
  long ftell(os::FILE* f) override;
  int remove(const char* path) override;
  os::BOOL MoveFileExA(const char* from, const char* to, os::DWORD flags) override;
  os::HANDLE FindFirstFileA(const char* pattern, os::WIN32_FIND_DATAA* data) override;
  os::BOOL FindNextFileA(os::HANDLE find, os::WIN32_FIND_DATAA* data) override;
  os::BOOL FindClose(os::HANDLE find) override;
  os::DWORD GetFileAttributesA(const char* path) override;
  os::DWORD GetFileVersionInfoSizeA(const char* path, os::DWORD* handle) override;
  os::BOOL GetFileVersionInfoA(const char* path, os::DWORD handle, os::DWORD size, void* data) override;
  os::BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, os::UINT* length) override;
  os::DWORD QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, os::DWORD max) override;
  os::DWORD GetModuleFileNameA(os::HMODULE module, char* path, os::DWORD size) override;
  os::DWORD GetShortPathNameA(const char* longPath, char* shortPath, os::DWORD size) override;

  // Control surface.
  void mapDrive(char letter, const std::filesystem::path& hostFolder);
  // The device name QueryDosDeviceW gives for a mapped drive, in place of "\\Device\\HarddiskVolumeN".
  void setDosDevice(char letter, const std::string& target);
  // The host path a Windows path names (existing entries matched without regard to case);
  // nullopt for a path on no mapped drive or a malformed one.
  std::optional<std::filesystem::path> hostPath(const std::string& windowsPath) const;
  bool writeFile(const std::string& windowsPath, const std::string& bytes);
  std::optional<std::string> readFile(const std::string& windowsPath) const;
  bool exists(const std::string& windowsPath) const;
  bool removeFile(const std::string& windowsPath);
  // Module handle -> Windows path, for GetModuleFileNameA on loaded modules.
  void setModulePathResolver(std::string (*resolve)(void* context, os::HMODULE), void* context);

 private:
  std::optional<std::string> absolute(const std::string& windowsPath) const;
  bool isText(os::FILE* f) const;
  os::DWORD missingError(const std::optional<std::filesystem::path>& host) const;

  Identity& identity_;
  Kernel& kernel_;
  Faults& faults_;
  Journal& journal_;
  mutable std::mutex mutex_;
  std::map<char, std::filesystem::path> drives_;
  std::map<char, std::string> dosDevices_;
  std::map<void*, bool> streams_;  // open streams: true for text mode
  std::string (*modulePath_)(void*, os::HMODULE) = nullptr;
  void* modulePathContext_ = nullptr;
};

// GetPrivateProfileString and friends over the emulated file system, as Windows reads INI
// files: case-insensitive sections and keys, the first match wins.
class Profile final : public os::Profile {
 public:
  Profile(Fs& fs, Identity& identity, Kernel& kernel, Faults& faults);
  os::DWORD GetPrivateProfileStringA(const char* app, const char* key, const char* def, char* out, os::DWORD size,
                                     const char* file) override;
  os::UINT GetPrivateProfileIntA(const char* app, const char* key, int def, const char* file) override;
  os::BOOL WritePrivateProfileStringA(const char* app, const char* key, const char* value, const char* file) override;

 private:
  std::string pathOf(const char* file) const;
  Fs& fs_;
  Identity& identity_;
  Kernel& kernel_;
  Faults& faults_;
  std::mutex mutex_;
};

}  // namespace emu
