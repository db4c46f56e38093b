// Filter enumeration: templates, pages, snapshots, codes.
#include <algorithm>

#include "engine_fixture.h"

namespace bfetest {
namespace {

const GUID& kV4 = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
const GUID& kV6 = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
const GUID kP1 = key(1), kP2 = key(2), kC1 = key(3), kC2 = key(4);

FWPM_FILTER_CONDITION0 tcp() {
  FWPM_FILTER_CONDITION0 c{};
  c.fieldKey = FWPM_CONDITION_IP_PROTOCOL;
  c.matchType = FWP_MATCH_EQUAL;
  c.conditionValue.type = FWP_UINT8;
  c.conditionValue.uint8 = 6;
  return c;
}

class EnumerateTest : public EngineTest {
 protected:
  // Filters named by letter: a block/P1, b permit/P2, c callout C1/P1, d callout C2, e IPv6
  // block/P1, g disabled block/P1, t block/P1 with protocol TCP; all on the IPv4 layer but e.
  void SetUp() override {
    h = c.open();
    for (const GUID* p : {&kP1, &kP2}) {
      FWPM_PROVIDER0 pr = provider(*p);
      ASSERT_EQ(engine.FwpmProviderAdd0(h, &pr, nullptr), 0u);
    }
    for (const GUID* k : {&kC1, &kC2}) {
      FWPM_CALLOUT0 co = callout(*k, kV4);
      ASSERT_EQ(engine.FwpmCalloutAdd0(h, &co, nullptr, nullptr), 0u);
    }
    auto add = [&](char name, FWPM_FILTER0 f, const GUID* prov) {
      f.providerKey = const_cast<GUID*>(prov);
      ids[name] = c.addFilter(h, f);
    };
    add('a', filter(kV4), &kP1);
    add('b', filter(kV4, FWP_ACTION_PERMIT), &kP2);
    add('c', calloutFilter(kV4, kC1), &kP1);
    add('d', calloutFilter(kV4, kC2), nullptr);
    add('e', filter(kV6), &kP1);
    FWPM_FILTER0 g = filter(kV4);
    g.flags = FWPM_FILTER_FLAG_DISABLED;
    add('g', g, &kP1);
    FWPM_FILTER_CONDITION0 cond = tcp();
    FWPM_FILTER0 t = filter(kV4);
    t.numFilterConditions = 1;
    t.filterCondition = &cond;
    add('t', t, &kP1);
  }

  std::string names(const std::vector<UINT64>& got) {
    std::string out;
    for (UINT64 id : got)
      for (auto& [n, i] : ids)
        if (i == id) out += n;
    return out;
  }

