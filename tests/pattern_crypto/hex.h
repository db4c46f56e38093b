// Hex text <-> bytes for the test tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pattern_test {

// Converts between hex text and bytes, reading either letter case and writing upper case.
inline std::vector<std::uint8_t> Hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 folds upper case to lower: 'B' becomes 'b' and gives 11. Characters are not
  // validated.
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // An unpaired last digit is dropped.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
  return out;
}

// Writes the high half first, so 0x0A becomes "0A".
inline std::string ToHex(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

inline std::string ToHex(const std::vector<std::uint8_t>& data) { return ToHex(data.data(), data.size()); }

}  // namespace pattern_test
