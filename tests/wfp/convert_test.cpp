// ACL and Teredo rules becoming filters: weights, the expansion into directions, families and
// protocols, address and port alternatives, the context the driver reads, the application
// condition and the Teredo request fields.
#include <array>

#include "tests/wfp/convert_support.h"

namespace {

using namespace convtest;

// ---- Weights ----

struct WeightCase {
  const char* name;
  std::vector<std::uint16_t> order;
  UINT16 set, index;
  UINT64 weight;
  bool logged;
};

TEST_F(ConvertTest, WeightsFollowTheRuleSetOrderAndTheIndex) {
  std::vector<std::uint16_t> many(65536, 1);
  many[0] = 4;
  std::vector<std::uint16_t> half(32768, 1);
  half[0] = 4;
  const WeightCase cases[] = {
      {"second of three", {5, 7, 9}, 7, 3, (2u << 16) | (0xFFFF - 3), false},
      {"first of three, index 0", {5, 7, 9}, 5, 0, (3u << 16) | 0xFFFF, false},
      {"the first place of a set named twice", {7, 5, 7}, 7, 1, (3u << 16) | 0xFFFE, false},
      {"emergency-lock set", {5, 7, 9}, 0xFFFF, 1, 0x100FFFE, false},
      {"emergency-lock set needs no declaration", {}, 0xFFFF, 0xFFFF, 0x1000000, false},
      {"undeclared set", {5, 7, 9}, 8, 3, 0, true},
      {"65536 places and index 0xFFFF give 0", many, 4, 0xFFFF, 0, true},
      {"the 32-bit result widens with its sign", half, 4, 2, 0xFFFFFFFF80000000ull | 0xFFFD, false},
  };
  for (const WeightCase& c : cases) {
    SCOPED_TRACE(c.name);
    rules::g_RuleSetOrder = c.order;
    clearLog();
    EXPECT_EQ(wfp::RuleWeight(c.set, c.index), c.weight);
    const std::string line = "ERROR: fail to calculate filter weight for KPL rule " + std::to_string(c.set) + "-" +
                             std::to_string(c.index);
    EXPECT_EQ(logged(line), c.logged);
  }
}

TEST_F(ConvertTest, AnUndeclaredRuleSetStillGetsItsFiltersWithWeightZero) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V4;
  r.direction = QZ_CFW_ACL_DIR_OUT;
  ASSERT_TRUE(convert(r, 8, 3));
  auto fs = filters();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].weight, 0u);
  EXPECT_EQ(fs[0].name, "~Vestrix KPL,ACL,8-3,count:1,cond:1,weight:0,Dir:out,Prot:TCP");
  EXPECT_TRUE(logged("ERROR: fail to calculate filter weight for KPL rule 8-3"));
}

// ---- Directions, families, protocols, names and listen filters ----

struct Made {
  const char* name;
  const GUID& layer;
  const GUID& callout;
};

struct ExpansionCase {
  const char* title;
  UINT32 family, protocol, direction;
  std::vector<Made> made;  // main filters in order, each followed by its listen filter when inbound
  bool listens;
};

