// Helpers shared by the libFuzzer targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qzfuzz {

// The input as a NUL-terminated text in a block of exactly its size, so that ASan catches a
// read one byte past the end.
class Text {
 public:
  Text(const std::uint8_t* data, std::size_t size) : p_(static_cast<char*>(std::malloc(size + 1))) {
    if (size != 0) std::memcpy(p_, data, size);
    p_[size] = '\0';
  }
  ~Text() { std::free(p_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  const char* c_str() const { return p_; }

 private:
  char* p_;
};

// A broken invariant is a finding: stop here so that the fuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace qzfuzz
