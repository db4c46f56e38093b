#include <cstring>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "rules/rules.h"
#include "qzwfp_keys.h"
#include "wfp/families.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

UINT64 g_EmergencyLockFilterIdV4 = 0;
UINT64 g_EmergencyLockFilterIdV6 = 0;

namespace {

struct SublayerDef {
  const char16_t* name;
  UINT16 weight;
  const GUID& key;
};

const SublayerDef kSublayers[] = {
    {u"Vestrix KPL ACL Sublayer 1", 10, VESTRIX_KPL_SUBLAYER_ACL},
    {u"Vestrix KPL GSS Sublayer 1", 20, VESTRIX_KPL_SUBLAYER_GSS},
    {u"Vestrix KPL Monitor sublayer", 30, VESTRIX_KPL_SUBLAYER_MONITOR},
};

struct CalloutDef {
  const char16_t* name;
  const GUID& key;
  const GUID& layer;
};

const CalloutDef kCallouts[] = {
    {u"Vestrix KPL ACL callout ACL connect V4", KPL_CALLOUT_ALE_ACL_CONNECT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V4},
    {u"Vestrix KPL ACL callout ACL connect V6", KPL_CALLOUT_ALE_ACL_CONNECT_V6, FWPM_LAYER_ALE_AUTH_CONNECT_V6},
    {u"Vestrix KPL ACL callout APF connect V4", KPL_CALLOUT_ALE_APF_CONNECT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V4},
    {u"Vestrix KPL ACL callout APF connect V6", KPL_CALLOUT_ALE_APF_CONNECT_V6, FWPM_LAYER_ALE_AUTH_CONNECT_V6},
    {u"Vestrix KPL ACL callout ACL listen V4", KPL_CALLOUT_ALE_ACL_LISTEN_V4, FWPM_LAYER_ALE_AUTH_LISTEN_V4},
    {u"Vestrix KPL ACL callout ACL listen V6", KPL_CALLOUT_ALE_ACL_LISTEN_V6, FWPM_LAYER_ALE_AUTH_LISTEN_V6},
    {u"Vestrix KPL ACL callout APF listen V4", KPL_CALLOUT_ALE_APF_LISTEN_V4, FWPM_LAYER_ALE_AUTH_LISTEN_V4},
    {u"Vestrix KPL ACL callout APF listen V6", KPL_CALLOUT_ALE_APF_LISTEN_V6, FWPM_LAYER_ALE_AUTH_LISTEN_V6},
    {u"Vestrix KPL ACL callout ACL resassign V4", KPL_CALLOUT_ALE_ACL_RESASSIGN_V4,
     FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4},
    {u"Vestrix KPL ACL callout ACL resassign V6", KPL_CALLOUT_ALE_ACL_RESASSIGN_V6,
     FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6},
    {u"Vestrix KPL ACL callout APF resassign V4", KPL_CALLOUT_ALE_APF_RESASSIGN_V4,
     FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4},
    {u"Vestrix KPL ACL callout APF resassign V6", KPL_CALLOUT_ALE_APF_RESASSIGN_V6,
     FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6},
    {u"Vestrix KPL ACL callout ACL recv V4", KPL_CALLOUT_ALE_ACL_RECV_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
    {u"Vestrix KPL ACL callout ACL recv V6", KPL_CALLOUT_ALE_ACL_RECV_V6, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
    {u"Vestrix KPL ACL callout APF recv V4", KPL_CALLOUT_ALE_APF_RECV_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
    {u"Vestrix KPL ACL callout APF recv V6", KPL_CALLOUT_ALE_APF_RECV_V6, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
    {u"Vestrix KPL GSS Flow Established callout V4", KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4,
     FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4},
    {u"Vestrix KPL GSS Flow Established callout V6", KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6,
     FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6},
    {u"Vestrix KPL GSS Stream callout V4", KPL_GSS_STREAM_CALLOUT_V4, FWPM_LAYER_STREAM_V4},
    {u"Vestrix KPL GSS Stream callout V6", KPL_GSS_STREAM_CALLOUT_V6, FWPM_LAYER_STREAM_V6},
    {u"Vestrix KPL GSS Datagram callout V4", KPL_GSS_DATAGRAM_CALLOUT_V4, FWPM_LAYER_DATAGRAM_DATA_V4},
    {u"Vestrix KPL GSS Datagram callout v6", KPL_GSS_DATAGRAM_CALLOUT_V6, FWPM_LAYER_DATAGRAM_DATA_V6},
    {u"Vestrix KPL Emergency lock stream callout V4", KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V4, FWPM_LAYER_STREAM_V4},
    {u"Vestrix KPL Emergency lock stream callout V6", KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V6, FWPM_LAYER_STREAM_V6},
};
static_assert(std::size(kCallouts) == 24);

// The engine copies every record it is given: the texts can be the tables' own.
void registerProvider() {
  EngineSession session;
  if (!session.open()) return;
  FWPM_PROVIDER0* existing = nullptr;
  if (os::engine().FwpmProviderGetByKey0(session.handle(), &VESTRIX_KPL_PROVIDER, &existing) == 0) {
    os::engine().FwpmFreeMemory0(reinterpret_cast<void**>(&existing));
    return;
  }
  FWPM_PROVIDER0 provider{};
  provider.providerKey = VESTRIX_KPL_PROVIDER;
  provider.displayData.name = text(u"Vestrix, Inc.");
  provider.displayData.description = text(u"Network Security Module");
  provider.flags = FWPM_PROVIDER_FLAG_PERSISTENT;
  provider.serviceName = text(u"qzwfp");
  DWORD status = os::engine().FwpmProviderAdd0(session.handle(), &provider, nullptr);
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "Create provider failed, return code 0x%x", status);
    session.fail();
  }
}

void registerSublayers() {
  EngineSession session;
  if (!session.open()) return;
  for (int i = 0; i < static_cast<int>(std::size(kSublayers)); ++i) {
    const SublayerDef& def = kSublayers[i];
    FWPM_SUBLAYER0* existing = nullptr;
    if (os::engine().FwpmSubLayerGetByKey0(session.handle(), &def.key, &existing) == 0) {
      os::engine().FwpmFreeMemory0(reinterpret_cast<void**>(&existing));
      continue;
    }
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = def.key;
    sublayer.displayData.name = text(def.name);
    sublayer.displayData.description = text(def.name);
    sublayer.providerKey = keyOf(VESTRIX_KPL_PROVIDER);
    sublayer.weight = def.weight;
    DWORD status = os::engine().FwpmSubLayerAdd0(session.handle(), &sublayer, nullptr);
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "Create sublayer (index=%d) failed, return code 0x%x", i, status);
      session.fail();
    }
  }
}

bool registerCallouts() {
  EngineSession session;
  if (!session.open()) return true;  // only a failed addition counts
  for (int i = 0; i < static_cast<int>(std::size(kCallouts)); ++i) {
    const CalloutDef& def = kCallouts[i];
    FWPM_CALLOUT0* existing = nullptr;
    if (os::engine().FwpmCalloutGetByKey0(session.handle(), &def.key, &existing) == 0) {
      os::engine().FwpmFreeMemory0(reinterpret_cast<void**>(&existing));
      QZ_TRACE(DBG_LEVEL_TRACE, "qzwfpapi.dll -  Add callout (index=%d) skipped, it's alrady exist.", i);
      continue;
    }
    FWPM_CALLOUT0 callout{};
    callout.calloutKey = def.key;
    callout.displayData.name = text(def.name);
    callout.displayData.description = text(def.name);
    callout.flags = FWPM_CALLOUT_FLAG_PERSISTENT;
    callout.providerKey = keyOf(VESTRIX_KPL_PROVIDER);
    callout.applicableLayer = def.layer;
    DWORD status = os::engine().FwpmCalloutAdd0(session.handle(), &callout, nullptr, nullptr);
    if (status != 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "qzwfpapi.dll - add callout (index=%d) failed, FwpmCalloutAdd0() return %d (0x%x)", i,
               static_cast<int>(status), status);
      session.fail();
      break;
    }
    QZ_TRACE(DBG_LEVEL_TRACE, "qzwfpapi.dll -  Add callout (index=%d) success", i);
  }
  return !session.failed();
}

