// Providers, sublayers, callouts and filters: the checks and codes of adding and deleting,
// keys, ids, weights, and the deep copies handed back.
#include <cstring>
#include <string_view>
#include <type_traits>

#include "emu/bfe/layer_fields.h"
#include "emu/bfe/pack.h"
#include "engine_fixture.h"

namespace bfetest {
namespace {

const GUID& kV4 = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
const GUID& kV6 = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
const GUID kProv = key(1), kPersistProv = key(2), kSub = key(3), kCall = key(4), kPersistCall = key(5);
const GUID kPersistSub = key(6);

// A provider, a persistent provider, a sublayer, a callout and a persistent callout, all
// committed; then the row's call.
class World {
 public:
  World() : c(engine) {
    h = c.open();
    FWPM_PROVIDER0 p = provider(kProv), pp = provider(kPersistProv, FWPM_PROVIDER_FLAG_PERSISTENT);
    FWPM_SUBLAYER0 s = sublayer(kSub, 7, &kProv);
    FWPM_SUBLAYER0 ps = sublayer(kPersistSub, 8, &kPersistProv, FWPM_SUBLAYER_FLAG_PERSISTENT);
    FWPM_CALLOUT0 co = callout(kCall, kV4, 0, &kProv);
    FWPM_CALLOUT0 pc = callout(kPersistCall, kV4, FWPM_CALLOUT_FLAG_PERSISTENT, &kPersistProv);
    EXPECT_EQ(engine.FwpmProviderAdd0(h, &p, nullptr), 0u);
    EXPECT_EQ(engine.FwpmProviderAdd0(h, &pp, nullptr), 0u);
    EXPECT_EQ(engine.FwpmSubLayerAdd0(h, &s, nullptr), 0u);
    EXPECT_EQ(engine.FwpmSubLayerAdd0(h, &ps, nullptr), 0u);
    EXPECT_EQ(engine.FwpmCalloutAdd0(h, &co, nullptr, nullptr), 0u);
    EXPECT_EQ(engine.FwpmCalloutAdd0(h, &pc, nullptr, nullptr), 0u);
  }
  DWORD add(const FWPM_FILTER0& f) { return engine.FwpmFilterAdd0(h, &f, nullptr, nullptr); }

