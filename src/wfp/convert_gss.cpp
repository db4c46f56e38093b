// A parsed GSS rule becomes filters at the flow-established layers of the GSS sublayer: scan rules
// hand their flows to the driver's GSS callout, exception rules permit them past it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/debug_log.h"
#include "qzwfp_keys.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

constexpr UINT32 kUint32Max = 0xFFFFFFFF;
constexpr UINT32 kUint16Max = 0xFFFF;

// One condition alternative; a placeholder adds no condition to the filter.
struct Alternative {
  bool placeholder = true;
  UINT32 low = 0, high = 0;  // equal to each other: FWP_MATCH_EQUAL, else FWP_MATCH_RANGE
};
using Alternatives = std::vector<Alternative>;

Alternative placeholder() { return {}; }
Alternative value(UINT32 low, UINT32 high) { return {false, low, high}; }

// What the exception rule permits must not be wider than written: its negated range becomes the
// complement, as up to two ranges, instead of no condition at all. Scan rules keep the
// placeholder: the driver sees the parsed rule and applies the negation itself.
void appendComplement(Alternatives* out, UINT32 low, UINT32 high, UINT32 max) {
  if (low > 0) out->push_back(value(0, low - 1));
  if (high < max) out->push_back(value(high + 1, max));
}

// The number of alternatives of each field, counted without building them: macro items may name
// macros that name macros, so a list can be far too long to build. Counts saturate at the limit.
class Counter {
 public:
  Counter(bool isException, std::uint64_t limit) : isException_(isException), limit_(limit) {}

  std::uint64_t address(const QZ_CFW_ADDR_SPEC& spec) {
    switch (spec.kind) {
      case QZ_CFW_ADDR_KIND_ANY: return 1;
      case QZ_CFW_ADDR_KIND_NOT: return isException_ ? complementCount(spec.range.low, spec.range.high, kUint32Max) : 1;
      case QZ_CFW_ADDR_KIND_RANGE: return 1;
      case QZ_CFW_ADDR_KIND_MACRO: return macro(spec.macro, rules::kMacroAddressList);
      default: return 0;
    }
  }
  std::uint64_t port(const QZ_CFW_PORT_SPEC& spec) {
    switch (spec.kind) {
      case QZ_CFW_PORT_KIND_ANY: return 1;
      case QZ_CFW_PORT_KIND_NOT: return isException_ ? complementCount(spec.range.low, spec.range.high, kUint16Max) : 1;
      case QZ_CFW_PORT_KIND_RANGE: return spec.range.low <= spec.range.high ? 1 : 0;
      case QZ_CFW_PORT_KIND_MACRO: return macro(spec.macro, rules::kMacroPortList);
      default: return 0;
    }
  }

 private:
  static std::uint64_t complementCount(UINT32 low, UINT32 high, UINT32 max) { return (low > 0) + (high < max); }

  std::uint64_t macro(const QZ_CFW_MACRO* m, std::uint32_t kind) {
    if (m == nullptr || m->kind != kind) return 0;
    if (auto it = memo_.find(m); it != memo_.end()) return it->second;
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < m->count && sum <= limit_; ++i)
      sum += kind == rules::kMacroPortList ? port(m->ports()[i]) : address(m->addresses()[i]);
    if (sum > limit_) sum = limit_ + 1;
    memo_[m] = sum;
    return sum;
  }

  bool isException_;
  std::uint64_t limit_;
  std::unordered_map<const QZ_CFW_MACRO*, std::uint64_t> memo_;
};

// Field alternatives in the order of their items; call only when the counts are within the limit.
void appendAddress(Alternatives* out, const QZ_CFW_ADDR_SPEC& spec, bool isException) {
  switch (spec.kind) {
    case QZ_CFW_ADDR_KIND_ANY: out->push_back(placeholder()); break;
    case QZ_CFW_ADDR_KIND_NOT:
      if (isException) appendComplement(out, spec.range.low, spec.range.high, kUint32Max);
      else out->push_back(placeholder());
      break;
    case QZ_CFW_ADDR_KIND_RANGE:
      if (spec.range.low == 0 && spec.range.high == 0) out->push_back(placeholder());
      else out->push_back(value(spec.range.low, spec.range.high));
      break;
    case QZ_CFW_ADDR_KIND_MACRO:
      if (spec.macro != nullptr && spec.macro->kind == rules::kMacroAddressList)
        for (std::uint32_t i = 0; i < spec.macro->count; ++i) appendAddress(out, spec.macro->addresses()[i], isException);
      break;
    default: break;  // built-in keywords have no filter form
  }
}