// The driver hands out its GSS macro rules by index from 1 until an empty text.
void reloadGssMacros() {
  constexpr std::uint32_t kSubCommand = 17;
  constexpr std::size_t kReplySize = 2305;  // 2304 characters and the terminator
  constexpr std::uint32_t kMostRules = 0xFFFF;  // a driver that never says "no more" ends here
  char reply[kReplySize];
  for (std::uint32_t index = 1; index <= kMostRules; ++index) {
    channel::QZ_CFW_SETTING_REQUEST request{kSubCommand, index, 0};
    std::memset(reply, 0, sizeof reply);
    std::int32_t status = channel::qzCfwRequestChannel(channel::IOCTRL_CFW_SETTING, &request, sizeof request, reply,
                                                       sizeof reply, channel::kDriverWfp);
    reply[kReplySize - 1] = '\0';  // a reply filling the buffer still ends inside it
    if (status != 0 || reply[0] == '\0') return;
    QZ_TRACE(DBG_LEVEL_TRACE, "qzwfpapi.dll -> GSS Rule type is QZ_CFW_RULE_TYPE_MACRO_GSS\n");
    rules::ParseMacroDefinition(reply, rules::kGssMacroMask);  // a rejected text is skipped
  }
}

}  // namespace

bool RegisterWfpObjects() {
  registerProvider();
  registerSublayers();
  const bool calloutsOk = registerCallouts();
  reloadGssMacros();
  g_EmergencyLockFilterIdV4 = 0;
  g_EmergencyLockFilterIdV6 = 0;
  return calloutsOk;
}

void ResetState() {
  g_EmergencyLockFilterIdV4 = 0;
  g_EmergencyLockFilterIdV6 = 0;
}

}  // namespace wfp