  Engine engine;
  Client c;
  HANDLE h;
};

const GUID& fieldNamed(const GUID& layer, std::string_view name) {
  for (const emu::bfe::LayerField& f : emu::bfe::layerFields(layer))
    if (f.name == name) return f.key;
  ADD_FAILURE() << name;
  return layer;
}

struct AddCase {
  const char* name;
  DWORD expected;
  DWORD (*call)(World&);
};

FWPM_FILTER0 withCondition(const GUID& layer, const FWPM_FILTER_CONDITION0& cond) {
  static thread_local FWPM_FILTER_CONDITION0 held;
  held = cond;
  FWPM_FILTER0 f = filter(layer);
  f.numFilterConditions = 1;
  f.filterCondition = &held;
  return f;
}

FWPM_FILTER_CONDITION0 condition(const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type) {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = field;
  c.matchType = match;
  c.conditionValue.type = type;
  return c;
}

UINT64 g_bigWeight = 7;
FWP_V6_ADDR_AND_MASK g_v6{{0xfe, 0x80}, 129};
FWP_RANGE0 g_mixedRange = [] {
  FWP_RANGE0 r{};
  r.valueLow.type = FWP_UINT16;
  r.valueHigh.type = FWP_UINT32;
  return r;
}();
FWP_BYTE_BLOB g_brokenBlob{5, nullptr};

const AddCase kAddCases[] = {
    {"valid filter in every referenced object", 0,
     [](World& w) {
       FWPM_FILTER0 f = calloutFilter(kV4, kCall);
       f.subLayerKey = kSub;
       f.providerKey = const_cast<GUID*>(&kProv);
       return w.add(f);
     }},
    {"duplicate provider", FWP_E_ALREADY_EXISTS,
     [](World& w) {
       FWPM_PROVIDER0 p = provider(kProv);
       return w.engine.FwpmProviderAdd0(w.h, &p, nullptr);
     }},
    {"duplicate sublayer", FWP_E_ALREADY_EXISTS,
     [](World& w) {
       FWPM_SUBLAYER0 s = sublayer(kSub);
       return w.engine.FwpmSubLayerAdd0(w.h, &s, nullptr);
     }},
    {"duplicate universal sublayer", FWP_E_ALREADY_EXISTS,
     [](World& w) {
       FWPM_SUBLAYER0 s = sublayer(FWPM_SUBLAYER_UNIVERSAL);
       return w.engine.FwpmSubLayerAdd0(w.h, &s, nullptr);
     }},
    {"duplicate callout", FWP_E_ALREADY_EXISTS,
     [](World& w) {
       FWPM_CALLOUT0 co = callout(kCall, kV6);
       return w.engine.FwpmCalloutAdd0(w.h, &co, nullptr, nullptr);
     }},
    {"duplicate filter key", FWP_E_ALREADY_EXISTS,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.filterKey = key(77);
       w.add(f);
       return w.add(f);
     }},
    {"filter on an unknown layer", FWP_E_LAYER_NOT_FOUND, [](World& w) { return w.add(filter(key(99))); }},
    {"callout for an unknown layer", FWP_E_LAYER_NOT_FOUND,
     [](World& w) {
       FWPM_CALLOUT0 co = callout(key(60), key(99));
       return w.engine.FwpmCalloutAdd0(w.h, &co, nullptr, nullptr);
     }},
    {"filter in an unknown sublayer", FWP_E_SUBLAYER_NOT_FOUND,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.subLayerKey = key(98);
       return w.add(f);
     }},
    {"filter naming an unknown provider", FWP_E_PROVIDER_NOT_FOUND,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.providerKey = const_cast<GUID*>(&kCall);
       return w.add(f);
     }},
    {"sublayer naming an unknown provider", FWP_E_PROVIDER_NOT_FOUND,
     [](World& w) {
       FWPM_SUBLAYER0 s = sublayer(key(61), 1, &kSub);
       return w.engine.FwpmSubLayerAdd0(w.h, &s, nullptr);
     }},
    {"callout naming an unknown provider", FWP_E_PROVIDER_NOT_FOUND,
     [](World& w) {
       FWPM_CALLOUT0 co = callout(key(62), kV4, 0, &kSub);
       return w.engine.FwpmCalloutAdd0(w.h, &co, nullptr, nullptr);
     }},
    {"filter calling an unknown callout", FWP_E_CALLOUT_NOT_FOUND,
     [](World& w) { return w.add(calloutFilter(kV4, key(97))); }},
    {"filter calling a callout of another layer", FWP_E_INCOMPATIBLE_LAYER,
     [](World& w) { return w.add(calloutFilter(kV6, kCall)); }},
    {"weight index above 15", FWP_E_INVALID_WEIGHT,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.weight.type = FWP_UINT8;
       f.weight.uint8 = 16;
       return w.add(f);
     }},
    {"weight of another type", FWP_E_INVALID_WEIGHT,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.weight.type = FWP_UINT32;
       f.weight.uint32 = 5;
       return w.add(f);
     }},
    {"64-bit weight without its value", FWP_E_NULL_POINTER,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.weight.type = FWP_UINT64;
       return w.add(f);
     }},
    {"persistent filter in a non-persistent sublayer", FWP_E_LIFETIME_MISMATCH,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.flags = FWPM_FILTER_FLAG_PERSISTENT;
       f.subLayerKey = kSub;
       return w.add(f);
     }},
    {"persistent filter of a non-persistent provider", FWP_E_LIFETIME_MISMATCH,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.flags = FWPM_FILTER_FLAG_PERSISTENT;
       f.providerKey = const_cast<GUID*>(&kProv);
       return w.add(f);
     }},
    {"persistent filter calling a non-persistent callout", FWP_E_LIFETIME_MISMATCH,
     [](World& w) {
       FWPM_FILTER0 f = calloutFilter(kV4, kCall);
       f.flags = FWPM_FILTER_FLAG_PERSISTENT;
       return w.add(f);
     }},
    {"persistent filter in persistent objects", 0,
     [](World& w) {
       FWPM_FILTER0 f = calloutFilter(kV4, kPersistCall);
       f.flags = FWPM_FILTER_FLAG_PERSISTENT;
       f.subLayerKey = kPersistSub;
       f.providerKey = const_cast<GUID*>(&kPersistProv);
       return w.add(f);
     }},
    {"persistent callout of a non-persistent provider", FWP_E_LIFETIME_MISMATCH,
     [](World& w) {
       FWPM_CALLOUT0 co = callout(key(63), kV4, FWPM_CALLOUT_FLAG_PERSISTENT, &kProv);
       return w.engine.FwpmCalloutAdd0(w.h, &co, nullptr, nullptr);
     }},
    {"persistent sublayer of a non-persistent provider", FWP_E_LIFETIME_MISMATCH,
     [](World& w) {
       FWPM_SUBLAYER0 s = sublayer(key(64), 1, &kProv, FWPM_SUBLAYER_FLAG_PERSISTENT);
       return w.engine.FwpmSubLayerAdd0(w.h, &s, nullptr);
     }},
    {"persistent and boot-time at once", FWP_E_INVALID_FLAGS,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.flags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME;
       return w.add(f);
     }},
    {"callout added as registered", FWP_E_INVALID_FLAGS,
     [](World& w) {
       FWPM_CALLOUT0 co = callout(key(65), kV4, FWPM_CALLOUT_FLAG_REGISTERED);
       return w.engine.FwpmCalloutAdd0(w.h, &co, nullptr, nullptr);
     }},
    {"provider context the engine does not hold", FWP_E_PROVIDER_CONTEXT_NOT_FOUND,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.flags = FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT;
       return w.add(f);
     }},
    {"unknown action type", FWP_E_INVALID_ACTION_TYPE, [](World& w) { return w.add(filter(kV4, 0x1234)); }},
    {"filter without a name", FWP_E_NULL_DISPLAY_NAME,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.displayData.name = nullptr;
       return w.add(f);
     }},
    {"sublayer without a name", FWP_E_NULL_DISPLAY_NAME,
     [](World& w) {
       FWPM_SUBLAYER0 s = sublayer(key(66));
       s.displayData.name = nullptr;
       return w.engine.FwpmSubLayerAdd0(w.h, &s, nullptr);
     }},
    {"null records", FWP_E_NULL_POINTER,
     [](World& w) {
       DWORD st = w.engine.FwpmFilterAdd0(w.h, nullptr, nullptr, nullptr);
       EXPECT_EQ(w.engine.FwpmProviderAdd0(w.h, nullptr, nullptr), st);
       EXPECT_EQ(w.engine.FwpmSubLayerAdd0(w.h, nullptr, nullptr), st);
       EXPECT_EQ(w.engine.FwpmCalloutAdd0(w.h, nullptr, nullptr, nullptr), st);
       return st;
     }},
    {"conditions counted but missing", FWP_E_NULL_POINTER,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.numFilterConditions = 2;
       return w.add(f);
     }},
    {"provider data counted but missing", FWP_E_NULL_POINTER,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.providerData.size = 4;
       return w.add(f);
     }},
    {"unknown match type", FWP_E_INVALID_ENUMERATOR,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_IP_REMOTE_PORT, emu::bfe::kMatchTypeMax, FWP_UINT16);
       return w.add(withCondition(kV4, c));
     }},
    {"range match on a single value", FWP_E_MATCH_TYPE_MISMATCH,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, FWP_UINT16);
       return w.add(withCondition(kV4, c));
     }},
    {"range whose ends differ in type", FWP_E_INVALID_RANGE,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, FWP_RANGE_TYPE);
       c.conditionValue.rangeValue = &g_mixedRange;
       return w.add(withCondition(kV4, c));
     }},
    {"IPv6 prefix longer than 128", FWP_E_INVALID_NET_MASK,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_V6_ADDR_MASK);
       c.conditionValue.v6AddrMask = &g_v6;
       return w.add(withCondition(kV6, c));
     }},
    {"blob value counted but missing", FWP_E_NULL_POINTER,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE);
       c.conditionValue.byteBlob = &g_brokenBlob;
       return w.add(withCondition(kV4, c));
     }},
    {"protocol as a 16-bit value", FWP_E_TYPE_MISMATCH,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, FWP_UINT16);
       return w.add(withCondition(kV4, c));
     }},
    {"IPv4 address on an IPv6 layer", FWP_E_TYPE_MISMATCH,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_UINT32);
       return w.add(withCondition(kV6, c));
     }},
    {"unknown value type", FWP_E_INVALID_PARAMETER,
     [](World& w) {
       FWPM_FILTER_CONDITION0 c = condition(key(5, 1), FWP_MATCH_EQUAL, 0x77);
       return w.add(withCondition(kV4, c));
     }},
    // FWPM_FILTER0 (fwpmtypes.h), flags: PERMIT_IF_CALLOUT_UNREGISTERED "can be set only if the
    // action type is FWP_ACTION_CALLOUT_TERMINATING or FWP_ACTION_CALLOUT_UNKNOWN".
    {"permit-if-unregistered on a terminating callout", 0,
     [](World& w) {
       FWPM_FILTER0 f = calloutFilter(kV4, kCall);
       f.flags = FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
       return w.add(f);
     }},
    {"permit-if-unregistered on an unknown callout", 0,
     [](World& w) {
       FWPM_FILTER0 f = calloutFilter(kV4, kCall);
       f.action.type = FWP_ACTION_CALLOUT_UNKNOWN;
       f.flags = FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
       return w.add(f);
     }},
    {"permit-if-unregistered on an inspection callout", FWP_E_INVALID_FLAGS,
     [](World& w) {
       FWPM_FILTER0 f = calloutFilter(kV4, kCall);
       f.action.type = FWP_ACTION_CALLOUT_INSPECTION;
       f.flags = FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
       return w.add(f);
     }},
    {"permit-if-unregistered on a plain block", FWP_E_INVALID_FLAGS,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.flags = FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
       return w.add(f);
     }},
    {"64-bit weight as given", 0,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.weight.type = FWP_UINT64;
       f.weight.uint64 = &g_bigWeight;
       return w.add(f);
     }},
};