void appendPort(Alternatives* out, const QZ_CFW_PORT_SPEC& spec, bool isException) {
  switch (spec.kind) {
    case QZ_CFW_PORT_KIND_ANY: out->push_back(placeholder()); break;
    case QZ_CFW_PORT_KIND_NOT:
      if (isException) appendComplement(out, spec.range.low, spec.range.high, kUint16Max);
      else out->push_back(placeholder());
      break;
    case QZ_CFW_PORT_KIND_RANGE:
      if (spec.range.low <= spec.range.high) out->push_back(value(spec.range.low, spec.range.high));
      break;
    case QZ_CFW_PORT_KIND_MACRO:
      if (spec.macro != nullptr && spec.macro->kind == rules::kMacroPortList)
        for (std::uint32_t i = 0; i < spec.macro->count; ++i) appendPort(out, spec.macro->ports()[i], isException);
      break;
    default: break;
  }
}

std::vector<EngineDirection> directions(std::uint32_t direction) {
  switch (direction) {
    case QZ_CFW_GSS_DIR_IN: return {EngineDirection::Inbound};
    case QZ_CFW_GSS_DIR_OUT: return {EngineDirection::Outbound};
    case QZ_CFW_GSS_DIR_ANY: return {EngineDirection::Outbound, EngineDirection::Inbound};
    default: return {};
  }
}

std::vector<IpProtocol> protocols(std::uint32_t protocol) {
  switch (protocol) {
    case QZ_CFW_GSS_PROTO_ANY: return {IpProtocol::Any};
    case QZ_CFW_GSS_PROTO_ICMP: return {IpProtocol::Icmp, IpProtocol::Icmpv6};
    case QZ_CFW_GSS_PROTO_TCP: return {IpProtocol::Tcp};
    case QZ_CFW_GSS_PROTO_UDP: return {IpProtocol::Udp};
    case QZ_CFW_GSS_PROTO_TCPUDP: return {IpProtocol::Tcp, IpProtocol::Udp};
    default: return {};
  }
}

// The union under the kind holds a range, a keyword or a macro pointer: any non-zero byte of it
// names something IPv6 filters cannot express. So does a negated address, whatever its range
// (!0.0.0.0 too): an exception rule's complement is IPv4 ranges.
bool namesAddress(const QZ_CFW_ADDR_SPEC& spec) {
  if (spec.kind == QZ_CFW_ADDR_KIND_NOT) return true;
  unsigned char bytes[8];
  std::memcpy(bytes, reinterpret_cast<const unsigned char*>(&spec) + offsetof(QZ_CFW_ADDR_SPEC, range), sizeof bytes);
  for (unsigned char b : bytes)
    if (b != 0) return true;
  return false;
}

struct Lists {
  std::vector<EngineDirection> directions;
  std::vector<IpProtocol> protocols;
  Alternatives address4, address5, port6, port7;
  std::uint64_t perFamily() const {
    return directions.size() * protocols.size() * address4.size() * address5.size() * port6.size() * port7.size();
  }
};

// Everything one filter add needs that stays the same across the combinations of a family pass.
struct Pass {
  QZ_CFW_GSS_REQUEST* request;
  bool isException;
  AddressFamily family;
  GUID layer, sublayer, callout;
  UINT64 weight;
  std::uint64_t total;
  UINT16 filterNumber = 0;
  std::vector<UINT64>* filterIds;
};

void addCondition(std::vector<FWPM_FILTER_CONDITION0>& conditions, FWP_RANGE0* range, const GUID& key,
                  const Alternative& a, FWP_DATA_TYPE type) {
  if (a.placeholder) return;
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = key;
  if (a.low == a.high) {
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = type;
    if (type == FWP_UINT32) c.conditionValue.uint32 = a.low;
    else c.conditionValue.uint16 = static_cast<UINT16>(a.low);
  } else {
    c.matchType = FWP_MATCH_RANGE;
    range->valueLow.type = type;
    range->valueHigh.type = type;
    if (type == FWP_UINT32) {
      range->valueLow.uint32 = a.low;
      range->valueHigh.uint32 = a.high;
    } else {
      range->valueLow.uint16 = static_cast<UINT16>(a.low);
      range->valueHigh.uint16 = static_cast<UINT16>(a.high);
    }
    c.conditionValue.type = FWP_RANGE_TYPE;
    c.conditionValue.rangeValue = range;
  }
  conditions.push_back(c);
}

