#include "emu/bfe/keys.h"

#include <cstring>

namespace emu::bfe {

using namespace os;

namespace {

// Finding a filter by a generated key needs no index (its id is read back from the key), and
// adding or deleting such a filter touches none. Ids are never reused, so no two filters get the
// same key. The id is mixed to look as random as other generated keys; the last seven bytes check
// that a key is of this form.
constexpr std::uint64_t kMixA = 0x9E3779B97F4A7C15ull, kMixB = 0xD6E8FEB86659FD93ull;  // odd
constexpr std::uint64_t inverseOf(std::uint64_t odd) {
  std::uint64_t x = odd;  // right in the low three bits; each step doubles that
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}
static_assert(kMixA * inverseOf(kMixA) == 1 && kMixB * inverseOf(kMixB) == 1);

std::uint64_t mixedId(UINT64 id) {
  const std::uint64_t x = id * kMixA;
  return (x ^ (x >> 32)) * kMixB;
}

}  // namespace

GUID generatedFilterKey(UINT64 id) {
  const std::uint64_t x = mixedId(id);
  GUID g;
  g.Data1 = static_cast<UINT32>(x);
  g.Data2 = static_cast<UINT16>(x >> 32);
  g.Data3 = static_cast<UINT16>(0x4000 | ((x >> 48) & 0x0FFF));
  g.Data4[0] = static_cast<UINT8>(0x80 | (x >> 60));
  const std::uint64_t check = splitmix(x);
  for (int i = 1; i < 8; ++i) g.Data4[i] = static_cast<UINT8>(check >> (8 * i));
  return g;
}

std::optional<UINT64> derivedId(const GUID& key) {
  if ((key.Data3 & 0xF000) != 0x4000 || (key.Data4[0] & 0xF0) != 0x80) return std::nullopt;
  const std::uint64_t x = key.Data1 | (std::uint64_t{key.Data2} << 32) | (std::uint64_t{key.Data3 & 0x0FFFu} << 48) |
                          (std::uint64_t{key.Data4[0] & 0x0Fu} << 60);
  const std::uint64_t check = splitmix(x);
  for (int i = 1; i < 8; ++i)
    if (key.Data4[i] != static_cast<UINT8>(check >> (8 * i))) return std::nullopt;
  std::uint64_t z = x * inverseOf(kMixB);
  return (z ^ (z >> 32)) * inverseOf(kMixA);
}

GUID RandomKeys::next() {
  std::uint64_t x = splitmix(++counter_ ^ 0x51ED270B27AB5A17ull);
  std::uint64_t y = splitmix(x);
  GUID g;
  std::memcpy(&g, &x, 8);
  std::memcpy(reinterpret_cast<char*>(&g) + 8, &y, 8);
  g.Data3 = static_cast<UINT16>((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = static_cast<UINT8>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

}  // namespace emu::bfe
