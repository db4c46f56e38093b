// One interface for named settings, whether they live in an INI file or in the registry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/exception.h"
#include "os/os.h"

namespace QzCommon::Storage {

enum KeyKind : std::uint32_t { kRegistry = 0, kIniFile = 1, kRegistryKey = 4 };

// Where the settings are.
struct Key {
  virtual ~Key() = default;
  std::uint32_t kind = kIniFile;
  std::string folder;             // INI: the folder of the file
  os::HKEY root = nullptr;        // registry: the root key
  std::string fileOrPath;         // INI: file name; registry: key path below the root
  std::string name;               // the owner of the settings
};

class Exception : public QzCommon::Exception::Base {
 public:
  using Base::Base;
};

// Codes the storage raises itself.
inline constexpr std::uint32_t kBadArguments = os::ERROR_BAD_ARGUMENTS;
inline constexpr std::uint32_t kInvalidHandle = os::ERROR_INVALID_HANDLE;
inline constexpr std::uint32_t kInvalidData = os::ERROR_INVALID_DATA;

class Base {
 public:
  virtual ~Base() = default;
  virtual bool Open(const Key& key, const std::string& subkey) = 0;
  virtual bool Create(const Key& key, const std::string& subkey) = 0;
  virtual bool OpenForWrite(const Key&, const std::string&) { return false; }
  virtual bool OpenForQuery(const Key&, const std::string&) { return false; }
  virtual bool Close(const int& flush) = 0;
  virtual bool Flush() = 0;
  virtual bool ReadBinaryNoThrow(const std::string& name, std::vector<std::uint8_t>& out, std::uint32_t* error);
  virtual bool ReadBinary(const std::string&, std::vector<std::uint8_t>&) { return false; }
  virtual std::string ReadStringNoThrow(const std::string& name, const std::string& def, std::uint32_t* error);
  virtual std::string ReadString(const std::string& name, const std::string& def) = 0;
  virtual std::uint32_t ReadIntNoThrow(const std::string& name, std::uint32_t def, std::uint32_t* error);
  virtual std::uint32_t ReadInt(const std::string& name, std::uint32_t def) = 0;
  virtual bool WriteBinary(const std::string&, const std::vector<std::uint8_t>&) { return false; }
  virtual bool WriteString(const std::string& name, const std::string& value) = 0;
  virtual bool WriteInt(const std::string& name, std::uint32_t value) = 0;
  virtual bool EnumKeys(std::vector<std::string>&) { return false; }
  virtual bool EnumValues(std::vector<std::string>&) { return false; }
};

class IniFile final : public Base {
 public:
  bool Open(const Key& key, const std::string& subkey) override;
  bool Create(const Key& key, const std::string& subkey) override;
  bool Close(const int& flush) override;
  bool Flush() override;
  std::string ReadString(const std::string& name, const std::string& def) override;
  std::uint32_t ReadInt(const std::string& name, std::uint32_t def) override;
  bool WriteString(const std::string& name, const std::string& value) override;
  bool WriteInt(const std::string& name, std::uint32_t value) override;

 private:
  void checkArguments(const std::string& name) const;
  std::string path_;
  std::string section_;
};

class Registry final : public Base {
 public:
  ~Registry() override;
  bool Open(const Key& key, const std::string& subkey) override;
  bool Create(const Key& key, const std::string& subkey) override;
  bool OpenForWrite(const Key& key, const std::string& subkey) override;
  bool OpenForQuery(const Key& key, const std::string& subkey) override;
  bool Close(const int& flush) override;
  bool Flush() override;
  bool ReadBinary(const std::string& name, std::vector<std::uint8_t>& out) override;
  std::string ReadString(const std::string& name, const std::string& def) override;
  std::uint32_t ReadInt(const std::string& name, std::uint32_t def) override;
  bool WriteBinary(const std::string& name, const std::vector<std::uint8_t>& bytes) override;
  bool WriteString(const std::string& name, const std::string& value) override;
  bool WriteInt(const std::string& name, std::uint32_t value) override;
  bool EnumKeys(std::vector<std::string>& names) override;
  bool EnumValues(std::vector<std::string>& names) override;

 private:
  bool openWith(const Key& key, const std::string& subkey, os::DWORD access);
  void checkOpen() const;
  std::string readTyped(const std::string& name, os::DWORD type);
  void write(const std::string& name, os::DWORD type, const void* data, std::size_t size);
  os::HKEY root_ = nullptr;
  os::HKEY key_ = nullptr;
  std::string path_;
};

}  // namespace QzCommon::Storage