TEST_F(ConvertTest, RulesExpandIntoDirectionsFamiliesAndProtocols) {
  const GUID &R4 = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &R6 = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
             &C4 = FWPM_LAYER_ALE_AUTH_CONNECT_V4, &C6 = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
  const GUID &r4 = wfp::KPL_CALLOUT_ALE_ACL_RECV_V4, &r6 = wfp::KPL_CALLOUT_ALE_ACL_RECV_V6,
             &c4 = wfp::KPL_CALLOUT_ALE_ACL_CONNECT_V4, &c6 = wfp::KPL_CALLOUT_ALE_ACL_CONNECT_V6;
  // Weight 196604 = (2 << 16) | (0xFFFF - 3): set 7 is second of three.
  const ExpansionCase cases[] = {
      {"any protocol, both ways, both families",
       0,
       QZ_CFW_ACL_PROTO_ANY,
       0,
       {{"~Vestrix KPL,ACL,7-3,count:1,cond:0,weight:196604,Dir:in ", R4, r4},
        {"~Vestrix KPL,ACL,7-3,count:2,cond:0,weight:196604,Dir:in ", R6, r6},
        {"~Vestrix KPL,ACL,7-3,count:3,cond:0,weight:196604,Dir:out", C4, c4},
        {"~Vestrix KPL,ACL,7-3,count:4,cond:0,weight:196604,Dir:out", C6, c6}},
       true},
      {"UDP has no listen filters",
       QZ_CFW_ACL_FAMILY_V4,
       17,
       0,
       {{"~Vestrix KPL,ACL,7-3,count:1,cond:1,weight:196604,Dir:in ,Prot:UDP", R4, r4},
        {"~Vestrix KPL,ACL,7-3,count:2,cond:1,weight:196604,Dir:out,Prot:UDP", C4, c4}},
       false},
      {"TCP and UDP: both inbound ones get listen filters",
       QZ_CFW_ACL_FAMILY_V4,
       QZ_CFW_ACL_PROTO_TCPUDP,
       QZ_CFW_ACL_DIR_IN,
       {{"~Vestrix KPL,ACL,7-3,count:1,cond:1,weight:196604,Dir:in ,Prot:TCP", R4, r4},
        {"~Vestrix KPL,ACL,7-3,count:2,cond:1,weight:196604,Dir:in ,Prot:UDP", R4, r4}},
       true},
      {"outbound only: no listen filters",
       QZ_CFW_ACL_FAMILY_V6,
       6,
       QZ_CFW_ACL_DIR_OUT,
       {{"~Vestrix KPL,ACL,7-3,count:1,cond:1,weight:196604,Dir:out,Prot:TCP", C6, c6}},
       false},
      {"ICMP",
       QZ_CFW_ACL_FAMILY_V4,
       1,
       QZ_CFW_ACL_DIR_IN,
       {{"~Vestrix KPL,ACL,7-3,count:1,cond:1,weight:196604,Dir:in ,Prot:ICMP", R4, r4}},
       false},
      {"another protocol has no suffix",
       QZ_CFW_ACL_FAMILY_V6,
       50,
       QZ_CFW_ACL_DIR_IN,
       {{"~Vestrix KPL,ACL,7-3,count:1,cond:1,weight:196604,Dir:in ", R6, r6}},
       false},
      {"family and direction out of range mean both",
       0xFFFFFFFF,
       6,
       3,
       {{"~Vestrix KPL,ACL,7-3,count:1,cond:1,weight:196604,Dir:in ,Prot:TCP", R4, r4},
        {"~Vestrix KPL,ACL,7-3,count:2,cond:1,weight:196604,Dir:in ,Prot:TCP", R6, r6},
        {"~Vestrix KPL,ACL,7-3,count:3,cond:1,weight:196604,Dir:out,Prot:TCP", C4, c4},
        {"~Vestrix KPL,ACL,7-3,count:4,cond:1,weight:196604,Dir:out,Prot:TCP", C6, c6}},
       true},
  };
  for (const ExpansionCase& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    QZ_CFW_ACL_RULE r = anyRule();
    r.family = c.family;
    r.protocol = c.protocol;
    r.direction = c.direction;
    ASSERT_TRUE(convert(r));

    auto fs = filters();
    std::vector<UINT64> all;
    for (const Filter& f : fs) all.push_back(f.id);
    EXPECT_EQ(ids, all) << "every filter's identifier, in the order added";
    std::size_t m = 0;
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const Filter& f = fs[i];
      EXPECT_TRUE(f.sublayer == wfp::VESTRIX_KPL_SUBLAYER_ACL);
      EXPECT_EQ(f.flags, 0u);
      EXPECT_EQ(f.actionType, FWP_ACTION_CALLOUT_UNKNOWN);
      EXPECT_EQ(f.weightType, FWP_UINT64);
      EXPECT_EQ(f.weight, 196604u);
      EXPECT_EQ(f.context.size(), 749u);
      EXPECT_EQ(f.name, f.description);
      EXPECT_TRUE(logged("Add filter(" + std::to_string(f.id) + ") success"));
      if (f.listen()) {
        ASSERT_GT(i, 0u);
        const Filter& main = fs[i - 1];
        EXPECT_TRUE(c.listens);
        EXPECT_EQ(f.name, main.name);
        EXPECT_EQ(f.context, main.context);
        EXPECT_TRUE(f.conditions.empty()) << "the listen layers offer no protocol";
        const bool v4 = main.layer == R4;
        EXPECT_TRUE(f.layer == (v4 ? FWPM_LAYER_ALE_AUTH_LISTEN_V4 : FWPM_LAYER_ALE_AUTH_LISTEN_V6));
        EXPECT_TRUE(f.callout == (v4 ? wfp::KPL_CALLOUT_ALE_ACL_LISTEN_V4 : wfp::KPL_CALLOUT_ALE_ACL_LISTEN_V6));
        EXPECT_TRUE(logged("Add a filter on ALE-Listen layer for incoming filter, rule:(7-3), filterID:" +
                           std::to_string(f.id)));
        continue;
      }
      ASSERT_LT(m, c.made.size());
      const Made& e = c.made[m++];
      EXPECT_EQ(f.name, e.name);
      EXPECT_TRUE(f.layer == e.layer) << f.name;
      EXPECT_TRUE(f.callout == e.callout) << f.name;
      EXPECT_EQ(+f.ctx().filterNumber, m);
      EXPECT_EQ(+f.ctx().directionPass, f.layer == R4 || f.layer == R6 ? 0 : 1);
      const bool inbound = f.layer == R4 || f.layer == R6;
      const bool nextIsListen = i + 1 < fs.size() && fs[i + 1].listen();
      EXPECT_EQ(nextIsListen, inbound && c.listens) << f.name;
      if (c.protocol == QZ_CFW_ACL_PROTO_ANY) {
        EXPECT_TRUE(f.conditions.empty());
      } else {
        ASSERT_EQ(f.conditions.size(), 1u);
        EXPECT_TRUE(f.conditions[0].fieldKey == FWPM_CONDITION_IP_PROTOCOL);
        EXPECT_EQ(f.conditions[0].matchType, FWP_MATCH_EQUAL);
        EXPECT_EQ(f.conditions[0].conditionValue.type, FWP_UINT8);
      }
    }
    EXPECT_EQ(m, c.made.size());
  }
}

