// The exception objects of the QzCommon classes. They are thrown as pointers made with new; the
// catcher deletes them. None crosses an export.
#pragma once

#include <cstdint>
#include <string>

namespace QzCommon::Exception {

class Base {
 public:
  Base(std::uint32_t code, std::string file) : code_(code), file_(std::move(file)) {}
  virtual ~Base() = default;
  std::uint32_t code() const { return code_; }
  const std::string& file() const { return file_; }

 private:
  std::uint32_t code_;
  [[maybe_unused]] std::uint64_t reserved_ = 0;
  std::string file_;
};

}  // namespace QzCommon::Exception
