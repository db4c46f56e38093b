// The layer, sublayer and callout of every filter a rule becomes, by object kind, direction,
// family, function and layer variant.
#include "qzwfp_keys.h"
#include "wfp/wfp.h"

namespace wfp {

using namespace os;

namespace {

constexpr AddressFamily V4 = AddressFamily::V4, V6 = AddressFamily::V6;
constexpr KeyDirection In = KeyDirection::Inbound, Out = KeyDirection::Outbound;
constexpr int Acl = kFunctionAcl, Apf = kFunctionApf, Gss = kFunctionGss;
constexpr int Normal = kVariantNormal, Listen = kVariantListen, ResAssign = kVariantResourceAssignment;

struct GuidRow {
  int kind;
  KeyDirection dir;
  AddressFamily family;
  int function;
  int variant;
  const GUID& key;
};

const GuidRow kGuidTable[] = {
    // Layers.
    {kGuidLayer, In, V4, Acl, Normal, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
    {kGuidLayer, In, V6, Acl, Normal, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
    {kGuidLayer, In, V4, Apf, Normal, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
    {kGuidLayer, In, V6, Apf, Normal, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
    {kGuidLayer, In, V4, Acl, Listen, FWPM_LAYER_ALE_AUTH_LISTEN_V4},
    {kGuidLayer, In, V6, Acl, Listen, FWPM_LAYER_ALE_AUTH_LISTEN_V6},
    {kGuidLayer, In, V4, Apf, Listen, FWPM_LAYER_ALE_AUTH_LISTEN_V4},
    {kGuidLayer, In, V6, Apf, Listen, FWPM_LAYER_ALE_AUTH_LISTEN_V6},
    {kGuidLayer, In, V4, Acl, ResAssign, FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4},
    {kGuidLayer, In, V6, Acl, ResAssign, FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6},
    {kGuidLayer, In, V4, Apf, ResAssign, FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4},
    {kGuidLayer, In, V6, Apf, ResAssign, FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6},
    {kGuidLayer, Out, V4, Acl, Normal, FWPM_LAYER_ALE_AUTH_CONNECT_V4},
    {kGuidLayer, Out, V6, Acl, Normal, FWPM_LAYER_ALE_AUTH_CONNECT_V6},
    {kGuidLayer, Out, V4, Apf, Normal, FWPM_LAYER_ALE_AUTH_CONNECT_V4},
    {kGuidLayer, Out, V6, Apf, Normal, FWPM_LAYER_ALE_AUTH_CONNECT_V6},
    {kGuidLayer, In, V4, Gss, Normal, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4},
    {kGuidLayer, In, V6, Gss, Normal, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6},
    {kGuidLayer, Out, V4, Gss, Normal, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4},
    {kGuidLayer, Out, V6, Gss, Normal, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6},
    // Sublayers.
    {kGuidSublayer, In, V4, Acl, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, In, V6, Acl, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, Out, V4, Acl, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, Out, V6, Acl, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, In, V4, Apf, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, In, V6, Apf, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, Out, V4, Apf, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, Out, V6, Apf, Normal, VESTRIX_KPL_SUBLAYER_ACL},
    {kGuidSublayer, In, V4, Gss, Normal, VESTRIX_KPL_SUBLAYER_GSS},
    {kGuidSublayer, In, V6, Gss, Normal, VESTRIX_KPL_SUBLAYER_GSS},
    {kGuidSublayer, Out, V4, Gss, Normal, VESTRIX_KPL_SUBLAYER_GSS},
    {kGuidSublayer, Out, V6, Gss, Normal, VESTRIX_KPL_SUBLAYER_GSS},
    // Callouts.
    {kGuidCallout, In, V4, Acl, Normal, KPL_CALLOUT_ALE_ACL_RECV_V4},
    {kGuidCallout, In, V6, Acl, Normal, KPL_CALLOUT_ALE_ACL_RECV_V6},
    {kGuidCallout, In, V4, Apf, Normal, KPL_CALLOUT_ALE_APF_RECV_V4},
    {kGuidCallout, In, V6, Apf, Normal, KPL_CALLOUT_ALE_APF_RECV_V6},
    {kGuidCallout, In, V4, Acl, Listen, KPL_CALLOUT_ALE_ACL_LISTEN_V4},
    {kGuidCallout, In, V6, Acl, Listen, KPL_CALLOUT_ALE_ACL_LISTEN_V6},
    {kGuidCallout, In, V4, Apf, Listen, KPL_CALLOUT_ALE_APF_LISTEN_V4},
    {kGuidCallout, In, V6, Apf, Listen, KPL_CALLOUT_ALE_APF_LISTEN_V6},
    {kGuidCallout, In, V4, Acl, ResAssign, KPL_CALLOUT_ALE_ACL_RESASSIGN_V4},
    {kGuidCallout, In, V6, Acl, ResAssign, KPL_CALLOUT_ALE_ACL_RESASSIGN_V6},
    {kGuidCallout, In, V4, Apf, ResAssign, KPL_CALLOUT_ALE_APF_RESASSIGN_V4},
    {kGuidCallout, In, V6, Apf, ResAssign, KPL_CALLOUT_ALE_APF_RESASSIGN_V6},
    {kGuidCallout, Out, V4, Acl, Normal, KPL_CALLOUT_ALE_ACL_CONNECT_V4},
    {kGuidCallout, Out, V6, Acl, Normal, KPL_CALLOUT_ALE_ACL_CONNECT_V6},
    {kGuidCallout, Out, V4, Apf, Normal, KPL_CALLOUT_ALE_APF_CONNECT_V4},
    {kGuidCallout, Out, V6, Apf, Normal, KPL_CALLOUT_ALE_APF_CONNECT_V6},
    {kGuidCallout, In, V4, Gss, Normal, KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4},
    {kGuidCallout, In, V6, Gss, Normal, KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6},
    {kGuidCallout, Out, V4, Gss, Normal, KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4},
    {kGuidCallout, Out, V6, Gss, Normal, KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6},
};
static_assert(std::size(kGuidTable) == 52);

}  // namespace

bool _get_guid(int nFunction, KeyDirection nDir, int nGuidType, int /*unused*/, AddressFamily L3Proto, GUID* out,
               int variant) {
  for (const GuidRow& row : kGuidTable) {
    if (row.kind == nGuidType && row.dir == nDir && row.family == L3Proto && row.function == nFunction &&
        row.variant == variant) {
      *out = row.key;
      return true;
    }
  }
  return false;
}

}  // namespace wfp