// Built piece by piece rather than through snprintf: a rule may expand to thousands of filters.
std::u16string filterName(const Pass& pass, EngineDirection direction, IpProtocol protocol) {
  std::string name = "1-Vestrix KPL - GSS,(";
  name += std::to_string(static_cast<int>(pass.request->ruleSet));
  name += '-';
  name += std::to_string(static_cast<int>(pass.request->ruleIndex));
  name += ") (";
  name += std::to_string(static_cast<int>(pass.filterNumber));
  name += '/';
  name += std::to_string(static_cast<int>(pass.total));
  name += ')';
  name += pass.family == AddressFamily::V4 ? ",IPv4" : ",IPv6";
  name += direction == EngineDirection::Inbound ? ",Dir:in " : ",Dir:out";
  if (protocol == IpProtocol::Udp) name += ",Prot:UDP";
  else if (protocol == IpProtocol::Tcp) name += ",Prot:TCP";
  else if (protocol == IpProtocol::Icmp) name += ",Prot:ICMP";
  name.resize(std::min<std::size_t>(name.size(), 127));
  return std::u16string(name.begin(), name.end());
}

// Adds one combination's filter; false when the engine refused it.
bool addFilter(HANDLE engine, Pass& pass, EngineDirection direction, IpProtocol protocol, const Alternative& a4,
               const Alternative& p6, const Alternative& a5, const Alternative& p7) {
  ++pass.filterNumber;
  const bool in = direction == EngineDirection::Inbound;
  const bool icmp = IsIcmp(protocol);
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  conditions.reserve(5);  // the protocol and the four fields
  FWP_RANGE0 ranges[4]{};
  if (protocol != IpProtocol::Any) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = FWPM_CONDITION_IP_PROTOCOL;
    c.matchType = FWP_MATCH_EQUAL;
    c.conditionValue.type = FWP_UINT8;
    c.conditionValue.uint8 = ProtocolNumber(protocol);
    conditions.push_back(c);
  }
  addCondition(conditions, &ranges[0], in ? FWPM_CONDITION_IP_REMOTE_ADDRESS : FWPM_CONDITION_IP_LOCAL_ADDRESS, a4,
               FWP_UINT32);
  addCondition(conditions, &ranges[1], in ? FWPM_CONDITION_IP_LOCAL_ADDRESS : FWPM_CONDITION_IP_REMOTE_ADDRESS, a5,
               FWP_UINT32);
  // At the ICMP protocols the port keys carry type and code, whatever the direction.
  const bool swapPorts = in && !icmp;
  addCondition(conditions, &ranges[2], swapPorts ? FWPM_CONDITION_IP_REMOTE_PORT : FWPM_CONDITION_IP_LOCAL_PORT, p6,
               FWP_UINT16);
  addCondition(conditions, &ranges[3], swapPorts ? FWPM_CONDITION_IP_LOCAL_PORT : FWPM_CONDITION_IP_REMOTE_PORT, p7,
               FWP_UINT16);

  std::u16string name = filterName(pass, direction, protocol);
  QZ_TRACEW(DBG_LEVEL_INFO, u"%s", name.c_str());
  pass.request->direction = static_cast<UINT16>(direction);
  pass.request->filterNumber = pass.filterNumber;

  GUID provider = VESTRIX_KPL_PROVIDER;
  FWPM_FILTER0 filter{};
  filter.displayData.name = name.data();
  filter.displayData.description = name.data();
  filter.providerKey = &provider;
  filter.providerData.size = sizeof(QZ_CFW_GSS_REQUEST);
  filter.providerData.data = reinterpret_cast<UINT8*>(pass.request);
  filter.layerKey = pass.layer;
  filter.subLayerKey = pass.sublayer;
  filter.weight.type = FWP_UINT64;
  filter.weight.uint64 = &pass.weight;
  filter.numFilterConditions = static_cast<UINT32>(conditions.size());
  filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
  if (pass.isException) {
    filter.action.type = FWP_ACTION_PERMIT;
  } else {
    filter.action.type = FWP_ACTION_CALLOUT_INSPECTION;
    filter.action.calloutKey = pass.callout;
  }
  UINT64 id = 0;
  DWORD status = os::engine().FwpmFilterAdd0(engine, &filter, nullptr, &id);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "ConvertAndAdd2WFP()- FwpmFilterAdd0() failed - error = %d (0x%x)",
             static_cast<int>(status), static_cast<unsigned>(status));
    return false;
  }
  QZ_TRACE(DBG_LEVEL_INFO, "Add filter(%llu) success", static_cast<unsigned long long>(id));
  if (pass.isException) {
    pass.filterIds->push_back(id);
    QZ_TRACE(DBG_LEVEL_TRACE, "Store gss rule index (%d) -- filter id (%llu)", static_cast<int>(pass.request->ruleIndex),
             static_cast<unsigned long long>(id));
  }
  return true;
}

