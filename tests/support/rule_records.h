// Rule records the tests add: an ACL or Teredo rule of any address and any port, whose family,
// protocol and direction a test picks, and the lines of GSS exception and scan rules.
#pragma once

#include <cstdint>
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
