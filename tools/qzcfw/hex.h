// Bytes as the tool prints digests and hashes: two lower-case hexadecimal digits each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzcfw {

inline std::string hex(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0xF];
  }
  return s;
}

}  // namespace qzcfw
