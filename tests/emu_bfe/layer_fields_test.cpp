// Conditions against the fields each layer offers: the filters the library adds pass, fields a
// layer does not offer and values of the wrong type are refused, and ranges must be ordered.
#include <algorithm>
#include <string_view>

#include "emu/bfe/layer_fields.h"
#include "engine_fixture.h"

namespace bfetest {
namespace {

using emu::bfe::LayerField;

const GUID& kConnect4 = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
const GUID& kConnect6 = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
const GUID& kAccept4 = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
const GUID& kAccept6 = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
const GUID& kListen4 = FWPM_LAYER_ALE_AUTH_LISTEN_V4;
const GUID& kListen6 = FWPM_LAYER_ALE_AUTH_LISTEN_V6;
const GUID& kAssign4 = FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4;
const GUID& kAssign6 = FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6;
const GUID& kFlow4 = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4;
const GUID& kFlow6 = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
const GUID& kStream4 = FWPM_LAYER_STREAM_V4;
const GUID& kStream6 = FWPM_LAYER_STREAM_V6;
const GUID& kIcmp4 = FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4;
const GUID& kIcmp6 = FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6;
const GUID& kDiscard4 = FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD;
const GUID& kDiscard6 = FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD;

// Values every condition below can point at.
UINT8 g_app[] = {'\\', 0, 'd', 0, 0, 0};
FWP_BYTE_BLOB g_appBlob{sizeof g_app, g_app};
FWP_V4_ADDR_AND_MASK g_v4mask{0x0a000000, 0xff000000};
FWP_V6_ADDR_AND_MASK g_v6mask{{0x20, 0x01, 0x0d, 0xb8}, 32};
FWP_BYTE_ARRAY16 g_v6lo{{0x20, 0x01}}, g_v6hi{{0x20, 0x02}};
UINT64 g_u64 = 1;
alignas(4) BYTE g_sid[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

FWP_VALUE0 value16(UINT16 v) {
  FWP_VALUE0 x{};
  x.type = FWP_UINT16;
  x.uint16 = v;
  return x;
}
FWP_VALUE0 value6(FWP_BYTE_ARRAY16* v) {
  FWP_VALUE0 x{};
  x.type = FWP_BYTE_ARRAY16_TYPE;
  x.byteArray16 = v;
  return x;
}

FWP_RANGE0 g_ports{value16(1000), value16(2000)};
FWP_RANGE0 g_icmpCodes{value16(0), value16(15)};
FWP_RANGE0 g_onePort{value16(80), value16(80)};
FWP_RANGE0 g_reversedPorts{value16(2000), value16(1000)};
FWP_RANGE0 g_v6range{value6(&g_v6lo), value6(&g_v6hi)};
FWP_RANGE0 g_reversedV6{value6(&g_v6hi), value6(&g_v6lo)};

// A condition on `field` of `type`, matched as `match`, with a value of that type.
FWPM_FILTER_CONDITION0 cond(const GUID& field, FWP_DATA_TYPE type, FWP_MATCH_TYPE match = FWP_MATCH_EQUAL,
                            FWP_RANGE0* range = nullptr) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  FWP_CONDITION_VALUE0& v = c.conditionValue;
  v.type = type;
  switch (type) {
    case FWP_UINT8: v.uint8 = 6; break;
    case FWP_UINT16: v.uint16 = 3; break;
    case FWP_UINT32: v.uint32 = 1; break;
    case FWP_UINT64: v.uint64 = &g_u64; break;
    case FWP_BYTE_BLOB_TYPE:
    case FWP_SECURITY_DESCRIPTOR_TYPE: v.byteBlob = &g_appBlob; break;
    case FWP_SID: v.sid = reinterpret_cast<SID*>(g_sid); break;
    case FWP_V4_ADDR_MASK: v.v4AddrMask = &g_v4mask; break;
    case FWP_V6_ADDR_MASK: v.v6AddrMask = &g_v6mask; break;
    case FWP_BYTE_ARRAY16_TYPE: v.byteArray16 = &g_v6lo; break;
    case FWP_RANGE_TYPE:
      c.matchType = FWP_MATCH_RANGE;
      v.rangeValue = range;
      break;
    default: break;
  }
  return c;
}

FWPM_FILTER_CONDITION0 protocol() { return cond(FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8); }
FWPM_FILTER_CONDITION0 appId() { return cond(FWPM_CONDITION_ALE_APP_ID, FWP_BYTE_BLOB_TYPE); }

struct Case {
  const char* name;
  const GUID* layer;
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  DWORD expected;
};

DWORD addTo(Client& c, HANDLE h, const Case& tc) {
  FWPM_FILTER0 f = filter(*tc.layer);
  f.numFilterConditions = static_cast<UINT32>(tc.conditions.size());
  f.filterCondition = const_cast<FWPM_FILTER_CONDITION0*>(tc.conditions.data());
  return c.engine.FwpmFilterAdd0(h, &f, nullptr, nullptr);
}

class LayerFieldsTest : public EngineTest {
 protected:
  void run(const std::vector<Case>& cases) {
    HANDLE h = c.open();
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      SCOPED_TRACE(emu::bfe::layerName(*tc.layer));
      const std::size_t before = engine.filterCount();
      EXPECT_EQ(addTo(c, h, tc), tc.expected);
      EXPECT_EQ(engine.filterCount(), before + (tc.expected == 0 ? 1 : 0));
    }
  }
};

// The conditions the firewall's own filter families put at each layer.
TEST_F(LayerFieldsTest, TheLibrarysFiltersPass) {
  std::vector<Case> cases;
  for (const GUID* l : {&kConnect4, &kConnect6, &kAccept4, &kAccept6})
    cases.push_back({"protocol and application", l, {protocol(), appId()}, 0});
  for (const GUID* l : {&kConnect4, &kAccept4, &kFlow4}) {
    cases.push_back({"IPv4 addresses, ports, protocol", l,
                     {cond(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_UINT32),
                      cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_V4_ADDR_MASK),
                      cond(FWPM_CONDITION_IP_LOCAL_PORT, FWP_RANGE_TYPE, FWP_MATCH_RANGE, &g_ports),
                      cond(FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16), protocol()},
                     0});
  }
  for (const GUID* l : {&kConnect6, &kAccept6, &kFlow6}) {
    cases.push_back({"IPv6 addresses, ports, protocol", l,
                     {cond(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_BYTE_ARRAY16_TYPE),
                      cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_V6_ADDR_MASK),
                      cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_RANGE_TYPE, FWP_MATCH_RANGE, &g_v6range),
                      cond(FWPM_CONDITION_IP_LOCAL_PORT, FWP_UINT16),
                      cond(FWPM_CONDITION_IP_REMOTE_PORT, FWP_RANGE_TYPE, FWP_MATCH_RANGE, &g_onePort), protocol()},
                     0});
  }
  for (const GUID* l : {&kListen4, &kListen6, &kAssign4, &kAssign6})
    cases.push_back({"application only", l, {appId()}, 0});
  for (const GUID* l : {&kIcmp4, &kIcmp6}) {
    cases.push_back({"ICMP type and a range of codes", l,
                     {cond(FWPM_CONDITION_ICMP_TYPE, FWP_UINT16),
                      cond(FWPM_CONDITION_ICMP_CODE, FWP_RANGE_TYPE, FWP_MATCH_RANGE, &g_icmpCodes)},
                     0});
  }
  for (const GUID* l : {&kDiscard4, &kDiscard6})
    cases.push_back({"flags none set", l, {cond(FWPM_CONDITION_FLAGS, FWP_UINT32, FWP_MATCH_FLAGS_NONE_SET)}, 0});
  for (const GUID* l : {&kFlow4, &kFlow6})
    cases.push_back({"protocol and direction", l, {protocol(), cond(FWPM_CONDITION_DIRECTION, FWP_UINT32)}, 0});
  run(cases);
}

