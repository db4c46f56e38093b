// The ways the filter conversions spell a direction, an IP protocol and an address family, each
// as its own type with named conversions: the numbers differ between the key table, the engine,
// the rule records and the driver's filter context.
#pragma once

#include "os/fwp.h"
#include "qzwfpapi.h"

namespace wfp {

// A direction as the key table (_get_guid) spells it; the conversion's passes run in this order.
enum class KeyDirection : int { Inbound = 0, Outbound = 1 };

// As the driver reads it in a filter context's directionPass.
enum class ContextPass : os::UINT16 { Inbound = 0, Outbound = 1 };

// As the engine spells it (FWP_DIRECTION); a GSS request carries its filter's direction so.
enum class EngineDirection : os::UINT16 {
  Outbound = os::FWP_DIRECTION_OUTBOUND,
  Inbound = os::FWP_DIRECTION_INBOUND,
};

// An ACL or Teredo rule's direction field; any other value means both.
enum class RuleDirection : os::UINT32 { Inbound = QZ_CFW_ACL_DIR_IN, Outbound = QZ_CFW_ACL_DIR_OUT };

constexpr ContextPass ToContextPass(KeyDirection d) {
  return d == KeyDirection::Inbound ? ContextPass::Inbound : ContextPass::Outbound;
}

// Whether a rule with this direction field has filters in the pass.
constexpr bool RuleHasPass(os::UINT32 ruleDirection, KeyDirection pass) {
  const auto only = static_cast<RuleDirection>(ruleDirection);
  if (pass == KeyDirection::Inbound) return only != RuleDirection::Outbound;
  return only != RuleDirection::Inbound;
}

// IP protocol numbers as FWPM_CONDITION_IP_PROTOCOL tests them; a rule may name any other number.
// `Any` stands for no protocol condition.
enum class IpProtocol : os::UINT8 { Any = 0, Icmp = 1, Tcp = 6, Udp = 17, Icmpv6 = 58 };

constexpr os::UINT8 ProtocolNumber(IpProtocol p) { return static_cast<os::UINT8>(p); }
constexpr bool IsIcmp(IpProtocol p) { return p == IpProtocol::Icmp || p == IpProtocol::Icmpv6; }

// An address family as the key table, the rule records and the driver spell it (AF_INET,
// AF_INET6); a rule's family field holds any other value for both.
enum class AddressFamily : os::UINT16 { V4 = QZ_CFW_ACL_FAMILY_V4, V6 = QZ_CFW_ACL_FAMILY_V6 };

constexpr os::UINT32 FamilyNumber(AddressFamily f) { return static_cast<os::UINT32>(f); }
constexpr bool IsFamily(os::UINT32 value, AddressFamily f) { return value == FamilyNumber(f); }
constexpr AddressFamily OtherFamily(AddressFamily f) {
  return f == AddressFamily::V4 ? AddressFamily::V6 : AddressFamily::V4;
}
// Whether a rule with this family field has filters of the family.
constexpr bool RuleHasFamily(os::UINT32 ruleFamily, AddressFamily f) { return !IsFamily(ruleFamily, OtherFamily(f)); }

}  // namespace wfp
