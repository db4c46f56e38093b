// The pieces a rule is expanded from: its protocol, address and port alternatives.
#pragma once

#include <vector>

#include "os/fwp.h"
#include "qzwfpapi.h"
#include "wfp/encodings.h"

namespace wfp {

// One IP protocol a rule's filters test; `any` is the placeholder without a condition.
struct ProtocolAlternative {
  bool any;
  IpProtocol protocol;  // any number a rule names
};

// One usable address field: the family its filters belong to (the rule's family for kinds 1 and
// 6), its kind, the tag byte of kind 6 and the range the driver is given.
struct AddressAlternative {
  os::UINT32 family;
  os::UINT32 kind;
  os::UINT8 tag;
  QZ_CFW_ACL_RANGE range;
};

// The rule's protocols; *tcp is set when its inbound filters also get listen filters.
std::vector<ProtocolAlternative> ProtocolAlternatives(os::UINT32 protocol, bool* tcp);
// None or one alternative.
std::vector<AddressAlternative> AddressAlternatives(const QZ_CFW_ACL_ADDR& field, os::UINT32 ruleFamily);
// One element per usable port, range or list item; all zero for "any".
std::vector<QZ_CFW_ACL_PORT_ITEM> PortAlternatives(const QZ_CFW_ACL_PORT& field);

}  // namespace wfp
