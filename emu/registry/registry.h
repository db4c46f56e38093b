// The emulated registry: typed values under HKEY_LOCAL_MACHINE, saved and loaded as the
// registry editor's .reg text.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/util.h"
#include "os/os.h"

namespace emu {

class Registry final : public os::Registry {
 public:
  struct Value {
    os::DWORD type = os::REG_NONE;
    std::string bytes;
  };

  Registry(Faults& faults, Journal& journal);
  ~Registry() override;

  // os::Registry
  os::LONG RegOpenKeyExA(os::HKEY root, const char* subKey, os::DWORD options, os::DWORD sam, os::HKEY* result) override;
  os::LONG RegCreateKeyExA(os::HKEY root, const char* subKey, os::DWORD reserved, char* cls, os::DWORD options,
                           os::DWORD sam, const os::SECURITY_ATTRIBUTES* sa, os::HKEY* result,
                           os::DWORD* disposition) override;
  os::LONG RegQueryValueExA(os::HKEY key, const char* name, os::DWORD* reserved, os::DWORD* type, os::BYTE* data,
                            os::DWORD* size) override;
  os::LONG RegSetValueExA(os::HKEY key, const char* name, os::DWORD reserved, os::DWORD type, const os::BYTE* data,
                          os::DWORD size) override;
  os::LONG RegDeleteValueA(os::HKEY key, const char* name) override;
  os::LONG RegEnumKeyExA(os::HKEY key, os::DWORD index, char* name, os::DWORD* nameSize) override;
  os::LONG RegEnumValueA(os::HKEY key, os::DWORD index, char* name, os::DWORD* nameSize, os::DWORD* type,
                         os::BYTE* data, os::DWORD* dataSize) override;
  os::LONG RegCloseKey(os::HKEY key) override;

  // Control surface, names and string data in UTF-8; paths are below HKEY_LOCAL_MACHINE, e.g. "SOFTWARE\\Vestrix\\KPL\\PFW".
  void setDword(const std::string& path, const std::string& name, os::DWORD value);
  void setString(const std::string& path, const std::string& name, const std::string& value);
  void setBinary(const std::string& path, const std::string& name, const std::string& bytes);
  void setValue(const std::string& path, const std::string& name, os::DWORD type, const std::string& bytes);
  std::optional<Value> value(const std::string& path, const std::string& name) const;
  bool keyExists(const std::string& path) const;
  void deleteKey(const std::string& path);
  // The descriptor a key was created with (self-relative bytes), empty when none.
  std::vector<std::uint8_t> keyDescriptor(const std::string& path) const;
  std::size_t openKeys() const;

  // .reg text ("Windows Registry Editor Version 5.00"). saveText() gives it in UTF-8, saveFile()
  // as the registry editor writes it (UTF-16LE with a byte-order mark), every value type and
  // name kept. loadText() takes either, or 8-bit ANSI text (REGEDIT4 too); it merges the file
  // into the registry, changes nothing on failure and returns the message "line N: ..." of the
  // first error.
  std::string saveText() const;
  std::string saveFile() const;
  std::optional<std::string> loadText(const std::string& bytes);

 private:
  struct Key {
    std::string name;  // as created
    std::map<std::string, std::unique_ptr<Key>> subkeys;  // by lower-case name
    std::map<std::string, std::pair<std::string, Value>> values;  // lower-case name -> (name, value)
    std::vector<std::uint8_t> descriptor;
  };
  struct Open {
    Key* key;
    os::DWORD access;
  };

  Key* find(const std::string& path) const;
  Key* createPath(const std::string& path, bool* created);
  Key* resolve(os::HKEY root, Key** base) const;
  const Open* openOf(os::HKEY key) const;
  os::HKEY newHandle(Key* key, os::DWORD access);
  static void saveKey(const Key& key, const std::string& path, std::string& out);

  Faults& faults_;
  Journal& journal_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<Key> root_;  // HKEY_LOCAL_MACHINE
  std::map<std::uintptr_t, Open> handles_;
  std::uintptr_t nextHandle_ = 0x1000;
};

}  // namespace emu
