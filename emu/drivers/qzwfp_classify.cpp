#include "emu/drivers/qzwfp_classify.h"

#include <cstring>

#include "emu/drivers/wire.h"
#include "qzwfp_keys.h"

namespace emu::drivers {

using namespace os;
using bfe::Decision;
using bfe::Incoming;

namespace {

// The direction pass a connection at the layer belongs to; -1 when the layer does not say.
int passOf(const GUID& layer, const bfe::IncomingValues& values) {
  if (layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4 || layer == FWPM_LAYER_ALE_AUTH_CONNECT_V6) return kPassOutbound;
  if (layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 || layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 ||
      layer == FWPM_LAYER_ALE_AUTH_LISTEN_V4 || layer == FWPM_LAYER_ALE_AUTH_LISTEN_V6)
    return kPassInbound;
  if (const Incoming* d = values.find(FWPM_CONDITION_DIRECTION))
    return d->number == FWP_DIRECTION_INBOUND ? kPassInbound : kPassOutbound;
  return -1;
}

bool inRange(const ContextRange& r, const Incoming& in) {
  if (le32(r.lowFamily) == kContextFamilyV4) {
    if (in.type != FWP_UINT32) return false;
    const std::uint64_t low = le32(r.low), high = le32(r.high);
    return low <= in.number && in.number <= high;
  }
  if (in.type != FWP_BYTE_ARRAY16_TYPE) return false;
  return std::memcmp(r.low, in.bytes.data(), 16) <= 0 && std::memcmp(in.bytes.data(), r.high, 16) <= 0;
}

// An address side passes when its kind names no range or the value lies in it. A side the
// layer does not supply (the remote end of a listener) passes only when the rule leaves it open.
bool addressPasses(UINT8 kind, const ContextRange& range, const Incoming* in) {
  if (kind == kContextAddrAny || kind == kContextAddrTagged) return true;
  return in != nullptr && inRange(range, *in);
}

bool portPasses(UINT8 any, const ContextPort& port, const Incoming* in) {
  return any != 0 || (in != nullptr && le16(port.low) <= in->number && in->number <= le16(port.high));
}

bool isSynFloodCallout(const GUID& k) {
  return k == wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V4 || k == wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V6 ||
         k == wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V4 || k == wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6;
}

std::string ruleText(std::uint32_t set, std::uint32_t index) {
  return "rule " + std::to_string(set) + "-" + std::to_string(index);
}

}  // namespace

bool aclContextMatches(const FilterContext& c, const GUID& layer, const bfe::IncomingValues& values,
                       std::string* why) {
  const int pass = passOf(layer, values);
  const std::uint16_t contextPass = le16(c.directionPass);
  if (pass >= 0 && pass != contextPass) {
    *why = "another direction pass";
    return false;
  }
  // Source and destination follow the traffic: inbound, the remote end is the source.
  const bool inbound = contextPass == kPassInbound;
  const Incoming* local = values.find(FWPM_CONDITION_IP_LOCAL_ADDRESS);
  const Incoming* remote = values.find(FWPM_CONDITION_IP_REMOTE_ADDRESS);
  const Incoming* localPort = values.find(FWPM_CONDITION_IP_LOCAL_PORT);
  const Incoming* remotePort = values.find(FWPM_CONDITION_IP_REMOTE_PORT);
  const auto fails = [why](const char* side, const Incoming* in) {
    *why = std::string(side) + (in != nullptr ? " outside the rule's" : " not known at this layer");
    return false;
  };
  const Incoming* src = inbound ? remote : local;
  const Incoming* dst = inbound ? local : remote;
  const Incoming* srcPort = inbound ? remotePort : localPort;
  const Incoming* dstPort = inbound ? localPort : remotePort;
  if (!addressPasses(c.srcAddrKind, c.srcRange, src)) return fails("source address", src);
  if (!addressPasses(c.dstAddrKind, c.dstRange, dst)) return fails("destination address", dst);
  if (!portPasses(c.srcPortAny, c.srcPort, srcPort)) return fails("source port", srcPort);
  if (!portPasses(c.dstPortAny, c.dstPort, dstPort)) return fails("destination port", dstPort);
  *why = "inside the rule";
  return true;
}

bfe::ClassifyOut classifyOutOf(const CalloutAnswer& answer, const FWPM_FILTER0& filter, UINT32 rights) {
  bfe::ClassifyOut out{answer.action, rights, 0};
  const bool clear = answer.hard.value_or(answer.action == Decision::Block ||
                                          (answer.action == Decision::Permit &&
                                           (filter.flags & FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) != 0));
  if (answer.action != Decision::Continue) {
    if (clear) out.rights &= ~bfe::kRightActionWrite;
    else out.rights |= bfe::kRightActionWrite;
  }
  if (answer.absorb && answer.action == Decision::Block) out.flags |= bfe::kClassifyOutFlagAbsorb;
  return out;
}

const CalloutAnswer* CalloutPolicy::ruleAnswer(std::uint32_t ruleSet, std::uint32_t ruleIndex) const {
  const auto it = rules_.find({static_cast<std::uint16_t>(ruleSet), static_cast<std::uint16_t>(ruleIndex)});
  return it != rules_.end() ? &it->second : nullptr;
}

bfe::CalloutReply CalloutPolicy::ask(const GUID& layer, const FWPM_FILTER0& f, const bfe::IncomingValues& values,
                                     UINT32 rights) const {
  std::optional<std::string> context;
  auto [answer, source] = answerFor(layer, f, values, context);
  return {classifyOutOf(answer, f, rights), std::move(source), std::move(context)};
}

std::pair<CalloutAnswer, std::string> CalloutPolicy::answerFor(const GUID& layer, const FWPM_FILTER0& f,
                                                               const bfe::IncomingValues& values,
                                                               std::optional<std::string>& context) const {
  if (const auto it = callouts_.find(f.action.calloutKey); it != callouts_.end()) return {it->second, "callout policy"};
  const FWP_BYTE_BLOB& data = f.providerData;
  if (data.size == sizeof(FilterContext) && data.data != nullptr) {
    FilterContext c;
    std::memcpy(&c, data.data, sizeof c);
    const std::uint16_t ruleSet = le16(c.ruleSet), ruleIndex = le16(c.ruleIndex);
    context = ruleText(ruleSet, ruleIndex) + " #" + std::to_string(le16(c.filterNumber));
    std::string why;
    if (!aclContextMatches(c, layer, values, &why)) return {Decision::Continue, "ACL context: " + why};
    const CalloutAnswer* answer = ruleAnswer(ruleSet, ruleIndex);
    return {answer != nullptr ? *answer : aclMatch_, "ACL context: " + why + (answer ? ", rule policy" : "")};
  }
  if (data.size == sizeof(GssFilterRequest) && data.data != nullptr) {
    GssFilterRequest r;
    std::memcpy(&r, data.data, sizeof r);
    const std::uint32_t ruleSet = le32(r.ruleSet), ruleIndex = le32(r.ruleIndex);
    context = ruleText(ruleSet, ruleIndex) + " #" + std::to_string(le16(r.filterNumber)) + " \"" +
              std::string(r.text, strnlen(r.text, sizeof r.text)) + "\"";
    if (const CalloutAnswer* answer = ruleAnswer(ruleSet, ruleIndex)) return {*answer, "GSS rule policy"};
  }
  if (isSynFloodCallout(f.action.calloutKey)) return {Decision::Permit, "default: no SYN flood is under way"};
  switch (f.action.type) {
    case FWP_ACTION_CALLOUT_TERMINATING: return {Decision::Block, "default: a terminating callout blocks"};
    case FWP_ACTION_CALLOUT_INSPECTION: return {Decision::Continue, "default: inspection continues"};
    default: return {Decision::Continue, "default: continue"};
  }
}

}  // namespace emu::drivers