// ---- Address alternatives ----

std::array<std::uint8_t, 16> v4(std::uint32_t a) {
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), &a, 4);
  return b;
}

const std::array<std::uint8_t, 16> kV6 = {0x20, 0x01, 0x0d, 0xb8, 0xab, 0xcd, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const std::array<std::uint8_t, 16> kV6High = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::array<std::uint8_t, 16> kNone{};

QZ_CFW_ACL_ADDR address(UINT32 kind, UINT32 family, const std::array<std::uint8_t, 16>& a,
                        const std::array<std::uint8_t, 16>& extra = kNone, UINT32 tag = 0x5A) {
  QZ_CFW_ACL_ADDR f{};
  f.kind = kind;
  f.tag = tag;
  f.family = family;
  std::memcpy(f.address, a.data(), 16);
  std::memcpy(f.extra, extra.data(), 16);
  return f;
}
std::array<std::uint8_t, 16> prefix(std::uint8_t n) {
  std::array<std::uint8_t, 16> b{};
  b[0] = n;
  return b;
}
std::array<std::uint8_t, 16> bytes(std::initializer_list<std::uint8_t> l) {
  std::array<std::uint8_t, 16> b{};
  std::copy(l.begin(), l.end(), b.begin());
  return b;
}

struct AddressCase {
  const char* title;
  UINT32 ruleFamily;
  QZ_CFW_ACL_ADDR field;
  std::vector<const GUID*> layers;  // of the outbound filters made
  UINT32 rangeFamily;               // both family words; 0 for an all-zero range
  std::array<std::uint8_t, 16> low, high;
  UINT8 tagByte;
  const char* log;
};

TEST_F(ConvertTest, EveryAddressKindAndFamily) {
  const GUID* C4 = &FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  const GUID* C6 = &FWPM_LAYER_ALE_AUTH_CONNECT_V6;
  const std::uint32_t a = 0xC0A8014D;  // 192.168.1.77
  const UINT32 V4 = 2, V6 = 23;
  const AddressCase cases[] = {
      {"any: the rule's family", V4, address(1, V6, kV6), {C4}, 0, kNone, kNone, 0, nullptr},
      {"any with both families", 0, address(1, 0, kV6), {C4, C6}, 0, kNone, kNone, 0, nullptr},
      {"single IPv4", 0, address(2, V4, v4(a)), {C4}, V4, v4(a), v4(a), 0, nullptr},
      {"single: the rule's family decides first", V4, address(2, V6, v4(a)), {C4}, V4, v4(a), v4(a), 0, nullptr},
      {"single IPv6 by the field's family", 0, address(2, V6, kV6), {C6}, V6, kV6, kV6, 0, nullptr},
      {"single without a family", 0, address(2, 0, kV6), {}, 0, kNone, kNone, 0, nullptr},
      {"mask", V4, address(3, 0, v4(a), v4(0xFFFFFF00)), {C4}, V4, v4(0xC0A80100), v4(0xC0A801FF), 0, nullptr},
      {"mask is IPv4 only", V6, address(3, V6, v4(a), v4(0xFFFFFF00)), {}, 0, kNone, kNone, 0, nullptr},
      {"prefix /24", V4, address(4, 0, v4(a), prefix(24)), {C4}, V4, v4(0xC0A80100), v4(0xC0A801FF), 0, nullptr},
      {"prefix /0", 0, address(4, V4, v4(a), prefix(0)), {C4}, V4, v4(0), v4(0xFFFFFFFF), 0, nullptr},
      {"prefix /32", V4, address(4, 0, v4(a), prefix(32)), {C4}, V4, v4(a), v4(a), 0, nullptr},
      {"prefix /33", V4, address(4, 0, v4(a), prefix(33)), {}, 0, kNone, kNone, 0, nullptr},
      {"IPv6 prefix /13", V6, address(4, 0, kV6, prefix(13)), {C6}, V6, bytes({0x20, 0x00}),
       bytes({0x20, 0x07, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}), 0, nullptr},
      {"IPv6 prefix /128", 0, address(4, V6, kV6, prefix(128)), {C6}, V6, kV6, kV6, 0, nullptr},
      {"IPv6 prefix /0", V6, address(4, V6, kV6, prefix(0)), {C6}, V6, kNone,
       bytes({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}), 0, nullptr},
      {"IPv6 prefix /129", V6, address(4, V6, kV6, prefix(129)), {}, 0, kNone, kNone, 0,
       "ERROR: IPv6 masklength, invalid prefix length:129"},
      {"prefix without a family", 0, address(4, 0, kV6, prefix(8)), {}, 0, kNone, kNone, 0,
       "ERROR: invalid family type (any) in masklength ip address"},
      {"IPv4 range, as given even when inverted", V4, address(5, 0, v4(a), v4(0x0A000001)), {C4}, V4, v4(a),
       v4(0x0A000001), 0, nullptr},
      {"IPv6 range", 0, address(5, V6, kV6, kV6High), {C6}, V6, kV6, kV6High, 0, nullptr},
      {"range without a family", 0, address(5, 7, kV6, kV6High), {}, 0, kNone, kNone, 0,
       "ERROR: invalid family type (any) in ip range"},
      {"kind 6 passes its tag byte", 0, address(6, V4, v4(a), kNone, 0x1234ABu), {C4, C6}, 0, kNone, kNone, 0xAB,
       nullptr},
      {"kind 7 names no address", V4, address(7, V4, v4(a)), {}, 0, kNone, kNone, 0, nullptr},
      {"kind 0", V4, address(0, V4, v4(a)), {}, 0, kNone, kNone, 0, nullptr},
      {"kind 8", V4, address(8, V4, v4(a)), {}, 0, kNone, kNone, 0, nullptr},
      {"kind 0xFFFFFFFF", 0, address(0xFFFFFFFF, V6, kV6), {}, 0, kNone, kNone, 0, nullptr},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    QZ_CFW_ACL_RULE r = anyRule();
    r.family = c.ruleFamily;
    r.protocol = 17;
    r.direction = QZ_CFW_ACL_DIR_OUT;
    r.remoteAddress = c.field;
    ASSERT_TRUE(convert(r)) << "an unusable field gives no filters, not a failure";
    auto fs = filters();
    ASSERT_EQ(fs.size(), c.layers.size());
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const QZ_CFW_FILTER_CONTEXT& x = fs[i].ctx();
      EXPECT_TRUE(fs[i].layer == *c.layers[i]);
      EXPECT_EQ(+x.dstAddrKind, +c.field.kind);
      EXPECT_EQ(+x.dstAddrTag, c.tagByte);
      const bool tagged = c.field.kind >= 2 && c.field.kind <= 5;
      EXPECT_EQ(+x.dstRange.tag, tagged ? +c.field.tag : 0u);
      EXPECT_EQ(+x.dstRange.lowFamily, c.rangeFamily);
      EXPECT_EQ(+x.dstRange.highFamily, c.rangeFamily);
      EXPECT_EQ(0, std::memcmp(x.dstRange.low, c.low.data(), 16));
      EXPECT_EQ(0, std::memcmp(x.dstRange.high, c.high.data(), 16));
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

// ---- Port alternatives ----

QZ_CFW_ACL_PORT port(UINT32 kind, UINT32 tag = 0, UINT16 low = 0, UINT16 high = 0) {
  QZ_CFW_ACL_PORT p{};
  p.kind = kind;
  p.single.tag = tag;
  p.single.low = low;
  p.single.high = high;
  return p;
}
QZ_CFW_ACL_PORT list(std::vector<QZ_CFW_ACL_PORT_ITEM> items, UINT16 count) {
  QZ_CFW_ACL_PORT p{};
  p.kind = QZ_CFW_ACL_PORT_LIST;
  p.list.count = count;
  for (std::size_t i = 0; i < items.size() && i < QZ_CFW_ACL_PORT_LIST_MAX; ++i) p.list.items[i] = items[i];
  return p;
}
std::vector<QZ_CFW_ACL_PORT_ITEM> items(std::size_t n) {
  std::vector<QZ_CFW_ACL_PORT_ITEM> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({static_cast<UINT32>(i), static_cast<UINT16>(1000 + i), 2000});
  return v;
}

struct PortCase {
  const char* title;
  QZ_CFW_ACL_PORT field;
  std::vector<QZ_CFW_ACL_PORT_ITEM> made;
};

TEST_F(ConvertTest, EveryPortKind) {
  std::vector<QZ_CFW_ACL_PORT_ITEM> sixteen = items(16);
  QZ_CFW_ACL_PORT full = list(sixteen, 16), over = list(sixteen, 17), huge = list(sixteen, 0xFFFF);
  const PortCase cases[] = {
      {"any", port(1, 9, 80, 90), {{0, 0, 0}}},
      {"single", port(2, 9, 80, 90), {{9, 80, 80}}},
      {"range of one port", port(3, 9, 80, 80), {{9, 80, 80}}},
      {"range", port(3, 9, 80, 90), {{9, 80, 90}}},
      {"inverted range", port(3, 9, 90, 80), {}},
      {"list skips inverted items", list({{1, 80, 80}, {2, 90, 80}, {3, 100, 200}}, 3), {{1, 80, 80}, {3, 100, 200}}},
      {"empty list", list({}, 0), {}},
      {"16 items", full, sixteen},
      {"17 items", over, {}},
      {"65535 items", huge, {}},
      {"kind 0", port(0, 9, 80, 90), {}},
      {"kind 5", port(5, 9, 80, 90), {}},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    QZ_CFW_ACL_RULE r = anyRule();
    r.family = QZ_CFW_ACL_FAMILY_V4;
    r.protocol = 17;
    r.direction = QZ_CFW_ACL_DIR_OUT;
    r.localPort = c.field;
    ASSERT_TRUE(convert(r));
    auto fs = filters();
    ASSERT_EQ(fs.size(), c.made.size());
    for (std::size_t i = 0; i < fs.size(); ++i) {
      const QZ_CFW_FILTER_CONTEXT& x = fs[i].ctx();
      EXPECT_EQ(+x.srcPort.tag, +c.made[i].tag);
      EXPECT_EQ(+x.srcPort.low, +c.made[i].low);
      EXPECT_EQ(+x.srcPort.high, +c.made[i].high);
      EXPECT_EQ(+x.srcPortKind, +c.field.kind);
      EXPECT_EQ(+x.srcPortAny, c.field.kind == 1);
      EXPECT_EQ(+x.filterNumber, i + 1);
    }
  }
}

// ---- The context ----

void put(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putBytes(std::vector<std::uint8_t>& b, std::size_t at, const void* p, std::size_t n) {
  std::memcpy(b.data() + at, p, n);
}

// The context of one filter, written from the layout the driver reads, offset by offset.
std::vector<std::uint8_t> expectedContext(UINT16 number, UINT16 pass, bool inbound) {
  std::vector<std::uint8_t> b(749, 0);
  put(b, 0, 7, 2);                // rule set
  put(b, 2, 3, 2);                // index
  put(b, 4, 0x01, 1);             // direction, low byte of 0x101
  put(b, 5, 2, 4);                // family
  put(b, 9, 6, 4);                // protocol
  put(b, 13, inbound ? 5 : 2, 1); // source kind: remote range inbound, local single outbound
  put(b, 14, 0, 1);
  put(b, 15, inbound ? 2 : 5, 1);
  put(b, 16, 0, 1);
  put(b, 17, inbound ? 1 : 2, 4); // source port kind: remote any inbound, local single outbound
  put(b, 21, inbound ? 2 : 1, 4);
  put(b, 25, inbound ? 1 : 0, 1);
  put(b, 26, inbound ? 0 : 1, 1);
  put(b, 27, 0x34, 1);            // option 1, low byte
  put(b, 28, 0x78, 1);            // option 2, low byte
  put(b, 29, 0xBEEF, 2);
  put(b, 31, 0xCAFE, 2);
  putBytes(b, 33, "web servers", 11);
  put(b, 97, 1, 1);               // a path with an all-zero hash
  // The local single address 10.0.0.1 (tag 0x11) and the remote range 10.1.0.0-10.1.255.255 (tag 0x22).
  std::vector<std::uint8_t> local(44, 0), remote(44, 0);
  put(local, 0, 0x11, 4), put(local, 4, 2, 4), put(local, 8, 0x0A000001, 4), put(local, 24, 2, 4),
      put(local, 28, 0x0A000001, 4);
  put(remote, 0, 0x22, 4), put(remote, 4, 2, 4), put(remote, 8, 0x0A010000, 4), put(remote, 24, 2, 4),
      put(remote, 28, 0x0A01FFFF, 4);
  putBytes(b, 98, (inbound ? remote : local).data(), 44);
  putBytes(b, 142, (inbound ? local : remote).data(), 44);
  std::vector<std::uint8_t> localPort(8, 0), anyPort(8, 0);
  put(localPort, 0, 0x33, 4), put(localPort, 4, 443, 2), put(localPort, 6, 443, 2);
  putBytes(b, 186, (inbound ? anyPort : localPort).data(), 8);
  putBytes(b, 194, (inbound ? localPort : anyPort).data(), 8);
  put(b, 222, 1, 1);
  put(b, 223, number, 2);
  put(b, 225, pass, 2);
  const std::string path = "C:\\srv\\httpd.exe";
  for (std::size_t i = 0; i < path.size(); ++i) put(b, 227 + 2 * i, static_cast<unsigned char>(path[i]), 2);
  return b;
}

TEST_F(ConvertTest, TheContextByteForByte) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V4;
  r.protocol = 6;
  r.direction = 0x101;  // "both", whose low byte the driver is given
  r.localAddress = address(2, 2, v4(0x0A000001), kNone, 0x11);
  r.remoteAddress = address(5, 2, v4(0x0A010000), v4(0x0A01FFFF), 0x22);
  r.localPort = port(2, 0x33, 443);
  r.option1 = 0x1234;
  r.option2 = 0x5678;
  r.value1 = 0xBEEF;
  r.value2 = 0xCAFE;
  std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(QZ_CFW_ACL_RULE, label), "web servers", 11);
  setPath(r, "C:\\SRV\\httpd.EXE");
  ASSERT_TRUE(convert(r));
  auto fs = filters();
  ASSERT_EQ(fs.size(), 3u);  // inbound and its listen filter, outbound
  EXPECT_EQ(fs[0].context, expectedContext(1, 0, true));
  EXPECT_EQ(fs[1].context, expectedContext(1, 0, true)) << "the listen filter shares its main filter's context";
  EXPECT_EQ(fs[2].context, expectedContext(2, 1, false));
}

// ---- The application ----

struct AppCase {
  const char* title;
  std::string path;
  bool hash;
  std::vector<std::pair<char, std::string>> drives;  // mapped besides C:
  bool condition;                                    // the filters test the application
  std::u16string appId;
  std::string contextPath;
  UINT8 pathWithoutHash, hasPath;
  const char* log;
};

TEST_F(ConvertTest, TheApplicationCondition) {
  const std::u16string volume1 = u"\\device\\harddiskvolume1";
  const std::string long260 = "C:\\" + std::string(257, 'A');
  const AppCase cases[] = {
      {"a path with no hash", "C:\\Apps\\Tool.exe", false, {}, true, volume1 + u"\\apps\\tool.exe",
       "C:\\apps\\tool.exe", 1, 1, "appfilter hash: 0000000000000000000000000000000000000000 , file: [C:\\Apps\\Tool.exe]"},
      {"a path and a hash", "c:\\x.exe", true, {}, true, volume1 + u"\\x.exe", "c:\\x.exe", 0, 1,
       "appfilter hash: 0102030405060708090A0B0C0D0E0F10111213FE , file: [c:\\x.exe]"},
      {"a hash without a path: only the context has it", "", true, {}, false, u"", "", 0, 0,
       "_parseAppFilter: no filename but hash value specified. 12345"},
      {"a drive that does not resolve", "Z:\\Tools\\X.exe", false, {}, true, u"z:\\tools\\x.exe", "z:\\tools\\x.exe", 1,
       1, nullptr},
      {"SYSTEM", "SYSTEM", false, {}, true, u"System", "system", 1, 1, nullptr},
      {"SYSTEM with an S: drive", "SYSTEM", false, {{'S', "S"}}, true, u"System", "system", 1, 1, nullptr},
      {"a path without a drive", "Tool.EXE", false, {{'T', "T"}}, true, u"tool.exe", "tool.exe", 1, 1, nullptr},
      {"one character", "C", false, {}, true, u"c", "c", 1, 1, nullptr},
      {"260 characters", long260, false, {}, true,
       volume1 + u"\\" + std::u16string(257, u'a'), "C:\\" + std::string(257, 'a'), 1, 1, nullptr},
  };
  for (const AppCase& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    for (auto& [letter, folder] : c.drives) machine().fs().mapDrive(letter, machine().folder() / folder);
    QZ_CFW_ACL_RULE r = anyRule();
    r.family = QZ_CFW_ACL_FAMILY_V4;
    setPath(r, c.path);
    if (c.hash) {
      std::uint8_t h[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xFE};
      std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(QZ_CFW_ACL_RULE, appHash), h, 20);
    }
    wfp::ConversionInput in = input(r);
    ASSERT_TRUE(wfp::ConvertAndAdd2WFP(in));
    EXPECT_EQ(pathOf(reinterpret_cast<unsigned char*>(&in.rule.acl) + offsetof(QZ_CFW_ACL_RULE, appPath)),
              c.contextPath)
        << "the record's path is lower-cased in place";
    auto fs = filters();
    ASSERT_EQ(fs.size(), 3u);
    for (const Filter& f : fs) {
      EXPECT_EQ(f.name.substr(0, 17), "~Vestrix KPL,APF,") << f.name;
      const bool inbound = f.layer != FWPM_LAYER_ALE_AUTH_CONNECT_V4;
      const GUID& callout = f.listen() ? wfp::KPL_CALLOUT_ALE_APF_LISTEN_V4
                            : inbound  ? wfp::KPL_CALLOUT_ALE_APF_RECV_V4
                                       : wfp::KPL_CALLOUT_ALE_APF_CONNECT_V4;
      EXPECT_TRUE(f.callout == callout) << f.name;
      const std::size_t expected = (f.listen() ? 0 : 1) + (c.condition ? 1 : 0);
      ASSERT_EQ(f.conditions.size(), expected) << f.name;
      if (!f.listen()) {
        EXPECT_NE(f.name.find(",cond:" + std::to_string(expected) + ","), std::string::npos) << f.name;
      }
      if (c.condition) {
        const FWPM_FILTER_CONDITION0& app = f.conditions.back();
        EXPECT_TRUE(app.fieldKey == FWPM_CONDITION_ALE_APP_ID);
        EXPECT_EQ(app.matchType, FWP_MATCH_EQUAL);
        EXPECT_EQ(app.conditionValue.type, FWP_BYTE_BLOB_TYPE);
        EXPECT_EQ(utf8(f.appId.c_str()), utf8(c.appId.c_str()));
      }
      const QZ_CFW_FILTER_CONTEXT& x = f.ctx();
      EXPECT_EQ(+x.pathWithoutHash, c.pathWithoutHash);
      EXPECT_EQ(+x.hasPath, c.hasPath);
      EXPECT_EQ(pathOf(x.appPath), c.contextPath);
      EXPECT_EQ(+x.appHash[19], c.hash ? 0xFE : 0);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logged(c.log));
    }
  }
}

