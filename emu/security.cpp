#include "emu/security.h"

#include <algorithm>
#include <cstring>

namespace emu {
namespace {

constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;
constexpr std::size_t kHeader = 20;
constexpr std::size_t kMaxDescriptor = 64 * 1024;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::size_t sidLength(const std::uint8_t* sid) { return 8 + 4 * std::size_t{sid[1]}; }

std::string sidText(const std::uint8_t* sid, std::size_t avail) {
  if (avail < 8 || sidLength(sid) > avail) return "?";
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  std::string s = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  for (std::size_t i = 0; i < sid[1]; ++i) s += "-" + std::to_string(le32(sid + 8 + 4 * i));
  return s;
}

}  // namespace

std::vector<std::uint8_t> copySelfRelativeDescriptor(const void* descriptor) {
  const auto* p = static_cast<const std::uint8_t*>(descriptor);
  if (p[0] != 1 || !(le16(p + 2) & SE_SELF_RELATIVE)) return {};
  std::size_t end = kHeader;
  for (int field = 0; field < 2; ++field) {  // owner, group
    std::uint32_t off = le32(p + 4 + 4 * field);
    if (off != 0 && off < kMaxDescriptor) end = std::max(end, off + sidLength(p + off));
  }
  for (int field = 2; field < 4; ++field) {  // SACL, DACL
    std::uint32_t off = le32(p + 4 + 4 * field);
    if (off != 0 && off < kMaxDescriptor) end = std::max<std::size_t>(end, off + le16(p + off + 2));
  }
  return std::vector<std::uint8_t>(p, p + std::min(end, kMaxDescriptor));
}

Descriptor parseDescriptor(const std::vector<std::uint8_t>& b) {
  Descriptor d;
  if (b.size() < kHeader || b[0] != 1) return d;
  d.control = le16(b.data() + 2);
  std::uint32_t off = le32(b.data() + 16);
  if (!(d.control & SE_DACL_PRESENT) || off == 0) {  // no DACL, or a null one
    d.valid = true;
    return d;
  }
  if (off + 8 > b.size()) return d;
  std::size_t aclSize = le16(b.data() + off + 2), count = le16(b.data() + off + 4);
  if (off + aclSize > b.size()) return d;
  std::size_t pos = off + 8, end = off + aclSize;
  for (std::size_t i = 0; i < count; ++i) {
    if (pos + 8 > end) return d;
    std::size_t size = le16(b.data() + pos + 2);
    if (size < 8 || pos + size > end) return d;
    d.dacl.push_back({b[pos], b[pos + 1], le32(b.data() + pos + 4), sidText(b.data() + pos + 8, size - 8)});
    pos += size;
  }
  d.hasDacl = true;
  d.valid = true;
  return d;
}

std::optional<bool> accessGranted(const std::vector<std::uint8_t>& descriptor, const std::vector<std::string>& sids,
                                  std::uint32_t desired) {
  constexpr std::uint8_t kAllowed = 0, kDenied = 1, kInheritOnly = 0x08;
  constexpr std::uint32_t kGenericAll = 0x10000000;
  const Descriptor d = parseDescriptor(descriptor);
  if (!d.valid) return std::nullopt;
  if (!d.hasDacl) return true;
  std::uint32_t granted = 0;
  for (const Ace& ace : d.dacl) {
    if ((ace.flags & kInheritOnly) != 0 || std::find(sids.begin(), sids.end(), ace.sid) == sids.end()) continue;
    const std::uint32_t mask = (ace.mask & kGenericAll) != 0 ? ~0u : ace.mask;
    if (ace.type == kDenied && (mask & desired & ~granted) != 0) return false;
    if (ace.type == kAllowed) granted |= mask & desired;
    if (granted == desired) return true;
  }
  return false;
}

}  // namespace emu
