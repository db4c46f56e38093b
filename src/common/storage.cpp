#include "common/storage.h"

#include <cstdio>
#include <memory>

#include "common/security.h"

namespace QzCommon::Storage {
namespace {

constexpr const char* kIniSource = "src/Common/srclib/QzComn_IniFile";
constexpr const char* kRegistrySource = "src/Common/srclib/QzComn_Registry";

[[noreturn]] void raise(std::uint32_t code, const char* file) { throw new Exception(code, file); }

std::string withBackslash(std::string folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

}  // namespace

// The no-throw variants turn a storage exception into the default and an error code.
template <class T, class F>
static T noThrow(F f, T def, std::uint32_t* error) {
  try {
    return f();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    if (error) *error = e->code();
    return def;
  }
}

bool Base::ReadBinaryNoThrow(const std::string& name, std::vector<std::uint8_t>& out, std::uint32_t* error) {
  return noThrow<bool>([&] { return ReadBinary(name, out); }, false, error);
}

std::string Base::ReadStringNoThrow(const std::string& name, const std::string& def, std::uint32_t* error) {
  return noThrow<std::string>([&] { return ReadString(name, def); }, def, error);
}

std::uint32_t Base::ReadIntNoThrow(const std::string& name, std::uint32_t def, std::uint32_t* error) {
  return noThrow<std::uint32_t>([&] { return ReadInt(name, def); }, def, error);
}

// ---- IniFile ----

bool IniFile::Open(const Key& key, const std::string& subkey) {
  std::string path = withBackslash(key.folder) + key.fileOrPath;
  if (key.folder.empty() && key.fileOrPath.empty()) path.clear();
  if (path.empty() || subkey.empty()) raise(kBadArguments, kIniSource);
  path_ = path;
  section_ = subkey;
  return true;
}

bool IniFile::Create(const Key& key, const std::string& subkey) { return Open(key, subkey); }

void IniFile::checkArguments(const std::string& name) const {
  if (path_.empty() || section_.empty() || name.empty()) raise(kBadArguments, kIniSource);
}

std::uint32_t IniFile::ReadInt(const std::string& name, std::uint32_t def) {
  checkArguments(name);
  return os::profile().GetPrivateProfileIntA(section_.c_str(), name.c_str(), static_cast<int>(def), path_.c_str());
}

std::string IniFile::ReadString(const std::string& name, const std::string& def) {
  checkArguments(name);
  // A value that filled the buffer may have been cut: read again with more room.
  std::vector<char> buffer(256);
  for (;;) {
    os::DWORD n = os::profile().GetPrivateProfileStringA(section_.c_str(), name.c_str(), def.c_str(), buffer.data(),
                                                         static_cast<os::DWORD>(buffer.size()), path_.c_str());
    if (n != buffer.size() - 1) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() + 256);
  }
}

bool IniFile::WriteString(const std::string& name, const std::string& value) {
  checkArguments(name);
  if (!os::profile().WritePrivateProfileStringA(section_.c_str(), name.c_str(), value.c_str(), path_.c_str()))
    raise(os::kernel().GetLastError(), kIniSource);
  return true;
}

bool IniFile::WriteInt(const std::string& name, std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%u", value);
  return WriteString(name, text);
}

// Flushing the system's cache of the file is reported by a zero result, so only a system
// error counts as a failure.
bool IniFile::Flush() {
  if (path_.empty()) raise(kBadArguments, kIniSource);
  os::kernel().SetLastError(0);
  if (!os::profile().WritePrivateProfileStringA(nullptr, nullptr, nullptr, path_.c_str())) {
    os::DWORD error = os::kernel().GetLastError();
    if (error != 0) raise(error, kIniSource);
  }
  return true;
}

bool IniFile::Close(const int& flush) {
  if (flush == 1) Flush();
  path_.clear();
  section_.clear();
  return true;
}

// ---- Registry ----

Registry::~Registry() {
  if (key_ != nullptr) os::registry().RegCloseKey(key_);
}

bool Registry::openWith(const Key& key, const std::string& subkey, os::DWORD access) {
  std::string path = withBackslash(key.fileOrPath) + subkey;
  if (key.root == nullptr || path.empty()) raise(kBadArguments, kRegistrySource);
  os::HKEY opened = nullptr;
  os::LONG rc = os::registry().RegOpenKeyExA(key.root, path.c_str(), 0, access, &opened);
  if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
  if (key_ != nullptr) os::registry().RegCloseKey(key_);
  root_ = key.root;
  key_ = opened;
  path_ = path;
  return true;
}

bool Registry::Open(const Key& key, const std::string& subkey) { return openWith(key, subkey, os::KEY_READ); }
bool Registry::OpenForWrite(const Key& key, const std::string& subkey) {
  return openWith(key, subkey, os::DELETE_RIGHT | os::KEY_SET_VALUE);
}
bool Registry::OpenForQuery(const Key& key, const std::string& subkey) {
  return openWith(key, subkey, os::KEY_QUERY_VALUE | os::KEY_ENUMERATE_SUB_KEYS);
}

bool Registry::Create(const Key& key, const std::string& subkey) {
  std::string path = withBackslash(key.fileOrPath) + subkey;
  if (key.root == nullptr || path.empty()) raise(kBadArguments, kRegistrySource);
  AccessControl::SecurityAttributes sa(AccessControl::kRegistryKey, false);
  os::HKEY created = nullptr;
  os::DWORD disposition = 0;
  os::LONG rc = os::registry().RegCreateKeyExA(key.root, path.c_str(), 0, nullptr, 0, os::KEY_ALL_ACCESS_LIMITED,
                                               sa.get(), &created, &disposition);
  if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
  if (key_ != nullptr) os::registry().RegCloseKey(key_);
  root_ = key.root;
  key_ = created;
  path_ = path;
  return true;
}

void Registry::checkOpen() const {
  if (root_ == nullptr || key_ == nullptr || path_.empty()) raise(kInvalidHandle, kRegistrySource);
}

std::uint32_t Registry::ReadInt(const std::string& name, std::uint32_t) {
  checkOpen();
  os::DWORD type = 0, value = 0, size = sizeof value;
  os::LONG rc = os::registry().RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<os::BYTE*>(&value), &size);
  if (rc == static_cast<os::LONG>(os::ERROR_MORE_DATA)) raise(kInvalidData, kRegistrySource);
  if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
  if (type != os::REG_DWORD || size != sizeof value) raise(kInvalidData, kRegistrySource);
  return value;
}

