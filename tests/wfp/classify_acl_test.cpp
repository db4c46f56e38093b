// The filters the conversion makes for an ACL rule, classified by the emulated engine with the
// emulated driver's default callout policy: they decide exactly the connections the rule names.
#include <cstdio>
#include <string>

#include "emu/bfe/classify.h"
#include "emu/drivers/qzwfp_classify.h"
#include "tests/wfp/convert_support.h"

namespace {

using namespace convtest;
using emu::bfe::ClassifyResult;
using emu::bfe::Decision;
using emu::bfe::Incoming;
using emu::bfe::IncomingValues;
using emu::bfe::LayerView;

struct Connection {
  const char* what;
  GUID layer;
  UINT8 protocol;  // 0: the layer offers none (listen)
  const char* local;
  int localPort;
  const char* remote;  // nullptr: the layer offers none (listen)
  int remotePort;
  bool decided;  // the rule's filters decide it (block, the default answer of a matching rule)
};

// Dotted IPv4 or IPv6 with at most one "::", as the cases write them.
Incoming address(const std::string& text) {
  unsigned a[4];
  char end = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &end) == 4)
    return Incoming::num(FWP_UINT32, a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3]);
  const auto groups = [](const std::string& part) {
    std::vector<std::uint16_t> g;
    for (std::size_t at = 0; at < part.size();) {
      const std::size_t colon = std::min(part.find(':', at), part.size());
      g.push_back(static_cast<std::uint16_t>(std::stoul(part.substr(at, colon - at), nullptr, 16)));
      at = colon + 1;
    }
    return g;
  };
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head = groups(text.substr(0, gap)), tail;
  if (gap != std::string::npos) tail = groups(text.substr(gap + 2));
  head.resize(8 - tail.size(), 0);
  head.insert(head.end(), tail.begin(), tail.end());
  std::uint8_t b[16];
  for (int i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
  }
  return Incoming::array16(b);
}

IncomingValues valuesOf(const Connection& c) {
  IncomingValues v;
  if (c.protocol != 0) v.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, c.protocol));
  v.set(FWPM_CONDITION_IP_LOCAL_ADDRESS, address(c.local));
  v.set(FWPM_CONDITION_IP_LOCAL_PORT, Incoming::num(FWP_UINT16, static_cast<UINT16>(c.localPort)));
  if (c.remote != nullptr) {
    v.set(FWPM_CONDITION_IP_REMOTE_ADDRESS, address(c.remote));
    v.set(FWPM_CONDITION_IP_REMOTE_PORT, Incoming::num(FWP_UINT16, static_cast<UINT16>(c.remotePort)));
  }
  return v;
}

class ClassifyAclTest : public ConvertTest {
 protected:
  void expectDecides(const Connection* begin, const Connection* end) {
    for (const Connection* c = begin; c != end; ++c) {
      SCOPED_TRACE(c->what);
      const IncomingValues v = valuesOf(*c);
      ASSERT_EQ(emu::bfe::checkIncoming(c->layer, v), 0u);
      const ClassifyResult r = LayerView(engine(), c->layer).classify(v, policy.fn());
      EXPECT_EQ(r.verdict, c->decided ? Decision::Block : Decision::None);
      if (c->decided) {
        EXPECT_NE(std::find(ids.begin(), ids.end(), r.decidingFilter), ids.end());
      }
    }
  }
  emu::drivers::CalloutPolicy policy;
};

