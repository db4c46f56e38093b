// Little-endian fields of the drivers' requests and replies, read and written here and nowhere
// else in the emulated drivers. A read from a request string stops at its end: bytes beyond it
// count as zero, as in the driver's zero-filled buffer of the request's fixed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu::drivers {

inline std::uint32_t le(const std::uint8_t* p, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
inline std::uint16_t le16(const void* p) {
  return static_cast<std::uint16_t>(le(static_cast<const std::uint8_t*>(p), 2));
}
inline std::uint32_t le32(const void* p) { return le(static_cast<const std::uint8_t*>(p), 4); }
inline std::uint64_t le64(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return le32(b) | (static_cast<std::uint64_t>(le32(b + 4)) << 32);
}

inline std::uint32_t le(const std::string& s, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes && at + i < s.size(); ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + i])) << (8 * i);
  return v;
}
inline std::uint32_t le32(const std::string& s, std::size_t at) { return le(s, at, 4); }
inline std::uint16_t u16(const std::string& s, std::size_t at) { return static_cast<std::uint16_t>(le(s, at, 2)); }

// The caller sizes the buffer.
inline void putLe32(void* p, std::uint32_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put(std::string& s, std::size_t at, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline void put32(std::string& s, std::size_t at, std::uint32_t v) { put(s, at, v, 4); }
inline std::string le32s(std::uint32_t v) {
  std::string s(4, '\0');
  put32(s, 0, v);
  return s;
}

}  // namespace emu::drivers
