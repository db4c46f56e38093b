#include "os/win32/backend.h"
#include "os/win32/convert.h"

#include <cstddef>

namespace os::win32 {
namespace {

static_assert(sizeof(os::OSVERSIONINFOA) == sizeof(::OSVERSIONINFOA));
static_assert(sizeof(os::OSVERSIONINFOEXA) == sizeof(::OSVERSIONINFOEXA));
static_assert(offsetof(os::OSVERSIONINFOEXA, wServicePackMajor) == offsetof(::OSVERSIONINFOEXA, wServicePackMajor));
static_assert(offsetof(os::OSVERSIONINFOEXA, wProductType) == offsetof(::OSVERSIONINFOEXA, wProductType));
static_assert(sizeof(os::SYSTEM_INFO) == sizeof(::SYSTEM_INFO));
static_assert(offsetof(os::SYSTEM_INFO, dwPageSize) == offsetof(::SYSTEM_INFO, dwPageSize));
static_assert(offsetof(os::SYSTEM_INFO, dwActiveProcessorMask) == offsetof(::SYSTEM_INFO, dwActiveProcessorMask));
static_assert(offsetof(os::SYSTEM_INFO, wProcessorLevel) == offsetof(::SYSTEM_INFO, wProcessorLevel));
static_assert(sizeof(os::SYSTEMTIME) == sizeof(::SYSTEMTIME));

using CreateWellKnownSidFn = ::BOOL(WINAPI*)(::WELL_KNOWN_SID_TYPE, ::PSID, ::PSID, ::DWORD*);
using CheckTokenMembershipFn = ::BOOL(WINAPI*)(::HANDLE, ::PSID, ::BOOL*);

// advapi32's entry points, looked up when first needed; null when the system lacks them.
template <class Fn>
Fn advapi32(const char* name) {
  ::HMODULE module = ::GetModuleHandleA("advapi32.dll");
  if (module == nullptr) module = ::LoadLibraryA("advapi32.dll");
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

class Win32System final : public os::System {
 public:
  BOOL GetVersionExA(OSVERSIONINFOA* info) override {
    if (info == nullptr) return ::GetVersionExA(nullptr);
    // The API decides by the size field which record it fills; a local of the larger kind takes
    // either, and only the caller's record size is copied back.
    ::OSVERSIONINFOEXA v{};
    v.dwOSVersionInfoSize = info->dwOSVersionInfoSize;
    BOOL ok = ::GetVersionExA(reinterpret_cast<::OSVERSIONINFOA*>(&v));
    if (!ok) return ok;
    if (info->dwOSVersionInfoSize == sizeof(os::OSVERSIONINFOEXA))
      copyRecord(*reinterpret_cast<os::OSVERSIONINFOEXA*>(info), v);
    else
      std::memcpy(info, &v, sizeof(os::OSVERSIONINFOA));
    return ok;
  }
  void GetSystemInfo(SYSTEM_INFO* info) override {
    ::SYSTEM_INFO si{};
    ::GetSystemInfo(&si);
    copyRecord(*info, si);
  }
  BOOL IsWow64Process(HANDLE process, BOOL* wow64) override { return ::IsWow64Process(process, wow64); }
  HANDLE GetCurrentProcess() override { return ::GetCurrentProcess(); }
  void GetLocalTime(SYSTEMTIME* time) override {
    ::SYSTEMTIME t{};
    ::GetLocalTime(&t);
    copyRecord(*time, t);
  }
  BOOL CreateWellKnownSid(int type, const void* domainSid, void* sid, DWORD* sidSize) override {
    static const auto fn = advapi32<CreateWellKnownSidFn>("CreateWellKnownSid");
    if (fn == nullptr) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return 0;
    }
    return fn(static_cast<::WELL_KNOWN_SID_TYPE>(type), const_cast<void*>(domainSid), sid, DwordArg(sidSize));
  }
  BOOL CheckTokenMembership(HANDLE token, const void* sid, BOOL* isMember) override {
    static const auto fn = advapi32<CheckTokenMembershipFn>("CheckTokenMembership");
    if (fn == nullptr) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return 0;
    }
    return fn(token, const_cast<void*>(sid), isMember);
  }
  int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, char16_t* out,
                          int outLength) override {
    return ::MultiByteToWideChar(codePage, flags, text, length, wide(out), outLength);
  }
  int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* text, int length, char* out,
                          int outLength) override {
    return ::WideCharToMultiByte(codePage, flags, wide(text), length, out, outLength, nullptr, nullptr);
  }
  BOOL IsDBCSLeadByte(BYTE c) override { return ::IsDBCSLeadByte(c); }
};

class Win32Modules final : public os::Modules {
 public:
  HMODULE LoadLibraryA(const char* name) override { return ::LoadLibraryA(name); }
  HMODULE LoadLibraryExA(const char* name, HANDLE file, DWORD flags) override {
    return ::LoadLibraryExA(name, file, flags);
  }
  FARPROC GetProcAddress(HMODULE module, const char* name) override {
    return reinterpret_cast<FARPROC>(::GetProcAddress(hmodule(module), name));
  }
  BOOL FreeLibrary(HMODULE module) override { return ::FreeLibrary(hmodule(module)); }
  BOOL DisableThreadLibraryCalls(HMODULE module) override { return ::DisableThreadLibraryCalls(hmodule(module)); }
};

class Win32Heap final : public os::Heap {
 public:
  HANDLE GetProcessHeap() override { return ::GetProcessHeap(); }
  void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) override { return ::HeapAlloc(heap, flags, bytes); }
  void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, SIZE_T bytes) override {
    return ::HeapReAlloc(heap, flags, block, bytes);
  }
  BOOL HeapFree(HANDLE heap, DWORD flags, void* block) override { return ::HeapFree(heap, flags, block); }
};

class Win32Devices final : public os::Devices {
 public:
  HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa, DWORD disposition,
                     DWORD flags, HANDLE templateFile) override {
    return ::CreateFileA(name, access, share, SecurityArg(sa), disposition, flags, templateFile);
  }
  BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                       DWORD* bytesReturned, void* overlapped) override {
    return ::DeviceIoControl(device, code, const_cast<void*>(in), inSize, out, outSize, DwordArg(bytesReturned),
                             static_cast<::OVERLAPPED*>(overlapped));
  }
};

}  // namespace

os::System& system() {
  static Win32System instance;
  return instance;
}

os::Modules& modules() {
  static Win32Modules instance;
  return instance;
}

os::Heap& heap() {
  static Win32Heap instance;
  return instance;
}

os::Devices& devices() {
  static Win32Devices instance;
  return instance;
}

}  // namespace os::win32
