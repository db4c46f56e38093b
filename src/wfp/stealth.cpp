// Stealth mode: six filters that keep port scanners from learning which ports are closed.
#include "common/debug_log.h"
#include "qzwfp_keys.h"
#include "wfp/families.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

constexpr const char16_t* kStealthName = u"* Vestrix KPL - Port Scan Prevents";

// One stealth filter: an ICMP error filter (type, and a code range when codeHigh is set), or a
// discard-layer filter handing non-loopback traffic to a stealth callout.
struct StealthFilter {
  const GUID& layer;
  UINT16 icmpType;
  bool hasCodeRange;
  UINT16 codeLow, codeHigh;
  const GUID* callout;
  const char* what;  // as the failure line names the filter
};

const StealthFilter kStealthFilters[] = {
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 3, true, 0, 3, nullptr, "(ICMP type=3, UDP)"},
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 3, true, 5, 255, nullptr, "(ICMP type=3, UDP)"},
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, 4, true, 0, 2, nullptr, "(ICMPv6 type=4, UDP)"},
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, 1, false, 0, 0, nullptr, "(ICMPv6 type=1, UDP)"},
    {FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD, 0, false, 0, 0, &KPL_STEALTH_CALLOUT_V4, "(IPv4, TCP)"},
    {FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD, 0, false, 0, 0, &KPL_STEALTH_CALLOUT_V6, "(IPv6, TCP)"},
};

const FamilyLayer kStealthLayers[] = {
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, nullptr},
    {FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, nullptr},
    {FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD, nullptr},
    {FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD, nullptr},
};

// The records one stealth filter points at, kept alive until it is added.
struct StealthRecord {
  explicit StealthRecord(const StealthFilter& def);
  StealthRecord(const StealthRecord&) = delete;
  StealthRecord& operator=(const StealthRecord&) = delete;

  UINT64 weight = 0xFFFFFFFFFFFFFFFFull;  // the highest inside the sublayer
  FWP_RANGE0 codes{};
  FWPM_FILTER_CONDITION0 conditions[2]{};
  FWPM_FILTER0 filter{};
};

StealthRecord::StealthRecord(const StealthFilter& def) {
  filter.displayData.name = text(kStealthName);
  filter.displayData.description = text(kStealthName);
  filter.providerKey = keyOf(VESTRIX_KPL_PROVIDER);
  filter.layerKey = def.layer;
  filter.subLayerKey = VESTRIX_KPL_SUBLAYER_ACL;
  filter.weight.type = FWP_UINT64;
  filter.weight.uint64 = &weight;
  filter.filterCondition = conditions;
  if (def.callout != nullptr) {
    conditions[0].fieldKey = FWPM_CONDITION_FLAGS;
    conditions[0].matchType = FWP_MATCH_FLAGS_NONE_SET;
    conditions[0].conditionValue.type = FWP_UINT32;
    conditions[0].conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
    filter.numFilterConditions = 1;
    filter.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    filter.action.calloutKey = *def.callout;
    return;
  }
  conditions[0].fieldKey = FWPM_CONDITION_ICMP_TYPE;
  conditions[0].matchType = FWP_MATCH_EQUAL;
  conditions[0].conditionValue.type = FWP_UINT16;
  conditions[0].conditionValue.uint16 = def.icmpType;
  filter.numFilterConditions = 1;
  if (def.hasCodeRange) {
    codes.valueLow.type = FWP_UINT16;
    codes.valueLow.uint16 = def.codeLow;
    codes.valueHigh.type = FWP_UINT16;
    codes.valueHigh.uint16 = def.codeHigh;
    conditions[1].fieldKey = FWPM_CONDITION_ICMP_CODE;
    conditions[1].matchType = FWP_MATCH_RANGE;
    conditions[1].conditionValue.type = FWP_RANGE_TYPE;
    conditions[1].conditionValue.rangeValue = &codes;
    filter.numFilterConditions = 2;
  }
  filter.action.type = FWP_ACTION_BLOCK;
}

}  // namespace

// All six or none: stealth mode is either fully on or off.
int CreateStealthFilter() {
  EngineSession session;
  if (session.open()) {
    for (const StealthFilter& def : kStealthFilters) {
      const StealthRecord record(def);
      const DWORD status = engine().FwpmFilterAdd0(session.handle(), &record.filter, nullptr, nullptr);
      if (status != 0) {
        QZ_TRACE(DBG_LEVEL_ERROR,
                 "qzwfpapi.dll - add port scan prevents filter%s failed, CreateStealthFilter() return %d (0x%x)",
                 def.what, static_cast<int>(status), status);
        session.fail();
        break;
      }
    }
  }
  session.end();
  return session.failed() ? 0 : 1;
}

// Every filter of the provider on the four layers goes, whatever its name, action or callout.
void DeleteStealthFilter() { DeleteProviderFilters("DeleteStealthFilter", kStealthLayers); }

}  // namespace wfp