TEST(EngineObjects, AddChecksAndCodes) {
  for (const AddCase& tc : kAddCases) {
    SCOPED_TRACE(tc.name);
    World w;
    const std::size_t objects = w.engine.providers().size() + w.engine.sublayers().size() + w.engine.callouts().size();
    const std::size_t filters = w.engine.filterCount();
    EXPECT_EQ(tc.call(w), tc.expected);
    if (tc.expected != 0) {  // nothing half-added (the duplicate-key row added its first one)
      EXPECT_EQ(w.engine.providers().size() + w.engine.sublayers().size() + w.engine.callouts().size(), objects);
      EXPECT_LE(w.engine.filterCount(), filters + 1);
    }
  }
}

struct DeleteCase {
  const char* name;
  DWORD expected;
  DWORD (*call)(World&);
};

const DeleteCase kDeleteCases[] = {
    {"provider named by a sublayer", FWP_E_IN_USE,
     [](World& w) { return w.engine.FwpmProviderDeleteByKey0(w.h, &kProv); }},
    {"sublayer holding a filter", FWP_E_IN_USE,
     [](World& w) {
       FWPM_FILTER0 f = filter(kV4);
       f.subLayerKey = kSub;
       w.add(f);
       return w.engine.FwpmSubLayerDeleteByKey0(w.h, &kSub);
     }},
    {"callout called by a filter", FWP_E_IN_USE,
     [](World& w) {
       w.add(calloutFilter(kV4, kCall));
       return w.engine.FwpmCalloutDeleteByKey0(w.h, &kCall);
     }},
    {"provider named by a filter only", FWP_E_IN_USE,
     [](World& w) {
       FWPM_PROVIDER0 p = provider(key(70));
       w.engine.FwpmProviderAdd0(w.h, &p, nullptr);
       FWPM_FILTER0 f = filter(kV4);
       f.providerKey = &p.providerKey;
       w.add(f);
       return w.engine.FwpmProviderDeleteByKey0(w.h, &p.providerKey);
     }},
    {"the universal sublayer", FWP_E_BUILTIN_OBJECT,
     [](World& w) { return w.engine.FwpmSubLayerDeleteByKey0(w.h, &FWPM_SUBLAYER_UNIVERSAL); }},
    {"unknown provider", FWP_E_PROVIDER_NOT_FOUND,
     [](World& w) { return w.engine.FwpmProviderDeleteByKey0(w.h, &kCall); }},
    {"unknown sublayer", FWP_E_SUBLAYER_NOT_FOUND,
     [](World& w) { return w.engine.FwpmSubLayerDeleteByKey0(w.h, &kProv); }},
    {"unknown callout", FWP_E_CALLOUT_NOT_FOUND,
     [](World& w) { return w.engine.FwpmCalloutDeleteByKey0(w.h, &kProv); }},
    {"unknown filter id", FWP_E_FILTER_NOT_FOUND, [](World& w) { return w.engine.FwpmFilterDeleteById0(w.h, 1); }},
    {"unknown filter key", FWP_E_FILTER_NOT_FOUND,
     [](World& w) { return w.engine.FwpmFilterDeleteByKey0(w.h, &kProv); }},
    {"deleting twice", FWP_E_FILTER_NOT_FOUND,
     [](World& w) {
       UINT64 id = 0;
       FWPM_FILTER0 f = filter(kV4);
       w.engine.FwpmFilterAdd0(w.h, &f, nullptr, &id);
       EXPECT_EQ(w.engine.FwpmFilterDeleteById0(w.h, id), 0u);
       return w.engine.FwpmFilterDeleteById0(w.h, id);
     }},
};