TEST_F(ClassifyAclTest, AnIpv4RuleDecidesItsPortRangeAndRemotePrefixBothWays) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V4;
  r.remoteAddress.kind = QZ_CFW_ACL_ADDR_PREFIX;
  setV4(r.remoteAddress.address, 0x0A000000);  // 10.0.0.0/8
  r.remoteAddress.extra[0] = 8;
  r.localPort.kind = QZ_CFW_ACL_PORT_RANGE;
  r.localPort.single.low = 1000;
  r.localPort.single.high = 2000;
  ASSERT_TRUE(convert(r));
  const GUID out = FWPM_LAYER_ALE_AUTH_CONNECT_V4, in = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  const Connection cases[] = {
      {"outbound inside", out, 6, "192.168.1.5", 1500, "10.1.2.3", 80, true},
      {"outbound, the range's low end", out, 6, "192.168.1.5", 1000, "10.0.0.0", 80, true},
      {"outbound, the range's high end", out, 6, "192.168.1.5", 2000, "10.255.255.255", 80, true},
      {"outbound, port below the range", out, 6, "192.168.1.5", 999, "10.1.2.3", 80, false},
      {"outbound, port above the range", out, 6, "192.168.1.5", 2001, "10.1.2.3", 80, false},
      {"outbound, remote outside the prefix", out, 6, "192.168.1.5", 1500, "11.0.0.1", 80, false},
      {"outbound, just below the prefix", out, 6, "192.168.1.5", 1500, "9.255.255.255", 80, false},
      {"outbound UDP", out, 17, "192.168.1.5", 1500, "10.1.2.3", 80, false},
      {"inbound inside", in, 6, "192.168.1.5", 1500, "10.1.2.3", 40000, true},
      {"inbound, remote outside the prefix", in, 6, "192.168.1.5", 1500, "172.16.0.1", 40000, false},
      {"inbound, local port outside", in, 6, "192.168.1.5", 80, "10.1.2.3", 1500, false},
  };
  expectDecides(std::begin(cases), std::end(cases));
}

TEST_F(ClassifyAclTest, AnInboundIpv6RuleDecidesItsPrefixAndPortOnlyInbound) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V6;
  r.direction = QZ_CFW_ACL_DIR_IN;
  r.remoteAddress.kind = QZ_CFW_ACL_ADDR_PREFIX;
  const std::uint8_t net[16] = {0x20, 0x01, 0x0d, 0xb8};
  std::memcpy(r.remoteAddress.address, net, 16);
  r.remoteAddress.extra[0] = 32;
  r.localPort.kind = QZ_CFW_ACL_PORT_SINGLE;
  r.localPort.single.low = 443;
  ASSERT_TRUE(convert(r));
  const GUID in = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, out = FWPM_LAYER_ALE_AUTH_CONNECT_V6,
             listen = FWPM_LAYER_ALE_AUTH_LISTEN_V6, in4 = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
  const Connection cases[] = {
      {"inbound inside", in, 6, "2001:db8:ffff::1", 443, "2001:db8:1::7", 50000, true},
      {"inbound, the prefix's last address", in, 6, "fe80::1", 443, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", 1, true},
      {"inbound, remote outside the prefix", in, 6, "fe80::1", 443, "2001:db9::1", 50000, false},
      {"inbound, another local port", in, 6, "fe80::1", 444, "2001:db8::1", 50000, false},
      {"outbound: the rule is inbound only", out, 6, "fe80::1", 443, "2001:db8::1", 443, false},
      {"the other family", in4, 6, "192.168.1.5", 443, "10.0.0.1", 50000, false},
      // The rule names remote addresses, which a listener does not know.
      {"a listener on the rule's port", listen, 0, "::", 443, nullptr, 0, false},
  };
  expectDecides(std::begin(cases), std::end(cases));
}

TEST_F(ClassifyAclTest, AListenerIsTheRulesWhenTheRuleLeavesTheRemoteEndOpen) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V4;
  r.direction = QZ_CFW_ACL_DIR_IN;
  r.localPort.kind = QZ_CFW_ACL_PORT_RANGE;
  r.localPort.single.low = 8000;
  r.localPort.single.high = 8099;
  ASSERT_TRUE(convert(r));
  const GUID listen = FWPM_LAYER_ALE_AUTH_LISTEN_V4;
  const Connection cases[] = {
      {"a listener inside the range", listen, 0, "0.0.0.0", 8099, nullptr, 0, true},
      {"a listener outside the range", listen, 0, "0.0.0.0", 8100, nullptr, 0, false},
      {"an inbound connection", FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, 6, "192.168.1.5", 8000, "203.0.113.9", 1, true},
  };
  expectDecides(std::begin(cases), std::end(cases));
}

