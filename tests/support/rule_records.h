// Rule records the tests add: an ACL or Teredo rule of any address and any port, whose family,
// protocol and direction a test picks, the ACL rule of a Teredo rule, and the lines of GSS
// exception and scan rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

// The ACL rule a Teredo rule is without its driver flag: the two records share every other field,
// in the same order.
inline QZ_CFW_ACL_RULE AclRuleOf(const QZ_CFW_TEREDO_RULE& t) {
  constexpr std::size_t kHead = offsetof(QZ_CFW_TEREDO_RULE, driverFlag);
  constexpr std::size_t kTail = sizeof(QZ_CFW_ACL_RULE) - offsetof(QZ_CFW_ACL_RULE, option1);
  static_assert(offsetof(QZ_CFW_ACL_RULE, option1) == kHead &&
                sizeof(QZ_CFW_TEREDO_RULE) - offsetof(QZ_CFW_TEREDO_RULE, option1) == kTail);
  QZ_CFW_ACL_RULE a{};
  std::memcpy(&a, &t, kHead);
  std::memcpy(reinterpret_cast<char*>(&a) + kHead,
              reinterpret_cast<const char*>(&t) + offsetof(QZ_CFW_TEREDO_RULE, option1), kTail);
  return a;
}

// An exception rule (no content) and a scan rule line with the given fields 3 to 8.
inline std::string exceptionRule(const std::string& proto, const std::string& src, const std::string& dst,
                                 const std::string& srcPort, const std::string& dstPort, const std::string& dir) {
  return "ACCESS," + proto + "," + src + "," + dst + "," + srcPort + "," + dstPort + "," + dir + ",0,0,0,ACCEPT,0,";
}
inline std::string scanRule(const std::string& proto, const std::string& src, const std::string& dst,
                            const std::string& srcPort, const std::string& dstPort, const std::string& dir) {
  return "STREAM," + proto + "," + src + "," + dst + "," + srcPort + "," + dstPort + "," + dir +
         ",1,0,0,DROP,0,1:100:probe,GET /x";
}

}  // namespace qztest
