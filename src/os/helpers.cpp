#include "os/helpers.h"

namespace os {

bool ReadRegValue(HKEY root, const char* path, const char* name, DWORD& type, std::string& bytes) {
  HKEY key = nullptr;
  if (registry().RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  LONG rc = registry().RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS) {
    bytes.assign(size, '\0');
    rc = registry().RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size);
    bytes.resize(size);
  }
  registry().RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

DWORD ReadRegDword(HKEY root, const char* path, const char* name, DWORD def) {
  HKEY key = nullptr;
  if (registry().RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return def;
  DWORD type = REG_NONE, value = 0, size = sizeof value;
  LONG rc = registry().RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  registry().RegCloseKey(key);
  return (rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value) ? value : def;
}

void ScopedHandle::reset(HANDLE h) {
  if (h_ != nullptr && h_ != invalidHandle()) kernel().CloseHandle(h_);
  h_ = h;
}

}  // namespace os
