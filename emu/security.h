// Reading self-relative security descriptors, so that tests can check the ACEs an object got.
#pragma once

#include <cstdint>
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
  bool hasDacl = false;
  std::uint16_t control = 0;
  std::vector<Ace> dacl;
};

// Copies a self-relative descriptor whole (its length follows from its own offsets); empty
// when the bytes are not a self-relative descriptor.
std::vector<std::uint8_t> copySelfRelativeDescriptor(const void* descriptor);
// Parses bytes as copied above; hasDacl false when malformed.
Descriptor parseDescriptor(const std::vector<std::uint8_t>& bytes);

}  // namespace emu
