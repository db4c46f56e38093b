/*
 * Turns records that hold pointers into bytes that can live at any address, turns them back, and
 * maps device codes to operations. flatten runs the caller's layout function three times: once
 * with no buffer to learn the size, then into two zero-filled buffers. flattenLayouts compares
 * those two word by word and replaces each differing word with an offset. inflate reverses this,
 * checking the whole table before it allocates, so refused input leaves nothing to free.
 */
#include "emu/wine/engine_wire.h"

#include <cstring>
#include <stdexcept>
#include <vector>

namespace qzwine::engine {

std::optional<Op> opOf(std::uint32_t code) {
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(Op::Count); ++i)
    if (requestCode(static_cast<Op>(i)) == code) return static_cast<Op>(i);
  return std::nullopt;
}

namespace {

void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
// Checks no bounds: the caller must know that four bytes exist at `at`.
std::uint32_t get32(std::string_view s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Two layouts of one record, both zero-filled first so that the gaps between parts agree.
std::string flattenLayouts(std::vector<std::byte>& a, std::vector<std::byte>& b) {
  const auto baseA = reinterpret_cast<std::uintptr_t>(a.data()), baseB = reinterpret_cast<std::uintptr_t>(b.data());
  std::string offsets;
  std::uint32_t count = 0;
  for (std::size_t at = 0; at + 8 <= a.size(); at += 8) {
    std::uintptr_t wa, wb;
    std::memcpy(&wa, a.data() + at, 8);
    std::memcpy(&wb, b.data() + at, 8);
    if (wa == wb) continue;
    // With a at 0x1000 and b at 0x5000, the words 0x1018 and 0x5018 both give 0x18, which replaces
    // the word in a.
    const std::uintptr_t offset = wa - baseA;
    // A pointer just past the end (offset equal to the size) is accepted, as inflate accepts it.
    if (wb - baseB != offset || offset > a.size()) throw std::logic_error("a record's word moved unlike a pointer");
    std::memcpy(a.data() + at, &offset, 8);
    put32(offsets, static_cast<std::uint32_t>(at));
    ++count;
  }
  std::string wire;
  put32(wire, static_cast<std::uint32_t>(a.size()));
  put32(wire, count);
  wire += offsets;
  wire.append(reinterpret_cast<const char*>(a.data()), a.size());
  return wire;
}

}  // namespace

std::string flatten(const std::function<void(emu::bfe::Packer&)>& lay) {
  emu::bfe::Packer measure;
  lay(measure);
  std::vector<std::byte> a(measure.size()), b(measure.size());
  emu::bfe::Packer pa(a.data()), pb(b.data());
  lay(pa);
  lay(pb);
  return flattenLayouts(a, b);
}

std::string flattenFilters(os::FWPM_FILTER0* const* filters, std::uint32_t count) {
  return flatten([&](emu::bfe::Packer& p) {
    os::FWPM_FILTER0** array = p.alloc<os::FWPM_FILTER0*>(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      os::FWPM_FILTER0* at = p.alloc<os::FWPM_FILTER0>();
      // Runs on the measuring pass too, where alloc gives null, so that what the filter points to
      // is counted in the size.
      os::FWPM_FILTER0 copy = emu::bfe::pack(p, *filters[i]);
      if (at != nullptr) {
        *at = copy;
        array[i] = at;
      }
    }
  });
}

void* inflate(std::string_view wire, void* (*allocate)(std::size_t)) {
  if (wire.size() < 8) return nullptr;
  const std::uint32_t size = get32(wire, 0), count = get32(wire, 4);
  const std::size_t blockAt = 8 + static_cast<std::size_t>(count) * 4;
  // The first test keeps the subtraction from wrapping; the block must fill the rest of the wire
  // exactly.
  if (blockAt > wire.size() || wire.size() - blockAt != size || size == 0) return nullptr;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t at = get32(wire, 8 + 4 * i);
    std::uint64_t offset;
    if (at % 8 != 0 || at + 8ull > size) return nullptr;
    std::memcpy(&offset, wire.data() + blockAt + at, 8);
    if (offset > size) return nullptr;
  }
  auto* block = static_cast<std::byte*>(allocate(size));
  if (block == nullptr) return nullptr;
  std::memcpy(block, wire.data() + blockAt, size);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t at = get32(wire, 8 + 4 * i);
    std::uint64_t offset;
    std::memcpy(&offset, block + at, 8);
    std::byte* target = block + offset;
    std::memcpy(block + at, &target, 8);
  }
  return block;
}

}  // namespace qzwine::engine
