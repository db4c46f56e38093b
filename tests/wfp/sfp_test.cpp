// SYN flood protection: its sublayer, four callouts and four fixed filters, and their removal.
#include <algorithm>

#include "families_fixture.h"
#include "wfp/wfp.h"

namespace familytest {
namespace {

using emu::bfe::FilterInfo;
using emu::bfe::Op;

struct Callout {
  const char* name;
  const GUID& key;
  const GUID& layer;
};
const Callout kCallouts[] = {
    {"Vestrix SynFloodProtection Recv Accept Callout v4", wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V4,
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
    {"Vestrix SynFloodProtection Recv Accept Callout v6", wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V6,
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6},
    {"Vestrix SynFloodProtection Flow Established Callout v4", wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V4,
     FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4},
    {"Vestrix SynFloodProtection Flow Established Callout v6", wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6,
     FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6},
};

struct Filter {
  const GUID& key;
  const char* name;
  const char* description;
  const GUID& layer;
  bool inboundOnly;
  const GUID& callout;
};
const Filter kFilters[] = {
    {wfp::KPL_SFP_FILTER_1, "Vestrix SynFloodProtection Recv Accept Filter v4", "SynFloodProtection Recv Accept Filter v4",
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, false, wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V4},
    {wfp::KPL_SFP_FILTER_2, "Vestrix SynFloodProtection Flow Established Filter v4",
     "SynFloodProtection Flow Established Filter v4", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, true,
     wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V4},
    {wfp::KPL_SFP_FILTER_3, "Vestrix SynFloodProtection Recv Accept Filter v6", "SynFloodProtection Recv Accept Filter v6",
     FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, false, wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V6},
    {wfp::KPL_SFP_FILTER_4, "Vestrix SynFloodProtection Flow Established Filter v6",
     "SynFloodProtection Flow Established Filter v6", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, true,
     wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6},
};

class Sfp : public FamilyTest {
 protected:
  std::size_t sfpCallouts() {
    std::size_t n = 0;
    for (const Callout& c : kCallouts) n += hasCallout(c.key);
    return n;
  }
  std::size_t sfpFilters() {
    std::size_t n = 0;
    for (const FilterInfo& f : engine().filters()) n += f.record->subLayerKey == wfp::KPL_SFP_SUBLAYER;
    return n;
  }
  bool hasSublayer() {
    for (auto& s : engine().sublayers())
      if (s.record->subLayerKey == wfp::KPL_SFP_SUBLAYER) return true;
    return false;
  }
};

TEST_F(Sfp, TheWholeSetup) {
  EXPECT_EQ(wfp::CreateSFP(), 0u);

  auto sublayers = engine().sublayers();
  auto sl = std::find_if(sublayers.begin(), sublayers.end(),
                         [](auto& s) { return s.record->subLayerKey == wfp::KPL_SFP_SUBLAYER; });
  ASSERT_NE(sl, sublayers.end());
  EXPECT_EQ(utf8(sl->record->displayData.name), "Vestrix SynFloodProtection Sublayer");
  EXPECT_EQ(utf8(sl->record->displayData.description), "SynFloodProtection Sublayer");
  EXPECT_EQ(sl->record->weight, 0u);
  EXPECT_EQ(sl->record->flags, 0u);
  EXPECT_EQ(*sl->record->providerKey, wfp::VESTRIX_KPL_PROVIDER);

  auto callouts = engine().callouts();
  for (const Callout& e : kCallouts) {
    SCOPED_TRACE(e.name);
    auto c = std::find_if(callouts.begin(), callouts.end(), [&](auto& c) { return c.record->calloutKey == e.key; });
    ASSERT_NE(c, callouts.end());
    EXPECT_EQ(utf8(c->record->displayData.name), e.name);
    EXPECT_EQ(utf8(c->record->displayData.description), e.name);
    EXPECT_EQ(c->record->flags, FWPM_CALLOUT_FLAG_PERSISTENT);
    EXPECT_EQ(c->record->providerKey, nullptr);
    EXPECT_EQ(c->record->applicableLayer, e.layer);
  }

  for (const Filter& e : kFilters) {
    SCOPED_TRACE(e.name);
    auto found = named(e.name);
    ASSERT_EQ(found.size(), 1u);
    const FWPM_FILTER0& f = *found[0].record;
    EXPECT_EQ(f.filterKey, e.key);
    EXPECT_EQ(utf8(f.displayData.description), e.description);
    EXPECT_EQ(f.layerKey, e.layer);
    EXPECT_EQ(f.subLayerKey, wfp::KPL_SFP_SUBLAYER);
    EXPECT_EQ(*f.providerKey, wfp::VESTRIX_KPL_PROVIDER);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.weight.type, FWP_EMPTY);
    EXPECT_EQ(f.action.type, FWP_ACTION_CALLOUT_TERMINATING);
    EXPECT_EQ(f.action.calloutKey, e.callout);
    ASSERT_EQ(f.numFilterConditions, e.inboundOnly ? 2u : 1u);
    EXPECT_EQ(f.filterCondition[0].fieldKey, FWPM_CONDITION_IP_PROTOCOL);
    EXPECT_EQ(f.filterCondition[0].matchType, FWP_MATCH_EQUAL);
    EXPECT_EQ(f.filterCondition[0].conditionValue.type, FWP_UINT8);
    EXPECT_EQ(f.filterCondition[0].conditionValue.uint8, 6);
    if (e.inboundOnly) {
      EXPECT_EQ(f.filterCondition[1].fieldKey, FWPM_CONDITION_DIRECTION);
      EXPECT_EQ(f.filterCondition[1].matchType, FWP_MATCH_EQUAL);
      EXPECT_EQ(f.filterCondition[1].conditionValue.type, FWP_UINT32);
      EXPECT_EQ(f.filterCondition[1].conditionValue.uint32, FWP_DIRECTION_INBOUND);
    }
  }
  EXPECT_TRUE(logged("qzwfpapi.dll -  Add AFP callout (index=3) success"));
  EXPECT_TRUE(logged("SFP ALE recv accept filter v4 FwpmFilterAdd0() for success."));
  EXPECT_TRUE(logged("SFP Flow Established Filter v6 FwpmFilterAdd0() for success."));
  EXPECT_FALSE(logged("CreateSFP sublayer failed"));
}

TEST_F(Sfp, EnablingTwiceRebuildsTheSetOnce) {
  ASSERT_EQ(wfp::CreateSFP(), 0u);
  const UINT64 firstId = named(kFilters[0].name)[0].record->filterId;
  clearLog();
  EXPECT_EQ(wfp::CreateSFP(), 0u);
  EXPECT_EQ(sfpCallouts(), 4u);
  EXPECT_EQ(sfpFilters(), 4u);
  EXPECT_NE(named(kFilters[0].name)[0].record->filterId, firstId);
  EXPECT_TRUE(logged("CreateSFP sublayer failed, return code 0x80320009"));
  EXPECT_EQ(countLogged("SFP delete filter ID ("), 4u);
  EXPECT_EQ(countLogged("  success"), 4u + 4u);  // filters and callouts deleted
  EXPECT_TRUE(logged("SFP delete callout ID (3)  success"));
}

TEST_F(Sfp, TheRemovalTakesEveryFilterCallingAnSfpCalloutAndKeepsTheSublayer) {
  ASSERT_EQ(wfp::CreateSFP(), 0u);
  const UINT64 foreign =
      addOtherFilter(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, nullptr, &wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V4);
  const UINT64 ours = addOtherFilter(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &wfp::VESTRIX_KPL_PROVIDER,
                                     &wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4);
  clearLog();
  wfp::_del_all_rules();
  EXPECT_FALSE(engine().filter(foreign).has_value());
  EXPECT_TRUE(engine().filter(ours).has_value());
  EXPECT_EQ(sfpCallouts(), 0u);
  EXPECT_EQ(sfpFilters(), 0u);
  EXPECT_TRUE(hasSublayer());
  EXPECT_TRUE(logged("numEntriesReturned=0x2"));
  EXPECT_TRUE(logged("pEntry->filterId=0x"));
  EXPECT_TRUE(logged("SFP delete filter ID (" + std::to_string(foreign) + ")  success"));
}

// What was deleted before a failed search stays deleted.
TEST_F(Sfp, AFailedSearchEndsTheRemovalAndCommits) {
  ASSERT_EQ(wfp::CreateSFP(), 0u);
  engine().failCall(Op::FilterEnum, 2, FWP_E_INVALID_PARAMETER);
  wfp::_del_all_rules();
  EXPECT_TRUE(logged("ERROR: _del_all_rules() failed on FwpmFilterEnum0(), result=0x80320035"));
  EXPECT_FALSE(hasCallout(wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V4));
  EXPECT_EQ(named(kFilters[0].name).size(), 0u);
  EXPECT_EQ(sfpCallouts(), 3u);
  EXPECT_EQ(sfpFilters(), 3u);
}

TEST_F(Sfp, AFailedCalloutStepRemovesAllFourAndSkipsTheFilters) {
  engine().failCall(Op::CalloutAdd, 3, FWP_E_INVALID_PARAMETER);
  EXPECT_EQ(wfp::CreateSFP(), FWP_E_INVALID_PARAMETER);
  EXPECT_TRUE(logged("qzwfpapi.dll - add AFP callout (index=2) failed, FwpmCalloutAdd0() return -2144206795 (0x80320035)"));
  EXPECT_EQ(sfpCallouts(), 0u);
  EXPECT_EQ(sfpFilters(), 0u);
  EXPECT_EQ(engine().counters().calls[static_cast<std::size_t>(Op::FilterAdd)], 0u);
}

TEST_F(Sfp, AFailedFilterStepKeepsTheCallouts) {
  engine().failCall(Op::FilterAdd, 3, FWP_E_INVALID_PARAMETER);
  EXPECT_EQ(wfp::CreateSFP(), FWP_E_INVALID_PARAMETER);
  EXPECT_TRUE(logged("SFP ALE Recv Accept Filter v6 FwpmFilterAdd0() failed - error = -2144206795 (0x80320035)"));
  EXPECT_TRUE(logged("SFP ALE Flow Established filter v4 FwpmFilterAdd0() for success."));
  EXPECT_FALSE(logged("SFP Flow Established Filter v6 FwpmFilterAdd0()"));
  EXPECT_EQ(sfpCallouts(), 4u);
  EXPECT_EQ(sfpFilters(), 0u);
}

// The callout step is all or nothing; the filter step may fail after it and leave exactly the
// four callouts.
TEST_F(Sfp, TheCalloutStepIsAllOrNothing) {
  ASSERT_EQ(wfp::CreateSFP(), 0u);
  wfp::_del_all_rules();  // the sublayer stays, as on a machine that had it on before
  const std::string before = snapshot();
  DWORD result = 0;
  sweepEngineCalls([&] { result = wfp::CreateSFP(); },
                   [&] {
                     const std::size_t callouts = sfpCallouts(), filters = sfpFilters();
                     if (callouts == 0) {
                       EXPECT_EQ(snapshot(), before);
                       return;
                     }
                     EXPECT_EQ(callouts, 4u);
                     EXPECT_TRUE(filters == 0 || filters == 4) << filters;
                     EXPECT_TRUE(result == 0 || filters == 0) << result;
                     wfp::_del_all_rules();
                     ASSERT_EQ(snapshot(), before);
                   });
}

TEST_F(Sfp, OneRemovalTakesAtMost65535FiltersPerCallout) {
  ASSERT_EQ(wfp::CreateSFP(), 0u);
  HANDLE h = nullptr;
  ASSERT_EQ(engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
  ASSERT_EQ(engine().FwpmTransactionBegin0(h, 0), 0u);
  FWPM_FILTER0 f{};
  f.displayData.name = const_cast<char16_t*>(u"bulk");
  f.layerKey = FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
  f.subLayerKey = FWPM_SUBLAYER_UNIVERSAL;
  f.action.type = FWP_ACTION_CALLOUT_TERMINATING;
  f.action.calloutKey = wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6;
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(engine().FwpmFilterAdd0(h, &f, nullptr, nullptr), 0u);
  ASSERT_EQ(engine().FwpmTransactionCommit0(h), 0u);
  engine().FwpmEngineClose0(h);

  wfp::_del_all_rules();
  EXPECT_TRUE(logged("numEntriesReturned=0xffff"));
  EXPECT_EQ(filtersOn(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6).size(), 1u);
  EXPECT_TRUE(logged("SFP delete callout ID (3)  fail"));
  EXPECT_TRUE(hasCallout(wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6));
  wfp::_del_all_rules();
  EXPECT_FALSE(hasCallout(wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6));
}

}  // namespace
}  // namespace familytest
