// Helpers shared by the libFuzzer targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The input read front to back; zeros past its end.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t next() { return p_ == end_ ? 0 : *p_++; }
  // The operands of | may be read in either order: the low part first, in statements of its own.
  std::uint32_t le16() {
    const std::uint32_t low = next();
    return low | next() << 8;
  }
  std::uint32_t le32() {
    const std::uint32_t low = le16();
    return low | le16() << 16;
  }
  std::string take(std::size_t n) {
    std::string out(n, '\0');
    const std::size_t have = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    if (have != 0) std::memcpy(out.data(), p_, have);
    p_ += have;
    return out;
  }
  // The next n bytes as an input of their own.
  Bytes split(std::size_t n) {
    const std::size_t have = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    Bytes part(p_, have);
    p_ += have;
    return part;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// A broken invariant is a finding: stop here so that the fuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace qzfuzz