// Examples from Microsoft's table: a condition on a field the layer lacks is refused, even
// after conditions the layer does offer, and nothing is added.
TEST_F(LayerFieldsTest, FieldsALayerDoesNotOfferAreRefused) {
  const DWORD kMissing = FWP_E_CONDITION_NOT_FOUND;
  std::vector<Case> cases;
  for (const GUID* l : {&kListen4, &kListen6}) {
    cases.push_back({"protocol at listen", l, {appId(), protocol()}, kMissing});
    cases.push_back({"remote address at listen", l, {cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_UINT32)}, kMissing});
  }
  for (const GUID* l : {&kStream4, &kStream6}) {
    cases.push_back({"application at stream", l, {appId()}, kMissing});
    cases.push_back({"protocol at stream", l, {protocol()}, kMissing});
  }
  cases.push_back({"direction at connect", &kConnect4, {cond(FWPM_CONDITION_DIRECTION, FWP_UINT32)}, kMissing});
  cases.push_back({"remote port at resource assignment", &kAssign6,
                   {cond(FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16)}, kMissing});
  cases.push_back({"protocol at ICMP error", &kIcmp4, {protocol()}, kMissing});
  cases.push_back({"application at the discard layer", &kDiscard6, {appId()}, kMissing});
  cases.push_back({"a key no layer offers", &kFlow4, {cond(key(9, 9), FWP_UINT32)}, kMissing});
  run(cases);
}

