// Keys the engine makes: for a filter added without one (made from its id, so that its id can be
// read back from it), and at random for other objects added without one.
#pragma once

#include <cstdint>
#include <optional>

#include "os/fwp.h"

namespace emu::bfe {

inline std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The key a filter added without one gets, made from its id (one at random instead when a
// caller's filter holds that key already).
os::GUID generatedFilterKey(os::UINT64 id);
// The id generatedFilterKey made `key` from, if it is of that form.
std::optional<os::UINT64> derivedId(const os::GUID& key);

// Version-4 keys that look random, the same sequence in every engine.
class RandomKeys {
 public:
  os::GUID next();

 private:
  std::uint64_t counter_ = 0;
};

}  // namespace emu::bfe