// Every combination of one family pass, nested in the order direction, protocol, field 4,
// field 6, field 5, field 7; false at the first refused filter.
bool addCombinations(HANDLE engine, Pass& pass, const Lists& lists) {
  for (EngineDirection d : lists.directions)
    for (IpProtocol p : lists.protocols)
      for (const Alternative& a4 : lists.address4)
        for (const Alternative& p6 : lists.port6)
          for (const Alternative& a5 : lists.address5)
            for (const Alternative& p7 : lists.port7)
              if (!addFilter(engine, pass, d, p, a4, p6, a5, p7)) return false;
  return true;
}

bool lookUp(Pass& pass) {
  return _get_guid(kFunctionGss, KeyDirection::Inbound, kGuidLayer, 2, pass.family, &pass.layer, kVariantNormal) &&
         _get_guid(kFunctionGss, KeyDirection::Inbound, kGuidSublayer, 0, pass.family, &pass.sublayer, kVariantNormal) &&
         (pass.isException ||
          _get_guid(kFunctionGss, KeyDirection::Inbound, kGuidCallout, 0, pass.family, &pass.callout, kVariantNormal));
}

}  // namespace

std::uint64_t GssFilterCount(const QZ_CFW_GSS_RULE& rule, bool isException) {
  Counter count(isException, kMaxGssFiltersPerFamily);
  std::uint64_t n = directions(rule.direction).size() * protocols(rule.protocol).size();
  for (std::uint64_t factor : {count.address(rule.srcAddr), count.address(rule.dstAddr), count.port(rule.srcPort),
                               count.port(rule.dstPort)}) {
    if (n == 0 || factor == 0) return 0;
    if (factor > kMaxGssFiltersPerFamily || n > kMaxGssFiltersPerFamily / factor) return kMaxGssFiltersPerFamily + 1;
    n *= factor;
  }
  return n;
}

bool ConvertAndAdd2WFPGSS(QZ_CFW_GSS_REQUEST* request, std::uint32_t isException) {
  QZ_TRACE(DBG_LEVEL_INFO, "Convert GSS rule \"%s\" to", request->text);
  const bool exception = isException != 0;
  const QZ_CFW_GSS_RULE& rule = request->rule;
  const std::uint64_t perFamily = GssFilterCount(rule, exception);
  if (perFamily > kMaxGssFiltersPerFamily) {
    QZ_TRACE(DBG_LEVEL_ERROR, "ConvertAndAdd2WFPGSS() refused: the rule expands to more than %llu filters",
             static_cast<unsigned long long>(kMaxGssFiltersPerFamily));
    return false;
  }
  Lists lists;
  if (perFamily != 0) {
    lists.directions = directions(rule.direction);
    lists.protocols = protocols(rule.protocol);
    appendAddress(&lists.address4, rule.srcAddr, exception);
    appendAddress(&lists.address5, rule.dstAddr, exception);
    appendPort(&lists.port6, rule.srcPort, exception);
    appendPort(&lists.port7, rule.dstPort, exception);
  }

  EngineSession session;
  if (!session.open()) {
    session.fail();
    return false;
  }
  std::vector<UINT64> filterIds;
  Pass pass{request, exception, AddressFamily::V4, {}, {}, {}, UINT64{0xFFFFFFFF} - request->ruleIndex, perFamily * 2, 0,
            &filterIds};
  for (AddressFamily family : {AddressFamily::V4, AddressFamily::V6}) {
    pass.family = family;
    if (family == AddressFamily::V6 && (namesAddress(rule.srcAddr) || namesAddress(rule.dstAddr))) {
      QZ_TRACE(DBG_LEVEL_INFO, "GSS doesn't support IPv6 for specified IP");
      break;
    }
    if (!lookUp(pass) || !addCombinations(session.handle(), pass, lists)) {
      session.fail();
      break;
    }
  }
  if (session.failed()) QZ_TRACE(DBG_LEVEL_ERROR, "ERROR: ConvertAndAdd2WFPGSS() aborted, some filters are not added");
  const bool committed = session.end() == 0 && !session.failed();
  if (!committed) return false;
  if (exception) rules::InsertGssExceptRule(static_cast<UINT16>(request->ruleIndex), filterIds, request->text);
  return true;
}

}  // namespace wfp