TEST_F(ConvertTest, NoApplicationMeansAclCalloutsAndNoFlags) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.family = QZ_CFW_ACL_FAMILY_V6;
  r.direction = QZ_CFW_ACL_DIR_OUT;
  ASSERT_TRUE(convert(r));
  auto fs = filters();
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_TRUE(fs[0].callout == wfp::KPL_CALLOUT_ALE_ACL_CONNECT_V6);
  EXPECT_EQ(+fs[0].ctx().hasPath, 0);
  EXPECT_EQ(+fs[0].ctx().pathWithoutHash, 0);
  EXPECT_FALSE(logged("appfilter hash"));
}

// ---- The Teredo variant ----

struct TeredoCase {
  const char* title;
  UINT32 direction;
  std::string path;
  bool hash;
  UINT8 ok;
  UINT32 hasApp, hasPath, pathWithoutHash;
};

TEST_F(ConvertTest, TeredoReportsInboundFiltersAndFillsItsRequest) {
  const TeredoCase cases[] = {
      {"inbound filters made", 0, "", false, 1, 0, 0, 0},
      {"outbound only: no inbound filter", QZ_CFW_ACL_DIR_OUT, "", false, 0, 0, 0, 0},
      {"a path without a hash", QZ_CFW_ACL_DIR_IN, "C:\\T.exe", false, 1, 1, 1, 1},
      {"a hash only", QZ_CFW_ACL_DIR_IN, "", true, 1, 1, 0, 0},
  };
  for (const TeredoCase& c : cases) {
    SCOPED_TRACE(c.title);
    reset();
    QZ_CFW_TEREDO_RULE t{};
    const QZ_CFW_ACL_RULE a = anyRule();
    std::memcpy(&t, &a, offsetof(QZ_CFW_ACL_RULE, option1));  // the shared head
    t.family = QZ_CFW_ACL_FAMILY_V4;
    t.direction = c.direction;
    t.driverFlag = 1;
    t.value1 = 0x1111;
    for (std::size_t i = 0; i < c.path.size(); ++i) {
      const auto ch = static_cast<std::uint16_t>(c.path[i]);
      std::memcpy(reinterpret_cast<unsigned char*>(&t) + offsetof(QZ_CFW_TEREDO_RULE, appPath) + 2 * i, &ch, 2);
    }
    if (c.hash) reinterpret_cast<unsigned char*>(&t)[offsetof(QZ_CFW_TEREDO_RULE, appHash) + 19] = 0x77;
    wfp::ConversionInput in{};
    in.ruleSet = 9;
    in.ruleIndex = 42;
    in.recordType = QZ_CFW_RULE_TYPE_TEREDO;
    in.rule.teredo = t;
    in.filterIds = &ids;
    QZ_CFW_TEREDO_REQUEST request{};
    std::memset(&request, 0xEE, sizeof request);
    UINT8 ok = 0xEE;
    wfp::ConvertAndAdd2WFP(in, &request, &ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(+request.hasApp, c.hasApp);
    EXPECT_EQ(+request.hasPath, c.hasPath);
    EXPECT_EQ(+request.pathWithoutHash, c.pathWithoutHash);
    EXPECT_EQ(+request.ruleSet, 9);
    EXPECT_EQ(+request.ruleIndex, 42);
    EXPECT_EQ(+request.reserved[0], 0xEE) << "nothing else of the request is written";
    EXPECT_EQ(+request.one, 0xEEEEEEEEu);
    auto fs = filters();
    ASSERT_FALSE(fs.empty());
    for (const Filter& f : fs) {
      EXPECT_EQ(+f.ctx().value1, 0x1111) << "the Teredo record's own offsets";
      EXPECT_EQ(+f.ctx().appHash[19], c.hash ? 0x77 : 0);
      EXPECT_EQ(+f.ctx().ruleSet, 9);
      EXPECT_EQ(pathOf(f.ctx().appPath), c.path == "C:\\T.exe" ? "C:\\t.exe" : c.path);
    }
  }
}

}  // namespace