// Each match type on each data type, as the FWP_MATCH_TYPE page (sdk-api
// fwptypes/ne-fwptypes-fwp_match_type.md) lists them: "All data types support FWP_MATCH_EQUAL";
// the ordering types, RANGE and NOT_EQUAL: "Only sortable data types ... all integer types,
// FWP_BYTE_ARRAY16_TYPE, FWP_BYTE_BLOB_TYPE, and FWP_UNICODE_STRING_TYPE"; the flag tests: "Only
// unsigned integer data types"; EQUAL_CASE_INSENSITIVE: "Only the FWP_UNICODE_STRING_TYPE";
// PREFIX and NOT_PREFIX: the page names no data type.
TEST(EngineObjects, MatchTypesTakeTheDataTypesTheirPageNames) {
  UINT64 u64 = 1;
  INT64 i64 = 1;
  FWP_BYTE_ARRAY16 a16{};
  std::uint8_t bytes[2] = {1, 2};
  FWP_BYTE_BLOB blob{2, bytes};
  SID sid{1, 1, {{0, 0, 0, 0, 0, 5}}, {18}};
  char16_t text[] = u"x";
  FWP_V4_ADDR_AND_MASK v4{0x0A000000, 0xFF000000};
  FWP_V6_ADDR_AND_MASK v6{{0xfe, 0x80}, 10};
  // A condition value or a range end of type t.
  const auto fill = [&](auto& v, FWP_DATA_TYPE t) {
    v.type = t;
    if (t == FWP_UINT64) v.uint64 = &u64;
    if (t == FWP_INT64) v.int64 = &i64;
    if (t == FWP_BYTE_ARRAY16_TYPE) v.byteArray16 = &a16;
    if (t == FWP_BYTE_BLOB_TYPE || t == FWP_SECURITY_DESCRIPTOR_TYPE) v.byteBlob = &blob;
    if (t == FWP_SID) v.sid = &sid;
    if (t == FWP_UNICODE_STRING_TYPE) v.unicodeString = text;
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(v)>, FWP_CONDITION_VALUE0>) {
      if (t == FWP_V4_ADDR_MASK) v.v4AddrMask = &v4;
      if (t == FWP_V6_ADDR_MASK) v.v6AddrMask = &v6;
    }
  };
  const FWP_DATA_TYPE types[] = {FWP_UINT8, FWP_UINT16, FWP_UINT32, FWP_UINT64, FWP_INT8, FWP_INT16, FWP_INT32,
                                 FWP_INT64, FWP_BYTE_ARRAY16_TYPE, FWP_BYTE_BLOB_TYPE, FWP_SID,
                                 FWP_SECURITY_DESCRIPTOR_TYPE, FWP_UNICODE_STRING_TYPE, FWP_V4_ADDR_MASK,
                                 FWP_V6_ADDR_MASK};
  const auto integer = [](FWP_DATA_TYPE t) { return t >= FWP_UINT8 && t <= FWP_INT64; };
  const auto sortable = [&](FWP_DATA_TYPE t) {
    return integer(t) || t == FWP_BYTE_ARRAY16_TYPE || t == FWP_BYTE_BLOB_TYPE || t == FWP_UNICODE_STRING_TYPE;
  };
  for (FWP_MATCH_TYPE m = 0; m < emu::bfe::kMatchTypeMax; ++m) {
    for (FWP_DATA_TYPE t : types) {
      SCOPED_TRACE(testing::Message() << "match type " << m << ", data type " << t);
      bool takes = true;
      FWPM_FILTER_CONDITION0 c{};
      c.matchType = m;
      fill(c.conditionValue, t);
      FWP_RANGE0 range{};
      switch (m) {
        case FWP_MATCH_EQUAL: break;
        case FWP_MATCH_RANGE:
          if (t == FWP_V4_ADDR_MASK || t == FWP_V6_ADDR_MASK) continue;  // no range holds a mask
          fill(range.valueLow, t);
          fill(range.valueHigh, t);
          c.conditionValue.type = FWP_RANGE_TYPE;
          c.conditionValue.rangeValue = &range;
          takes = sortable(t);
          break;
        case FWP_MATCH_FLAGS_ALL_SET:
        case FWP_MATCH_FLAGS_ANY_SET:
        case FWP_MATCH_FLAGS_NONE_SET: takes = t >= FWP_UINT8 && t <= FWP_UINT64; break;
        case FWP_MATCH_EQUAL_CASE_INSENSITIVE: takes = t == FWP_UNICODE_STRING_TYPE; break;
        case emu::bfe::kMatchPrefix:
        case emu::bfe::kMatchNotPrefix: takes = false; break;
        default: takes = sortable(t); break;  // GREATER to LESS_OR_EQUAL, NOT_EQUAL
      }
      EXPECT_EQ(emu::bfe::checkCondition(c), takes ? 0u : FWP_E_MATCH_TYPE_MISMATCH);
    }
  }
  // Through FwpmFilterAdd0, and nothing added.
  World w;
  FWPM_FILTER_CONDITION0 c = condition(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_GREATER, FWP_V4_ADDR_MASK);
  c.conditionValue.v4AddrMask = &v4;
  EXPECT_EQ(w.add(withCondition(kV4, c)), FWP_E_MATCH_TYPE_MISMATCH);
  c.matchType = FWP_MATCH_NOT_EQUAL;
  EXPECT_EQ(w.add(withCondition(kV4, c)), FWP_E_MATCH_TYPE_MISMATCH);
  c.matchType = FWP_MATCH_EQUAL;
  EXPECT_EQ(w.add(withCondition(kV4, c)), 0u);
  EXPECT_EQ(w.engine.filterCount(), 1u);
}

