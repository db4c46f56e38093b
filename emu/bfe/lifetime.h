// How long an engine object lives: until its dynamic session ends, the service stops, or for good.
#pragma once

#include <cstdint>

namespace emu::bfe {

enum class Lifetime : std::uint8_t { Dynamic, Static, Persistent, Builtin };
const char* lifetimeName(Lifetime l);

}  // namespace emu::bfe
