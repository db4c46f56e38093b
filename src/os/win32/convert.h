// Conversions at the boundary between the seam's types and the platform headers' types.
#pragma once

// The seam's headers come first: the platform headers define many of its names as macros,
// which must not reach the seam's own declarations.
#include "os/os.h"

#include <windows.h>

#include <cstring>
#include <type_traits>

namespace os::win32 {

static_assert(sizeof(os::DWORD) == sizeof(::DWORD) && sizeof(os::LONG) == sizeof(::LONG));
static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 text passes as wchar_t");
static_assert(std::is_same_v<os::BOOL, ::BOOL> && std::is_same_v<os::UINT, ::UINT>);

// A DWORD argument the callee may read and write: Windows' DWORD is unsigned long, the seam's
// a 32-bit unsigned int, so the value goes through a local of the right type.
class DwordArg {
 public:
  explicit DwordArg(os::DWORD* target) : target_(target), value_(target ? *target : 0) {}
  ~DwordArg() {
    if (target_) *target_ = value_;
  }
  DwordArg(const DwordArg&) = delete;
  DwordArg& operator=(const DwordArg&) = delete;
  operator ::DWORD*() { return target_ ? &value_ : nullptr; }

 private:
  os::DWORD* target_;
  ::DWORD value_;
};

// Records whose layouts are the same on both sides are copied byte for byte.
template <class To, class From>
void copyRecord(To& to, const From& from) {
  static_assert(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>);
  std::memcpy(&to, &from, sizeof(To));
}

inline ::HKEY hkey(os::HKEY key) { return reinterpret_cast<::HKEY>(key); }
inline ::HMODULE hmodule(os::HMODULE module) { return reinterpret_cast<::HMODULE>(module); }
inline const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline wchar_t* wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

// The seam's SECURITY_ATTRIBUTES as the API takes it; the descriptor is passed through as given.
class SecurityArg {
 public:
  explicit SecurityArg(const os::SECURITY_ATTRIBUTES* sa) : given_(sa != nullptr) {
    if (sa) value_ = {sa->nLength, sa->lpSecurityDescriptor, sa->bInheritHandle};
  }
  operator ::SECURITY_ATTRIBUTES*() { return given_ ? &value_ : nullptr; }

 private:
  bool given_;
  ::SECURITY_ATTRIBUTES value_{};
};

}  // namespace os::win32