std::string Registry::readTyped(const std::string& name, os::DWORD want) {
  checkOpen();
  os::DWORD type = 0, size = 0;
  os::LONG rc = os::registry().RegQueryValueExA(key_, name.c_str(), nullptr, &type, nullptr, &size);
  if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
  if (type != want) raise(kInvalidData, kRegistrySource);
  std::string data(size, '\0');
  os::DWORD second = size;
  rc = os::registry().RegQueryValueExA(key_, name.c_str(), nullptr, &type, reinterpret_cast<os::BYTE*>(data.data()), &second);
  if (rc == static_cast<os::LONG>(os::ERROR_MORE_DATA)) raise(kInvalidData, kRegistrySource);
  if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
  if (type != want || second != size) raise(kInvalidData, kRegistrySource);
  return data;
}

std::string Registry::ReadString(const std::string& name, const std::string&) {
  std::string data = readTyped(name, os::REG_SZ);
  std::size_t end = data.find('\0');
  return end == std::string::npos ? data : data.substr(0, end);
}

bool Registry::ReadBinary(const std::string& name, std::vector<std::uint8_t>& out) {
  std::string data = readTyped(name, os::REG_BINARY);
  out.assign(data.begin(), data.end());
  return true;
}

void Registry::write(const std::string& name, os::DWORD type, const void* data, std::size_t size) {
  checkOpen();
  os::LONG rc = os::registry().RegSetValueExA(key_, name.c_str(), 0, type, static_cast<const os::BYTE*>(data),
                                              static_cast<os::DWORD>(size));
  if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
}

bool Registry::WriteInt(const std::string& name, std::uint32_t value) {
  write(name, os::REG_DWORD, &value, sizeof value);
  return true;
}

bool Registry::WriteString(const std::string& name, const std::string& value) {
  write(name, os::REG_SZ, value.c_str(), value.size() + 1);
  return true;
}

bool Registry::WriteBinary(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  write(name, os::REG_BINARY, bytes.data(), bytes.size());
  return true;
}

bool Registry::EnumKeys(std::vector<std::string>& names) {
  checkOpen();
  for (os::DWORD i = 0;; ++i) {
    char name[256];
    os::DWORD size = sizeof name;
    os::LONG rc = os::registry().RegEnumKeyExA(key_, i, name, &size);
    if (rc == static_cast<os::LONG>(os::ERROR_NO_MORE_ITEMS)) return true;
    if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
    names.emplace_back(name, size);
  }
}

bool Registry::EnumValues(std::vector<std::string>& names) {
  checkOpen();
  for (os::DWORD i = 0;; ++i) {
    char name[16384];
    os::DWORD size = sizeof name;
    os::LONG rc = os::registry().RegEnumValueA(key_, i, name, &size, nullptr, nullptr, nullptr);
    if (rc == static_cast<os::LONG>(os::ERROR_NO_MORE_ITEMS)) return true;
    if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
    names.emplace_back(name, size);
  }
}

bool Registry::Flush() {
  checkOpen();
  return true;
}

bool Registry::Close(const int& flush) {
  if (flush == 1) Flush();
  if (key_ != nullptr) {
    os::LONG rc = os::registry().RegCloseKey(key_);
    key_ = nullptr;
    root_ = nullptr;
    path_.clear();
    if (rc != 0) raise(static_cast<std::uint32_t>(rc), kRegistrySource);
  }
  return true;
}

}  // namespace QzCommon::Storage
