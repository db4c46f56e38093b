#include "common/security.h"

#include <array>
#include <optional>

namespace QzCommon::AccessControl {
namespace {

constexpr const char* kSourceFile = "src/Common/srclib/QzComn_SecurityAttributes";
constexpr std::uint16_t SE_DACL_PRESENT = 0x0004;
constexpr std::uint16_t SE_SELF_RELATIVE = 0x8000;
constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr std::uint8_t ACL_REVISION = 2;

void putLe16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void putLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The seven principals every descriptor names, in ACE order.
std::array<Sid, 7> principals() {
  return {MakeSid(5, {32, 544}),  // BUILTIN\Administrators
          MakeSid(5, {32, 547}),  // BUILTIN\Power Users
          MakeSid(5, {18}),       // LocalSystem
          MakeSid(5, {11}),       // Authenticated Users
          MakeSid(5, {32, 545}),  // BUILTIN\Users
          MakeSid(5, {4}),        // Interactive
          MakeSid(3, {0})};       // CREATOR OWNER
}

std::optional<std::array<std::uint32_t, 7>> masksOf(std::uint32_t kind) {
  using M = std::array<std::uint32_t, 7>;
  auto all = [](std::uint32_t m) { return M{m, m, m, m, m, m, m}; };
  switch (kind) {
    case kFile: return M{0x11013F, 0x10002F, 0x11013F, 0x100029, 0x100029, 0x100029, 0x1F01FF};
    case kDirectory: return M{0x1100C7, 0x100087, 0x1100C7, 0x100081, 0x100081, 0x100081, 0x1F01FF};
    case kService: return M{0x101F7, 0x18D, 0x1F5, 0x185, 0x185, 0x185, 0xF01FF};
    case kRegistryKey: return M{0x10037, 0x37, 0x10037, 0x9, 0x9, 0x9, 0xF003F};
    case kProcess: return M{0x100FFB, 0x100E92, 0x100FFB, 0x100410, 0x100410, 0x100410, 0x1F0FFF};
    case kThread: return M{0x1000FB, 0x10006A, 0x1000FB, 0x100048, 0x100048, 0x100048, 0x1F03FB};
    case kEventLimited: return all(0x100002);
    case kEventFull: return all(0x1F0003);
    case kMutexLimited: return all(0x100001);
    case kMutexFull: return all(0x1F0001);
    default: return std::nullopt;
  }
}

}  // namespace

Exception::Exception(std::uint32_t code, std::uint32_t status) : Base(code, kSourceFile), status_(status) {}

Sid MakeSid(std::uint8_t authority, std::initializer_list<std::uint32_t> subAuthorities) {
  Sid sid = {1, static_cast<std::uint8_t>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
  for (std::uint32_t sub : subAuthorities)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(sub >> (8 * i)));
  return sid;
}

std::vector<std::uint8_t> BuildSelfRelativeDescriptor(const std::vector<std::pair<Sid, std::uint32_t>>& aces) {
  constexpr std::size_t kHeader = 20, kAclHeader = 8, kAceHeader = 8;
  std::size_t aclSize = kAclHeader;
  for (const auto& [sid, mask] : aces) aclSize += kAceHeader + sid.size();
  std::vector<std::uint8_t> b(kHeader + aclSize, 0);
  b[0] = 1;  // revision
  putLe16(b, 2, SE_DACL_PRESENT | SE_SELF_RELATIVE);
  putLe32(b, 16, kHeader);  // the DACL follows the header; no owner, group or SACL
  b[kHeader] = ACL_REVISION;
  putLe16(b, kHeader + 2, static_cast<std::uint16_t>(aclSize));
  putLe16(b, kHeader + 4, static_cast<std::uint16_t>(aces.size()));
  std::size_t at = kHeader + kAclHeader;
  for (const auto& [sid, mask] : aces) {
    b[at] = ACCESS_ALLOWED_ACE_TYPE;
    b[at + 1] = 0;  // no inheritance flags
    putLe16(b, at + 2, static_cast<std::uint16_t>(kAceHeader + sid.size()));
    putLe32(b, at + 4, mask);
    std::copy(sid.begin(), sid.end(), b.begin() + static_cast<long>(at + kAceHeader));
    at += kAceHeader + sid.size();
  }
  return b;
}

SecurityAttributes::SecurityAttributes(std::uint32_t kind, bool inherit) : kind_(kind), inherit_(inherit) {
  try {
    auto masks = masksOf(kind);
    if (!masks) throw new Exception(os::ERROR_NOT_SUPPORTED);
    auto sids = principals();
    std::vector<std::pair<Sid, std::uint32_t>> aces;
    for (std::size_t i = 0; i < sids.size(); ++i) aces.emplace_back(sids[i], (*masks)[i]);
    descriptor_ = BuildSelfRelativeDescriptor(aces);
    attributes_.nLength = sizeof(os::SECURITY_ATTRIBUTES);
    attributes_.lpSecurityDescriptor = descriptor_.data();
    attributes_.bInheritHandle = inherit_ ? os::TRUE : os::FALSE;
  } catch (Exception* e) {
    delete e;
    descriptor_.clear();
    attributes_ = {};
  } catch (...) {
    descriptor_.clear();
    attributes_ = {};
  }
}

}  // namespace QzCommon::AccessControl
