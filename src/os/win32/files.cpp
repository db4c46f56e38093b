#include "os/win32/backend.h"
#include "os/win32/convert.h"

#include <cstddef>
#include <cstdio>

namespace os::win32 {
namespace {

static_assert(sizeof(os::WIN32_FIND_DATAA) == sizeof(::WIN32_FIND_DATAA));
static_assert(offsetof(os::WIN32_FIND_DATAA, cFileName) == offsetof(::WIN32_FIND_DATAA, cFileName));
static_assert(offsetof(os::WIN32_FIND_DATAA, cAlternateFileName) == offsetof(::WIN32_FIND_DATAA, cAlternateFileName));
static_assert(offsetof(os::WIN32_FIND_DATAA, nFileSizeLow) == offsetof(::WIN32_FIND_DATAA, nFileSizeLow));

std::FILE* stream(os::FILE* f) { return static_cast<std::FILE*>(f); }

class Win32Files final : public os::Files {
 public:
  explicit Win32Files() = default;

  os::FILE* fopen(const char* path, const char* mode) override { return std::fopen(path, mode); }
  int fclose(os::FILE* f) override { return std::fclose(stream(f)); }
  SIZE_T fread(void* buffer, SIZE_T size, SIZE_T count, os::FILE* f) override {
    return std::fread(buffer, size, count, stream(f));
  }
  SIZE_T fwrite(const void* buffer, SIZE_T size, SIZE_T count, os::FILE* f) override {
    return std::fwrite(buffer, size, count, stream(f));
  }
  int fseek(os::FILE* f, long offset, int origin) override { return std::fseek(stream(f), offset, origin); }
  long ftell(os::FILE* f) override { return std::ftell(stream(f)); }
  int remove(const char* path) override { return std::remove(path); }
  BOOL MoveFileExA(const char* from, const char* to, DWORD flags) override { return ::MoveFileExA(from, to, flags); }

  HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) override {
    ::WIN32_FIND_DATAA found{};
    HANDLE h = ::FindFirstFileA(pattern, &found);
    if (h != INVALID_HANDLE_VALUE && data) copyRecord(*data, found);
    return h;
  }
  BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) override {
    ::WIN32_FIND_DATAA found{};
    BOOL ok = ::FindNextFileA(find, &found);
    if (ok && data) copyRecord(*data, found);
    return ok;
  }
  BOOL FindClose(HANDLE find) override { return ::FindClose(find); }
  DWORD GetFileAttributesA(const char* path) override { return ::GetFileAttributesA(path); }
  DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle) override {
    return ::GetFileVersionInfoSizeA(path, DwordArg(handle));
  }
  BOOL GetFileVersionInfoA(const char* path, DWORD handle, DWORD size, void* data) override {
    return ::GetFileVersionInfoA(path, handle, size, data);
  }
  BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* length) override {
    return ::VerQueryValueA(block, subBlock, buffer, length);
  }
  DWORD QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD max) override {
    return ::QueryDosDeviceW(wide(deviceName), wide(targetPath), max);
  }
  DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size) override {
    return ::GetModuleFileNameA(hmodule(module), path, size);
  }
  DWORD GetShortPathNameA(const char* longPath, char* shortPath, DWORD size) override {
    return ::GetShortPathNameA(longPath, shortPath, size);
  }
};

}  // namespace

os::Files& files() {
  static Win32Files instance;
  return instance;
}

}  // namespace os::win32