TEST_F(ClassifyAclTest, PoliciesPerRuleAndPerCalloutReplaceTheDefault) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V4;
  r.remotePort.kind = QZ_CFW_ACL_PORT_SINGLE;
  r.remotePort.single.low = 80;
  ASSERT_TRUE(convert(r));
  const Connection web{"web", FWPM_LAYER_ALE_AUTH_CONNECT_V4, 6, "192.168.1.5", 40000, "10.1.2.3", 80, true};
  const Connection mail{"mail", FWPM_LAYER_ALE_AUTH_CONNECT_V4, 6, "192.168.1.5", 40000, "10.1.2.3", 25, false};
  const LayerView view(engine(), web.layer);
  policy.setRule(7, 3, Decision::Permit);
  EXPECT_EQ(view.classify(valuesOf(web), policy.fn()).verdict, Decision::Permit);
  EXPECT_EQ(view.classify(valuesOf(mail), policy.fn()).verdict, Decision::None);
  // A callout policy answers whatever the context says.
  policy.setCallout(wfp::KPL_CALLOUT_ALE_ACL_CONNECT_V4, Decision::Block);
  const ClassifyResult r2 = view.classify(valuesOf(mail), policy.fn());
  EXPECT_EQ(r2.verdict, Decision::Block);
  ASSERT_FALSE(r2.sublayers.empty());
  ASSERT_FALSE(r2.sublayers[0].filters.empty());
  EXPECT_EQ(r2.sublayers[0].filters[0].callout->source, "callout policy");
}

// The record the emulated driver hands back: a block clears the action right, a permit keeps it
// unless its filter says FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT (FWPS_FILTER0, flags); a policy may
// say hard, soft and absorb in its place.
TEST_F(ClassifyAclTest, ThePolicysAnswerIsAClassifyOutRecord) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V4;
  ASSERT_TRUE(convert(r));
  const Connection web{"web", FWPM_LAYER_ALE_AUTH_CONNECT_V4, 6, "192.168.1.5", 40000, "10.1.2.3", 80, true};
  const LayerView view(engine(), web.layer);
  using emu::drivers::CalloutAnswer;
  struct Case {
    const char* what;
    CalloutAnswer answer;
    Decision verdict;
    bool hard, absorbed;
  };
  const Case cases[] = {
      {"block", CalloutAnswer{Decision::Block}, Decision::Block, true, false},
      {"block, soft", {Decision::Block, false, false}, Decision::Block, false, false},
      {"block, absorbed", {Decision::Block, std::nullopt, true}, Decision::Block, true, true},
      {"block, soft and absorbed", {Decision::Block, false, true}, Decision::Block, false, true},
      {"permit", CalloutAnswer{Decision::Permit}, Decision::Permit, false, false},
      {"permit, hard", {Decision::Permit, true, false}, Decision::Permit, true, false},
      {"continue", CalloutAnswer{Decision::Continue}, Decision::None, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    policy.setAclMatch(k.answer);
    const ClassifyResult got = view.classify(valuesOf(web), policy.fn());
    EXPECT_EQ(got.verdict, k.verdict);
    EXPECT_EQ(got.hard, k.hard);
    EXPECT_EQ(got.absorbed, k.absorbed);
  }
  FWPM_FILTER0 f{};
  f.flags = FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
  EXPECT_TRUE(emu::drivers::classifyOutOf(CalloutAnswer{Decision::Permit}, f, emu::bfe::kRightActionWrite).hard());
  // Continue leaves the rights as handed in.
  EXPECT_EQ(emu::drivers::classifyOutOf(CalloutAnswer{Decision::Continue}, f, 0).rights, 0u);
}

}  // namespace