TEST(EngineObjects, DeleteChecksAndCodes) {
  for (const DeleteCase& tc : kDeleteCases) {
    SCOPED_TRACE(tc.name);
    World w;
    EXPECT_EQ(tc.call(w), tc.expected);
  }
}

TEST(EngineObjects, GetByKeyCodesAndCopies) {
  World w;
  FWPM_PROVIDER0* p = nullptr;
  FWPM_SUBLAYER0* s = nullptr;
  FWPM_CALLOUT0* co = nullptr;
  FWPM_FILTER0* f = nullptr;
  EXPECT_EQ(w.engine.FwpmProviderGetByKey0(w.h, &kSub, &p), FWP_E_PROVIDER_NOT_FOUND);
  EXPECT_EQ(w.engine.FwpmSubLayerGetByKey0(w.h, &kProv, &s), FWP_E_SUBLAYER_NOT_FOUND);
  EXPECT_EQ(w.engine.FwpmCalloutGetByKey0(w.h, &kProv, &co), FWP_E_CALLOUT_NOT_FOUND);
  EXPECT_EQ(w.engine.FwpmFilterGetByKey0(w.h, &kProv, &f), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(w.engine.FwpmFilterGetById0(w.h, 3, &f), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(w.engine.FwpmProviderGetByKey0(w.h, nullptr, &p), FWP_E_NULL_POINTER);
  EXPECT_EQ(w.engine.counters().outstandingAllocations, 0u);

  ASSERT_EQ(w.engine.FwpmSubLayerGetByKey0(w.h, &kSub, &s), 0u);
  EXPECT_EQ(s->weight, 7);
  ASSERT_NE(s->providerKey, nullptr);
  EXPECT_EQ(*s->providerKey, kProv);
  EXPECT_EQ(std::u16string(s->displayData.name), u"sublayer");
  ASSERT_EQ(w.engine.FwpmCalloutGetByKey0(w.h, &kCall, &co), 0u);
  EXPECT_EQ(co->applicableLayer, kV4);
  EXPECT_NE(co->calloutId, 0u);
  EXPECT_EQ(w.engine.counters().outstandingAllocations, 2u);
  w.engine.FwpmFreeMemory0(reinterpret_cast<void**>(&s));
  w.engine.FwpmFreeMemory0(reinterpret_cast<void**>(&co));
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(w.engine.counters().outstandingAllocations, 0u);
  int local = 0;
  void* foreign = &local;
  w.engine.FwpmFreeMemory0(&foreign);  // not the engine's: counted, left alone
  EXPECT_EQ(w.engine.counters().badFrees, 1u);
}

TEST(EngineObjects, KeysIdsAndCalloutIdsAreAssigned) {
  World w;
  UINT32 id1 = 0, id2 = 0;
  FWPM_CALLOUT0 a = callout(key(80), kV6), b = callout(GUID_NULL, kV6);
  ASSERT_EQ(w.engine.FwpmCalloutAdd0(w.h, &a, nullptr, &id1), 0u);
  ASSERT_EQ(w.engine.FwpmCalloutAdd0(w.h, &b, nullptr, &id2), 0u);
  EXPECT_NE(id1, id2);
  EXPECT_NE(id2, 0u);

  UINT64 f1 = w.c.addFilter(w.h, filter(kV4));
  UINT64 f2 = w.c.addFilter(w.h, filter(kV4));
  EXPECT_LT(f1, f2);
  auto r1 = w.engine.filter(f1), r2 = w.engine.filter(f2);
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(IsZeroGuid(r1->record->filterKey));
  EXPECT_NE(r1->record->filterKey, r2->record->filterKey);
  EXPECT_EQ(r1->record->filterId, f1);
  EXPECT_EQ(r1->record->subLayerKey, FWPM_SUBLAYER_UNIVERSAL);  // a null sublayer key means the default
  FWPM_FILTER0* got = nullptr;
  ASSERT_EQ(w.engine.FwpmFilterGetByKey0(w.h, &r2->record->filterKey, &got), 0u);
  EXPECT_EQ(got->filterId, f2);
  w.engine.FwpmFreeMemory0(reinterpret_cast<void**>(&got));
}

// Generated keys are found without the key index; keys callers choose, even ones of the
// generated form, are found through it, and the two never clash.
TEST(EngineObjects, GeneratedAndChosenKeysStayApart) {
  World w;
  auto keyOf = [&](UINT64 id) { return w.engine.filter(id)->record->filterKey; };
  auto idByKey = [&](const GUID& k) {
    FWPM_FILTER0* got = nullptr;
    if (w.engine.FwpmFilterGetByKey0(w.h, &k, &got) != 0) return UINT64{0};
    const UINT64 id = got->filterId;
    w.engine.FwpmFreeMemory0(reinterpret_cast<void**>(&got));
    return id;
  };
  const UINT64 gone = w.c.addFilter(w.h, filter(kV4));
  const GUID goneKey = keyOf(gone);
  EXPECT_EQ(goneKey, emu::bfe::generatedFilterKey(gone));
  EXPECT_EQ(goneKey.Data3 >> 12, 4);  // a version-4 GUID, as the engine's other keys
  ASSERT_EQ(w.engine.FwpmFilterDeleteById0(w.h, gone), 0u);

  FWPM_FILTER0 reused = filter(kV4), future = filter(kV4);
  reused.filterKey = goneKey;                                  // the generated key of a deleted filter
  future.filterKey = emu::bfe::generatedFilterKey(gone + 3);  // the one the next keyless filter would get
  const UINT64 a = w.c.addFilter(w.h, reused), b = w.c.addFilter(w.h, future);
  const UINT64 c = w.c.addFilter(w.h, filter(kV4));
  ASSERT_EQ(c, gone + 3);
  EXPECT_NE(keyOf(c), future.filterKey);
  EXPECT_EQ(idByKey(goneKey), a);
  EXPECT_EQ(idByKey(future.filterKey), b);
  EXPECT_EQ(idByKey(keyOf(c)), c);
  FWPM_FILTER0 twin = filter(kV4);
  twin.filterKey = emu::bfe::generatedFilterKey(gone + 4);
  const UINT64 d = w.c.addFilter(w.h, filter(kV4));
  ASSERT_EQ(d, gone + 4);
  EXPECT_EQ(w.engine.FwpmFilterAdd0(w.h, &twin, nullptr, nullptr), FWP_E_ALREADY_EXISTS);
  ASSERT_EQ(w.engine.FwpmFilterDeleteByKey0(w.h, &twin.filterKey), 0u);
  EXPECT_EQ(idByKey(twin.filterKey), 0u);
  EXPECT_EQ(w.engine.filterCount(), 3u);
}

struct WeightCase {
  const char* name;
  FWP_DATA_TYPE type;
  UINT64 value;
  UINT32 conditions;
  UINT64 lowest, highest;  // the effective weight's bounds
};

const WeightCase kWeights[] = {
    {"empty", FWP_EMPTY, 0, 0, 0, (UINT64{1} << 60) - 1},
    {"empty with conditions", FWP_EMPTY, 0, 2, 1, (UINT64{1} << 60) - 1},
    {"range index 0", FWP_UINT8, 0, 0, 0, (UINT64{1} << 60) - 1},
    {"range index 9", FWP_UINT8, 9, 1, UINT64{9} << 60, (UINT64{10} << 60) - 1},
    {"range index 15", FWP_UINT8, 15, 0, UINT64{15} << 60, ~UINT64{0}},
    {"64-bit", FWP_UINT64, 0x123456789abcdefull, 0, 0x123456789abcdefull, 0x123456789abcdefull},
};

TEST(EngineObjects, EffectiveWeights) {
  World w;
  UINT64 previousEmpty = 0;
  for (const WeightCase& tc : kWeights) {
    SCOPED_TRACE(tc.name);
    FWPM_FILTER_CONDITION0 conds[2] = {condition(FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, FWP_UINT8),
                                       condition(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, FWP_UINT16)};
    FWPM_FILTER0 f = filter(kV4);
    f.numFilterConditions = tc.conditions;
    f.filterCondition = conds;
    UINT64 value = tc.value;
    f.weight.type = tc.type;
    if (tc.type == FWP_UINT8) f.weight.uint8 = static_cast<UINT8>(tc.value);
    if (tc.type == FWP_UINT64) f.weight.uint64 = &value;
    auto info = w.engine.filter(w.c.addFilter(w.h, f));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->record->effectiveWeight.type, FWP_UINT64);
    const UINT64 ew = *info->record->effectiveWeight.uint64;
    EXPECT_GE(ew, tc.lowest);
    EXPECT_LE(ew, tc.highest);
    EXPECT_EQ(info->record->weight.type, tc.type);  // the weight as given is kept
    if (tc.type == FWP_EMPTY) {
      EXPECT_GE(ew, previousEmpty);  // more conditions never rank lower
      previousEmpty = ew;
    }
  }
}

TEST(EngineObjects, FiltersAreDeepCopiesWithEveryValueType) {
  World w;
  UINT8 app[] = {'a', 'p', 'p', 0};
  FWP_BYTE_BLOB appBlob{sizeof app, app};
  FWP_V4_ADDR_AND_MASK v4{0x0a000000, 0xff000000};
  FWP_BYTE_ARRAY16 v6addr{{0x20, 0x01, 0x0d, 0xb8}};
  FWP_V6_ADDR_AND_MASK v6mask{{0x20, 0x01}, 32};
  FWP_RANGE0 ports{};
  ports.valueLow.type = ports.valueHigh.type = FWP_UINT16;
  ports.valueLow.uint16 = 1000;
  ports.valueHigh.uint16 = 2000;
  UINT64 big = 0xfeedface;
  char16_t textValue[] = u"text";
  alignas(4) BYTE sidBytes[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 32, 2, 0, 0};
  FWP_BYTE_ARRAY6 mac{{1, 2, 3, 4, 5, 6}};

  std::vector<FWPM_FILTER_CONDITION0> conds(8);
  conds[0] = condition(FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE);
  conds[0].conditionValue.byteBlob = &appBlob;
  conds[1] = condition(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_V4_ADDR_MASK);
  conds[1].conditionValue.v4AddrMask = &v4;
  conds[2] = condition(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, FWP_RANGE_TYPE);
  conds[2].conditionValue.rangeValue = &ports;
  conds[3] = condition(fieldNamed(kV4, "FWPM_CONDITION_IP_LOCAL_INTERFACE"), FWP_MATCH_EQUAL, FWP_UINT64);
  conds[3].conditionValue.uint64 = &big;
  conds[4] = condition(fieldNamed(kV4, "FWPM_CONDITION_ALE_PACKAGE_ID"), FWP_MATCH_EQUAL, FWP_SID);
  conds[4].conditionValue.sid = reinterpret_cast<SID*>(sidBytes);
  conds[5] = condition(FWPM_CONDITION_FLAGS, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32);
  conds[5].conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
  // No field of the connect layer takes a string or a MAC address: the packer alone copies these.
  conds[6] = condition(key(2, 9), FWP_MATCH_EQUAL_CASE_INSENSITIVE, FWP_UNICODE_STRING_TYPE);
  conds[6].conditionValue.unicodeString = textValue;
  conds[7] = condition(key(4, 9), FWP_MATCH_EQUAL, FWP_BYTE_ARRAY6_TYPE);
  conds[7].conditionValue.byteArray6 = &mac;
  UINT8 data[] = {9, 8, 7};
  FWPM_FILTER0 f = filter(kV4, FWP_ACTION_PERMIT);
  f.numFilterConditions = 2;
  f.filterCondition = &conds[6];
  emu::bfe::Copy<FWPM_FILTER0> packed(f);
  f.numFilterConditions = 6;
  f.filterCondition = conds.data();
  f.providerData = {sizeof data, data};
  f.rawContext = 0x55;
  UINT64 id = w.c.addFilter(w.h, f);

  // A second filter with IPv6 values on an IPv6 layer.
  std::vector<FWPM_FILTER_CONDITION0> conds6(2);
  conds6[0] = condition(FWPM_CONDITION_IP_LOCAL_ADDRESS, FWP_MATCH_EQUAL, FWP_BYTE_ARRAY16_TYPE);
  conds6[0].conditionValue.byteArray16 = &v6addr;
  conds6[1] = condition(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_V6_ADDR_MASK);
  conds6[1].conditionValue.v6AddrMask = &v6mask;
  FWPM_FILTER0 f6 = filter(kV6);
  f6.numFilterConditions = 2;
  f6.filterCondition = conds6.data();
  UINT64 id6 = w.c.addFilter(w.h, f6);

  // The caller's memory changes after the add; what the engine hands back does not.
  FWPM_FILTER_CONDITION0 original[8];
  std::memcpy(original, conds.data(), sizeof original);
  std::vector<FWPM_FILTER_CONDITION0> expected6 = conds6;
  app[0] = 'X';
  v4.addr = 0;
  ports.valueLow.uint16 = 0;
  textValue[0] = u'X';
  data[0] = 0;
  v6mask.prefixLength = 0;
  FWPM_FILTER0* got = nullptr;
  FWPM_FILTER0* got6 = nullptr;
  ASSERT_EQ(w.engine.FwpmFilterGetById0(w.h, id, &got), 0u);
  ASSERT_EQ(w.engine.FwpmFilterGetById0(w.h, id6, &got6), 0u);
  app[0] = 'a';
  v4.addr = 0x0a000000;
  ports.valueLow.uint16 = 1000;
  textValue[0] = u't';
  v6mask.prefixLength = 32;
  ASSERT_EQ(got->numFilterConditions, 6u);
  for (UINT32 i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(emu::bfe::equalConditions(got->filterCondition[i], original[i]));
  }
  for (UINT32 i = 0; i < 2; ++i) EXPECT_TRUE(emu::bfe::equalConditions(packed->filterCondition[i], original[6 + i]));
  ASSERT_EQ(got->providerData.size, 3u);
  EXPECT_EQ(got->providerData.data[0], 9);
  EXPECT_EQ(got->rawContext, 0x55u);
  EXPECT_EQ(got->action.type, FWP_ACTION_PERMIT);
  for (UINT32 i = 0; i < 2; ++i) EXPECT_TRUE(emu::bfe::equalConditions(got6->filterCondition[i], expected6[i]));
  w.engine.FwpmFreeMemory0(reinterpret_cast<void**>(&got));
  w.engine.FwpmFreeMemory0(reinterpret_cast<void**>(&got6));
}

}  // namespace
}  // namespace bfetest
