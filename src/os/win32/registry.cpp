#include "os/win32/backend.h"
#include "os/win32/convert.h"

namespace os::win32 {
namespace {

class Win32Registry final : public os::Registry {
 public:
  LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, DWORD sam, HKEY* result) override {
    ::HKEY key = nullptr;
    LONG rc = ::RegOpenKeyExA(hkey(root), subKey, options, sam, &key);
    if (result) *result = key;
    return rc;
  }
  LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD reserved, char* cls, DWORD options, DWORD sam,
                       const SECURITY_ATTRIBUTES* sa, HKEY* result, DWORD* disposition) override {
    ::HKEY key = nullptr;
    LONG rc = ::RegCreateKeyExA(hkey(root), subKey, reserved, cls, options, sam, SecurityArg(sa), &key,
                                DwordArg(disposition));
    if (result) *result = key;
    return rc;
  }
  LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) override {
    return ::RegQueryValueExA(hkey(key), name, DwordArg(reserved), DwordArg(type), data, DwordArg(size));
  }
  LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) override {
    return ::RegSetValueExA(hkey(key), name, reserved, type, data, size);
  }
  LONG RegDeleteValueA(HKEY key, const char* name) override { return ::RegDeleteValueA(hkey(key), name); }
  LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize) override {
    return ::RegEnumKeyExA(hkey(key), index, name, DwordArg(nameSize), nullptr, nullptr, nullptr, nullptr);
  }
  LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                     DWORD* dataSize) override {
    return ::RegEnumValueA(hkey(key), index, name, DwordArg(nameSize), nullptr, DwordArg(type), data,
                           DwordArg(dataSize));
  }
  LONG RegCloseKey(HKEY key) override { return ::RegCloseKey(hkey(key)); }
};

class Win32Profile final : public os::Profile {
 public:
  DWORD GetPrivateProfileStringA(const char* app, const char* key, const char* def, char* out, DWORD size,
                                 const char* file) override {
    return ::GetPrivateProfileStringA(app, key, def, out, size, file);
  }
  UINT GetPrivateProfileIntA(const char* app, const char* key, int def, const char* file) override {
    return ::GetPrivateProfileIntA(app, key, def, file);
  }
  BOOL WritePrivateProfileStringA(const char* app, const char* key, const char* value, const char* file) override {
    return ::WritePrivateProfileStringA(app, key, value, file);
  }
};

}  // namespace

os::Registry& registry() {
  static Win32Registry instance;
  return instance;
}

os::Profile& profile() {
  static Win32Profile instance;
  return instance;
}

}  // namespace os::win32