TEST_F(LayerFieldsTest, ValuesOfAnotherTypeAreRefused) {
  const DWORD kType = FWP_E_TYPE_MISMATCH;
  run({
      {"IPv6 address at an IPv4 layer", &kConnect4, {cond(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_BYTE_ARRAY16_TYPE)},
       kType},
      {"IPv4 mask at an IPv6 layer", &kFlow6, {cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_V4_ADDR_MASK)}, kType},
      {"application as a number", &kListen4, {cond(FWPM_CONDITION_ALE_APP_ID, FWP_UINT32)}, kType},
      {"direction as 8 bits", &kFlow4, {cond(FWPM_CONDITION_DIRECTION, FWP_UINT8)}, kType},
      {"ICMP code as 32 bits", &kIcmp6, {cond(FWPM_CONDITION_ICMP_CODE, FWP_UINT32)}, kType},
      {"flags as 64 bits", &kDiscard4, {cond(FWPM_CONDITION_FLAGS, FWP_UINT64)}, kType},
  });
}

TEST_F(LayerFieldsTest, RangesMustRunUpwards) {
  run({
      {"ports high below low", &kConnect4,
       {cond(FWPM_CONDITION_IP_REMOTE_PORT, FWP_RANGE_TYPE, FWP_MATCH_RANGE, &g_reversedPorts)}, FWP_E_INVALID_RANGE},
      {"IPv6 addresses high below low", &kFlow6,
       {cond(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_RANGE_TYPE, FWP_MATCH_RANGE, &g_reversedV6)}, FWP_E_INVALID_RANGE},
      {"one value", &kConnect4, {cond(FWPM_CONDITION_IP_REMOTE_PORT, FWP_RANGE_TYPE, FWP_MATCH_RANGE, &g_onePort)}, 0},
  });
}

// The generated table holds every layer the engine knows, in the engine's order, and takes the
// keys of the platform's header for the fields the library names.
TEST(LayerFieldTable, MatchesTheEngineAndTheHeader) {
  const auto& table = emu::bfe::layerFieldTable();
  const auto& layers = emu::bfe::knownLayers();
  ASSERT_EQ(table.size(), layers.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].layer, layers[i].key);
    EXPECT_STREQ(table[i].name, layers[i].name);
    const auto& fields = table[i].fields;  // searched by halves, so strictly ascending
    EXPECT_EQ(std::adjacent_find(fields.begin(), fields.end(), [](auto& a, auto& b) { return !(a.key < b.key); }),
              fields.end());
  }
  struct Named {
    const GUID* layer;
    const GUID* field;
    std::string_view name;
  };
  for (const Named& n : {Named{&kConnect4, &FWPM_CONDITION_IP_PROTOCOL, "FWPM_CONDITION_IP_PROTOCOL"},
                         Named{&kConnect6, &FWPM_CONDITION_IP_LOCAL_ADDRESS, "FWPM_CONDITION_IP_LOCAL_ADDRESS"},
                         Named{&kAccept4, &FWPM_CONDITION_IP_REMOTE_ADDRESS, "FWPM_CONDITION_IP_REMOTE_ADDRESS"},
                         Named{&kFlow6, &FWPM_CONDITION_IP_LOCAL_PORT, "FWPM_CONDITION_IP_LOCAL_PORT"},
                         Named{&kFlow4, &FWPM_CONDITION_IP_REMOTE_PORT, "FWPM_CONDITION_IP_REMOTE_PORT"},
                         Named{&kListen6, &FWPM_CONDITION_ALE_APP_ID, "FWPM_CONDITION_ALE_APP_ID"},
                         Named{&kDiscard4, &FWPM_CONDITION_FLAGS, "FWPM_CONDITION_FLAGS"},
                         Named{&kStream6, &FWPM_CONDITION_DIRECTION, "FWPM_CONDITION_DIRECTION"},
                         Named{&kIcmp4, &FWPM_CONDITION_ICMP_TYPE, "FWPM_CONDITION_ICMP_TYPE"},
                         Named{&kIcmp6, &FWPM_CONDITION_ICMP_CODE, "FWPM_CONDITION_ICMP_CODE"}}) {
    const LayerField* f = emu::bfe::layerField(*n.layer, *n.field);
    ASSERT_NE(f, nullptr) << n.name;
    EXPECT_EQ(f->name, n.name);
  }
  EXPECT_TRUE(emu::bfe::layerFields(key(1)).empty());
  EXPECT_EQ(emu::bfe::layerField(key(1), FWPM_CONDITION_IP_PROTOCOL), nullptr);
}

// Every field of the table, with every type it takes, is accepted at its layer: the engine and
// the table agree, and the table names no type the engine cannot hold.
TEST_F(LayerFieldsTest, EveryListedFieldAndTypeIsAccepted) {
  std::vector<Case> cases;
  for (const auto& layer : emu::bfe::layerFieldTable())
    for (const LayerField& f : layer.fields)
      for (FWP_DATA_TYPE t : f.types)
        if (t != FWP_EMPTY) cases.push_back({f.name, &layer.layer, {cond(f.key, t)}, 0});
  run(cases);
}

}  // namespace
}  // namespace bfetest
