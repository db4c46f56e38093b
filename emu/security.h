// Reading self-relative security descriptors, so that tests can check the ACEs an object got.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct Ace {
  std::uint8_t type;   // 0 = access allowed
  std::uint8_t flags;
  std::uint32_t mask;
  std::string sid;     // "S-1-5-32-544"
};

struct Descriptor {
  bool valid = false;    // the bytes are a descriptor (a DACL, if it has one, well formed)
  bool hasDacl = false;  // false too when it has none, which grants every access
  std::uint16_t control = 0;
  std::vector<Ace> dacl;
};

// Copies a self-relative descriptor whole (its length follows from its own offsets); empty
// when the bytes are not a self-relative descriptor.
std::vector<std::uint8_t> copySelfRelativeDescriptor(const void* descriptor);
// Parses bytes as copied above; hasDacl false when malformed.
Descriptor parseDescriptor(const std::vector<std::uint8_t>& bytes);

// An access check of a token holding `sids` ("S-1-5-18") against the descriptor's DACL for the
// `desired` rights: no DACL grants every right; the ACEs in order (inherit-only ones skipped), an
// allow granting its bits, a deny of a bit not yet granted refusing; GENERIC_ALL stands for every
// right. nullopt when the bytes are no descriptor.
std::optional<bool> accessGranted(const std::vector<std::uint8_t>& descriptor, const std::vector<std::string>& sids,
                                  std::uint32_t desired);

}  // namespace emu
