// Security attributes with a fixed access-control list per kind of object, and the
// self-relative descriptors behind them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "os/types.h"

namespace QzCommon::AccessControl {

enum ObjectKind : std::uint32_t {
  kFile = 0,
  kDirectory = 1,
  kService = 2,
  kRegistryKey = 4,
  kProcess = 5,
  kThread = 6,
  kEventLimited = 9,
  kEventFull = 10,
  kMutexLimited = 11,
  kMutexFull = 12,
};

class Exception : public QzCommon::Exception::Base {
 public:
  Exception(std::uint32_t code, std::uint32_t status = 0);
  std::uint32_t status() const { return status_; }

 private:
  std::uint32_t status_;
};

// A well-known SID in binary form.
using Sid = std::vector<std::uint8_t>;
Sid MakeSid(std::uint8_t authority, std::initializer_list<std::uint32_t> subAuthorities);

// A self-relative descriptor holding only a DACL of access-allowed ACEs, in the order given.
std::vector<std::uint8_t> BuildSelfRelativeDescriptor(const std::vector<std::pair<Sid, std::uint32_t>>& aces);

class SecurityAttributes {
 public:
  // An unsupported kind, or any failure while building, leaves the record without a
  // descriptor (length 0): the object then gets default security.
  SecurityAttributes(std::uint32_t kind, bool inherit);
  virtual ~SecurityAttributes() = default;
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;

  os::SECURITY_ATTRIBUTES* get() { return &attributes_; }
  const os::SECURITY_ATTRIBUTES* get() const { return &attributes_; }

 private:
  os::SECURITY_ATTRIBUTES attributes_{};
  std::vector<std::uint8_t> descriptor_;
  std::uint32_t kind_;
  bool inherit_;
};

}  // namespace QzCommon::AccessControl
