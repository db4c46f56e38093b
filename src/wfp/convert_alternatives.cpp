#include <cstring>

#include "common/debug_log.h"
#include "common/endian.h"
#include "wfp/convert.h"

namespace wfp {

using namespace os;
using QzCommon::Endian::LoadLe32;
using QzCommon::Endian::StoreLe32;

namespace {

// Whether the rule's or the field's family is `f`.
bool isFamily(UINT32 ruleFamily, UINT32 fieldFamily, AddressFamily f) {
  return IsFamily(ruleFamily, f) || IsFamily(fieldFamily, f);
}
bool isV4(UINT32 ruleFamily, UINT32 fieldFamily) { return isFamily(ruleFamily, fieldFamily, AddressFamily::V4); }
bool isV6(UINT32 ruleFamily, UINT32 fieldFamily) { return isFamily(ruleFamily, fieldFamily, AddressFamily::V6); }

AddressAlternative unaddressed(const QZ_CFW_ACL_ADDR& field, UINT32 ruleFamily, UINT8 tag) {
  AddressAlternative a{};
  a.family = ruleFamily;
  a.kind = field.kind;
  a.tag = tag;
  return a;
}

AddressAlternative addressed(const QZ_CFW_ACL_ADDR& field, AddressFamily f) {
  const UINT32 family = FamilyNumber(f);
  AddressAlternative a{};
  a.family = family;
  a.kind = field.kind;
  a.range.tag = field.tag;
  a.range.lowFamily = family;
  a.range.highFamily = family;
  return a;
}

// An IPv4 range low..high, u32 values in the record's order.
AddressAlternative v4Range(const QZ_CFW_ACL_ADDR& field, UINT32 low, UINT32 high) {
  AddressAlternative a = addressed(field, AddressFamily::V4);
  StoreLe32(a.range.low, low);
  StoreLe32(a.range.high, high);
  return a;
}

AddressAlternative v4Masked(const QZ_CFW_ACL_ADDR& field, UINT32 mask) {
  const UINT32 low = LoadLe32(field.address) & mask;
  return v4Range(field, low, ~mask | low);
}

AddressAlternative v6Prefix(const QZ_CFW_ACL_ADDR& field, unsigned prefix) {
  AddressAlternative a = addressed(field, AddressFamily::V6);
  unsigned left = prefix;
  for (int i = 0; i < 16; ++i) {
    const unsigned bits = left < 8 ? left : 8;
    const auto mask = static_cast<UINT8>(0xFF00u >> bits);
    a.range.low[i] = field.address[i] & mask;
    a.range.high[i] = static_cast<UINT8>(a.range.low[i] | ~mask);
    left -= bits;
  }
  return a;
}

}  // namespace

std::vector<ProtocolAlternative> ProtocolAlternatives(UINT32 protocol, bool* tcp) {
  *tcp = true;
  if (protocol == QZ_CFW_ACL_PROTO_TCPUDP) return {{false, IpProtocol::Tcp}, {false, IpProtocol::Udp}};
  if (protocol == QZ_CFW_ACL_PROTO_ANY) return {{true, IpProtocol::Any}};
  *tcp = protocol == ProtocolNumber(IpProtocol::Tcp);
  return {{false, static_cast<IpProtocol>(protocol)}};
}

std::vector<AddressAlternative> AddressAlternatives(const QZ_CFW_ACL_ADDR& field, UINT32 ruleFamily) {
  const UINT32 family = field.family;
  switch (field.kind) {
    case QZ_CFW_ACL_ADDR_ANY:
      return {unaddressed(field, ruleFamily, 0)};
    case QZ_CFW_ACL_ADDR_SINGLE:
      if (isV4(ruleFamily, family)) {
        const UINT32 address = LoadLe32(field.address);
        return {v4Range(field, address, address)};
      }
      if (isV6(ruleFamily, family)) {
        AddressAlternative a = addressed(field, AddressFamily::V6);
        std::memcpy(a.range.low, field.address, 16);
        std::memcpy(a.range.high, field.address, 16);
        return {a};
      }
      return {};
    case QZ_CFW_ACL_ADDR_MASK:
      if (!isV4(ruleFamily, family)) return {};
      return {v4Masked(field, LoadLe32(field.extra))};
    case QZ_CFW_ACL_ADDR_PREFIX: {
      const unsigned prefix = field.extra[0];
      if (isV4(ruleFamily, family)) {
        if (prefix > 32) return {};
        return {v4Masked(field, prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix))};
      }
      if (!isV6(ruleFamily, family)) {
        QZ_TRACE(DBG_LEVEL_ERROR, "ERROR: invalid family type (any) in masklength ip address");
        return {};
      }
      if (prefix > 128) {
        QZ_TRACE(DBG_LEVEL_ERROR, "ERROR: IPv6 masklength, invalid prefix length:%d", static_cast<int>(prefix));
        return {};
      }
      return {v6Prefix(field, prefix)};
    }
    case QZ_CFW_ACL_ADDR_RANGE:
      if (isV4(ruleFamily, family)) return {v4Range(field, LoadLe32(field.address), LoadLe32(field.extra))};
      if (!isV6(ruleFamily, family)) {
        QZ_TRACE(DBG_LEVEL_ERROR, "ERROR: invalid family type (any) in ip range");
        return {};
      }
      {
        AddressAlternative a = addressed(field, AddressFamily::V6);
        std::memcpy(a.range.low, field.address, 16);
        std::memcpy(a.range.high, field.extra, 16);
        return {a};
      }
    case QZ_CFW_ACL_ADDR_TAGGED:
      return {unaddressed(field, ruleFamily, static_cast<UINT8>(field.tag))};
    default:  // kind 7 names no address; other kinds are unknown
      return {};
  }
}

std::vector<QZ_CFW_ACL_PORT_ITEM> PortAlternatives(const QZ_CFW_ACL_PORT& field) {
  switch (field.kind) {
    case QZ_CFW_ACL_PORT_ANY:
      return {QZ_CFW_ACL_PORT_ITEM{}};
    case QZ_CFW_ACL_PORT_SINGLE:
      return {{field.single.tag, field.single.low, field.single.low}};
    case QZ_CFW_ACL_PORT_RANGE:
      if (field.single.low > field.single.high) return {};
      return {{field.single.tag, field.single.low, field.single.high}};
    case QZ_CFW_ACL_PORT_LIST: {
      std::vector<QZ_CFW_ACL_PORT_ITEM> items;
      if (field.list.count > QZ_CFW_ACL_PORT_LIST_MAX) return items;
      for (unsigned i = 0; i < field.list.count; ++i) {
        const QZ_CFW_ACL_PORT_ITEM item = field.list.items[i];
        if (item.low <= item.high) items.push_back(item);
      }
      return items;
    }
    default:
      return {};
  }
}

}  // namespace wfp