  HANDLE h = nullptr;
  std::map<char, UINT64> ids;
};

struct TemplateCase {
  const char* name;
  bool useTemplate;
  const GUID* layer;
  const GUID* provider;
  const GUID* calloutKey;
  UINT32 actionMask;
  UINT32 flags;
  FWP_FILTER_ENUM_TYPE type;
  bool tcpCondition;
  const char* expected;
};

const TemplateCase kTemplates[] = {
    {"no template: every enabled filter", false, nullptr, nullptr, nullptr, 0, 0, 0, false, "abcdet"},
    {"one layer", true, &kV4, nullptr, nullptr, 0xFFFFFFFF, 0, 0, false, "abcdt"},
    {"other layer", true, &kV6, nullptr, nullptr, 0xFFFFFFFF, 0, 0, false, "e"},
    {"empty layer", true, &FWPM_LAYER_STREAM_V4, nullptr, nullptr, 0xFFFFFFFF, 0, 0, false, ""},
    {"zero layer key: all layers", true, &GUID_NULL, nullptr, nullptr, 0xFFFFFFFF, 0, 0, false, "abcdet"},
    {"provider", true, &kV4, &kP1, nullptr, 0xFFFFFFFF, 0, 0, false, "act"},
    {"callout", true, &kV4, nullptr, &kC1, 0xFFFFFFFF, 0, 0, false, "c"},
    {"provider and callout", true, &kV4, &kP2, &kC1, 0xFFFFFFFF, 0, 0, false, ""},
    {"action mask: callouts", true, &kV4, nullptr, nullptr, FWP_ACTION_FLAG_CALLOUT, 0, 0, false, "cd"},
    {"action mask: bit 2", true, &kV4, nullptr, nullptr, 0x2, 0, 0, false, "bcd"},
    {"action mask 0", true, &kV4, nullptr, nullptr, 0, 0, 0, false, ""},
    {"disabled included", true, &kV4, nullptr, nullptr, 0xFFFFFFFF, FWP_FILTER_ENUM_FLAG_INCLUDE_DISABLED, 0, false,
     "abcdgt"},
    {"fully contained in a condition", true, &kV4, nullptr, nullptr, 0xFFFFFFFF, 0, FWP_FILTER_ENUM_FULLY_CONTAINED,
     true, "t"},
    {"overlapping a condition", true, &kV4, nullptr, nullptr, 0xFFFFFFFF, 0, FWP_FILTER_ENUM_OVERLAPPING, true,
     "abcdt"},
};

TEST_F(EnumerateTest, Templates) {
  for (const TemplateCase& tc : kTemplates) {
    SCOPED_TRACE(tc.name);
    FWPM_FILTER_CONDITION0 cond = tcp();
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    if (tc.layer != nullptr) t.layerKey = *tc.layer;
    t.providerKey = const_cast<GUID*>(tc.provider);
    t.calloutKey = const_cast<GUID*>(tc.calloutKey);
    t.actionMask = tc.actionMask;
    t.flags = tc.flags;
    t.enumType = tc.type;
    if (tc.tcpCondition) {
      t.numFilterConditions = 1;
      t.filterCondition = &cond;
    }
    std::string got = names(c.enumerate(h, tc.useTemplate ? &t : nullptr));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.expected);
  }
}

TEST_F(EnumerateTest, PagesOfTheRequestedSize) {
  std::vector<UINT64> all;
  for (int i = 0; i < 10; ++i) all.push_back(c.addFilter(h, filter(FWPM_LAYER_STREAM_V6)));
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = FWPM_LAYER_STREAM_V6;
  t.actionMask = 0xFFFFFFFF;
  HANDLE e = nullptr;
  ASSERT_EQ(engine.FwpmFilterCreateEnumHandle0(h, &t, &e), 0u);
  std::vector<UINT32> sizes;
  std::vector<UINT64> got;
  for (int page = 0; page < 6; ++page) {
    FWPM_FILTER0** entries = nullptr;
    UINT32 n = 99;
    ASSERT_EQ(engine.FwpmFilterEnum0(h, e, 3, &entries, &n), 0u);
    sizes.push_back(n);
    for (UINT32 i = 0; i < n; ++i) got.push_back(entries[i]->filterId);
    if (n == 0) {
      EXPECT_EQ(entries, nullptr);
    }
    engine.FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
  }
  EXPECT_EQ(sizes, (std::vector<UINT32>{3, 3, 3, 1, 0, 0}));
  EXPECT_EQ(got, all);
  FWPM_FILTER0** entries = nullptr;
  UINT32 n = 5;
  EXPECT_EQ(engine.FwpmFilterEnum0(h, e, 0, &entries, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(engine.FwpmFilterDestroyEnumHandle0(h, e), 0u);
  EXPECT_EQ(engine.FwpmFilterEnum0(h, e, 3, &entries, &n), ERROR_INVALID_HANDLE);
  EXPECT_EQ(engine.FwpmFilterDestroyEnumHandle0(h, e), ERROR_INVALID_HANDLE);
}

// The handle is not live: filters deleted after it was made still come back whole, filters
// added since do not, and the same holds for changes another session commits in between pages.
TEST_F(EnumerateTest, TheHandleSeesTheEngineAsItWasWhenMade) {
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = kV4;
  t.actionMask = 0xFFFFFFFF;
  HANDLE e = nullptr;
  ASSERT_EQ(engine.FwpmFilterCreateEnumHandle0(h, &t, &e), 0u);
  ASSERT_EQ(engine.FwpmFilterDeleteById0(h, ids['b']), 0u);
  c.addFilter(h, filter(kV4));
  std::vector<UINT64> got;
  for (int page = 0; page < 3; ++page) {
    FWPM_FILTER0** entries = nullptr;
    UINT32 n = 0;
    ASSERT_EQ(engine.FwpmFilterEnum0(h, e, 2, &entries, &n), 0u);
    for (UINT32 i = 0; i < n; ++i) {
      got.push_back(entries[i]->filterId);
      if (entries[i]->filterId == ids['b']) {
        EXPECT_EQ(entries[i]->action.type, FWP_ACTION_PERMIT);
      }
    }
    engine.FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
    if (page == 0) {  // between pages another session deletes what is left
      HANDLE other = c.open();
      ASSERT_EQ(engine.FwpmFilterDeleteById0(other, ids['d']), 0u);
      ASSERT_EQ(engine.FwpmFilterDeleteById0(other, ids['t']), 0u);
    }
  }
  EXPECT_EQ(names(got), "abcdt");
  EXPECT_EQ(engine.FwpmFilterDestroyEnumHandle0(h, e), 0u);
}

TEST_F(EnumerateTest, SortedByWeight) {
  std::vector<UINT64> weights = {5, 500, 50};
  std::vector<UINT64> added;
  for (UINT64& wgt : weights) {
    FWPM_FILTER0 f = filter(FWPM_LAYER_DATAGRAM_DATA_V4);
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &wgt;
    added.push_back(c.addFilter(h, f));
  }
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = FWPM_LAYER_DATAGRAM_DATA_V4;
  t.actionMask = 0xFFFFFFFF;
  EXPECT_EQ(c.enumerate(h, &t), added);
  t.flags = FWP_FILTER_ENUM_FLAG_SORTED;
  EXPECT_EQ(c.enumerate(h, &t), (std::vector<UINT64>{added[1], added[2], added[0]}));
}

TEST_F(EnumerateTest, Codes) {
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.layerKey = key(99);
  HANDLE e = nullptr;
  EXPECT_EQ(engine.FwpmFilterCreateEnumHandle0(h, &t, &e), FWP_E_LAYER_NOT_FOUND);
  t.layerKey = kV4;
  t.enumType = 2;
  EXPECT_EQ(engine.FwpmFilterCreateEnumHandle0(h, &t, &e), FWP_E_INVALID_ENUMERATOR);
  t.enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
  FWPM_FILTER_CONDITION0 twice[2] = {tcp(), tcp()};
  t.numFilterConditions = 2;
  t.filterCondition = twice;
  EXPECT_EQ(engine.FwpmFilterCreateEnumHandle0(h, &t, &e), FWP_E_DUPLICATE_CONDITION);
  t.filterCondition = nullptr;
  EXPECT_EQ(engine.FwpmFilterCreateEnumHandle0(h, &t, &e), FWP_E_NULL_POINTER);
  EXPECT_EQ(engine.FwpmFilterCreateEnumHandle0(h, nullptr, nullptr), FWP_E_NULL_POINTER);

  // An enumeration handle belongs to its session and ends with it.
  HANDLE other = c.open();
  ASSERT_EQ(engine.FwpmFilterCreateEnumHandle0(other, nullptr, &e), 0u);
  FWPM_FILTER0** entries = nullptr;
  UINT32 n = 0;
  EXPECT_EQ(engine.FwpmFilterEnum0(h, e, 1, &entries, &n), FWP_E_WRONG_SESSION);
  EXPECT_EQ(engine.FwpmFilterEnum0(other, e, 1, nullptr, &n), FWP_E_NULL_POINTER);
  EXPECT_EQ(engine.counters().openEnumHandles, 1u);
  ASSERT_EQ(engine.FwpmEngineClose0(other), 0u);
  EXPECT_EQ(engine.counters().openEnumHandles, 0u);
}

}  // namespace
}  // namespace bfetest
