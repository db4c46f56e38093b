// Rule records the tests add: an ACL or Teredo rule of any address and any port, whose family,
// protocol and direction a test picks.
#pragma once

#include <cstdint>

#include "qzwfpapi.h"

namespace qztest {

// Direction field values beside QZ_CFW_ACL_DIR_IN and _OUT: any other value means both.
inline constexpr std::uint32_t kAclDirBoth = 3;

template <class Rule = QZ_CFW_ACL_RULE>
Rule AnyAddressRule(std::uint32_t family, std::uint32_t protocol, std::uint32_t direction) {
  Rule r{};
  r.family = family;
  r.protocol = protocol;
  r.direction = direction;
  r.localAddress.kind = r.remoteAddress.kind = QZ_CFW_ACL_ADDR_ANY;
  r.localPort.kind = r.remotePort.kind = QZ_CFW_ACL_PORT_ANY;
  return r;
}

}  // namespace qztest
