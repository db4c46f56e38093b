#include "emu/system.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "emu/identity.h"
#include "emu/kernel/kernel.h"

namespace emu {
namespace {
// S-1-5-18
constexpr std::uint8_t kLocalSystemSid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
}

System::System(Identity& identity, Kernel& kernel, Faults& faults) : identity_(identity), kernel_(kernel), faults_(faults) {}

os::BOOL System::GetVersionExA(os::OSVERSIONINFOA* info) {
  if (info == nullptr ||
      (info->dwOSVersionInfoSize != sizeof(os::OSVERSIONINFOA) && info->dwOSVersionInfoSize != sizeof(os::OSVERSIONINFOEXA))) {
    kernel_.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return os::FALSE;
  }
  if (identity_.versionQueryFails || faults_.check("GetVersionExA")) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  info->dwMajorVersion = identity_.majorVersion;
  info->dwMinorVersion = identity_.minorVersion;
  info->dwBuildNumber = identity_.buildNumber;
  info->dwPlatformId = identity_.platformId;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  if (info->dwOSVersionInfoSize == sizeof(os::OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<os::OSVERSIONINFOEXA*>(info);
    ex->wServicePackMajor = ex->wServicePackMinor = ex->wSuiteMask = 0;
    ex->wProductType = identity_.productType;
    ex->wReserved = 0;
  }
  return os::TRUE;
}

void System::GetSystemInfo(os::SYSTEM_INFO* info) {
  if (info == nullptr) return;
  *info = {};
  info->wProcessorArchitecture = identity_.architecture;
  info->dwPageSize = 4096;
  info->dwNumberOfProcessors = 2;
  info->dwAllocationGranularity = 65536;
}

os::BOOL System::IsWow64Process(os::HANDLE, os::BOOL* wow64) {
  if (wow64 == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  if (auto status = faults_.check("IsWow64Process")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  *wow64 = identity_.wow64 ? os::TRUE : os::FALSE;
  return os::TRUE;
}

os::HANDLE System::GetCurrentProcess() { return os::invalidHandle(); }

void System::GetLocalTime(os::SYSTEMTIME* t) {
  if (t == nullptr) return;
  if (identity_.fixedTime) {
    *t = *identity_.fixedTime;
    return;
  }
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  *t = {static_cast<os::WORD>(tm.tm_year + 1900), static_cast<os::WORD>(tm.tm_mon + 1), static_cast<os::WORD>(tm.tm_wday),
        static_cast<os::WORD>(tm.tm_mday), static_cast<os::WORD>(tm.tm_hour), static_cast<os::WORD>(tm.tm_min),
        static_cast<os::WORD>(tm.tm_sec), static_cast<os::WORD>(ms)};
}

os::BOOL System::CreateWellKnownSid(int type, const void*, void* sid, os::DWORD* sidSize) {
  if (auto status = faults_.check("CreateWellKnownSid")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  if (type != os::WinLocalSystemSid || sidSize == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  if (sid == nullptr || *sidSize < sizeof kLocalSystemSid) {
    *sidSize = sizeof kLocalSystemSid;
    kernel_.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return os::FALSE;
  }
  std::memcpy(sid, kLocalSystemSid, sizeof kLocalSystemSid);
  *sidSize = sizeof kLocalSystemSid;
  return os::TRUE;
}

os::BOOL System::CheckTokenMembership(os::HANDLE, const void* sid, os::BOOL* isMember) {
  if (auto status = faults_.check("CheckTokenMembership")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  if (sid == nullptr || isMember == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  *isMember = (identity_.localSystemToken && std::memcmp(sid, kLocalSystemSid, sizeof kLocalSystemSid) == 0) ? os::TRUE : os::FALSE;
  return os::TRUE;
}

// The machine's ANSI code page is Latin-1: every byte is the code point of the same value.
int System::MultiByteToWideChar(os::UINT, os::DWORD, const char* text, int length, char16_t* out, int outLength) {
  if (text == nullptr || length == 0 || length < -1 || outLength < 0) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = length == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(length);
  if (outLength == 0) return static_cast<int>(n);
  if (out == nullptr || n > static_cast<std::size_t>(outLength)) {
    kernel_.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  return static_cast<int>(n);
}

int System::WideCharToMultiByte(os::UINT, os::DWORD, const char16_t* text, int length, char* out, int outLength) {
  if (text == nullptr || length == 0 || length < -1 || outLength < 0) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = 0;
  if (length == -1) {
    while (text[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<std::size_t>(length);
  }
  if (outLength == 0) return static_cast<int>(n);
  if (out == nullptr || n > static_cast<std::size_t>(outLength)) {
    kernel_.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = text[i] < 0x100 ? static_cast<char>(text[i]) : '?';
  return static_cast<int>(n);
}

os::BOOL System::IsDBCSLeadByte(os::BYTE c) {
  switch (ansiCodePage_) {
    case 932: return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);  // Shift JIS
    case 936:
    case 949:
    case 950: return c >= 0x81 && c <= 0xFE;
    default: return false;
  }
}

}  // namespace emu
