// Byte order of wire fields, converted here and nowhere else.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace QzCommon::Endian {

inline std::uint16_t LoadLe16(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline void StoreLe16(void* p, std::uint16_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v);
  b[1] = static_cast<std::uint8_t>(v >> 8);
}
inline std::uint32_t LoadLe32(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
inline void StoreLe32(void* p, std::uint32_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t LoadLe64(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return LoadLe32(b) | (static_cast<std::uint64_t>(LoadLe32(b + 4)) << 32);
}
inline void StoreLe64(void* p, std::uint64_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t LoadBe16(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline void StoreBe16(void* p, std::uint16_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  b[0] = static_cast<std::uint8_t>(v >> 8);
  b[1] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t LoadBe32(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return (static_cast<std::uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
inline void StoreBe32(void* p, std::uint32_t v) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// One byte swap each: these serve the cipher's bit-serial inner loop, where the byte-wise forms
// above are not always merged by the compiler.
inline std::uint64_t LoadBe64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline void StoreBe64(void* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace QzCommon::Endian
