// Stealth mode: the six port-scan filters, added all or nothing, removed by provider and layer.
#include "families_fixture.h"
#include "wfp/wfp.h"

namespace familytest {
namespace {

using emu::bfe::FilterInfo;
using emu::bfe::Op;

constexpr const char* kStealth = "* Vestrix KPL - Port Scan Prevents";

const GUID* const kStealthLayers[] = {&FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, &FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6,
                                      &FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD,
                                      &FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD};

class Stealth : public FamilyTest {
 protected:
  std::size_t stealthFilters() { return named(kStealth).size(); }

  // Whether an outbound ICMP error of this type and code meets a block filter on the layer.
  bool blocked(const GUID& layer, UINT16 type, UINT16 code) {
    for (const FilterInfo& info : filtersOn(layer)) {
      const FWPM_FILTER0& f = *info.record;
      bool all = f.action.type == FWP_ACTION_BLOCK;
      for (UINT32 i = 0; all && i < f.numFilterConditions; ++i) {
        const FWPM_FILTER_CONDITION0& c = f.filterCondition[i];
        const UINT16 value = c.fieldKey == FWPM_CONDITION_ICMP_TYPE ? type : code;
        if (c.matchType == FWP_MATCH_EQUAL) {
          all = c.conditionValue.uint16 == value;
        } else {
          all = c.conditionValue.rangeValue->valueLow.uint16 <= value &&
                value <= c.conditionValue.rangeValue->valueHigh.uint16;
        }
      }
      if (all) return true;
    }
    return false;
  }
};

TEST_F(Stealth, SixFiltersOfTheTable) {
  EXPECT_EQ(wfp::CreateStealthFilter(), 1);
  auto all = named(kStealth);
  ASSERT_EQ(all.size(), 6u);
  for (const FilterInfo& info : all) {
    const FWPM_FILTER0& f = *info.record;
    EXPECT_EQ(utf8(f.displayData.description), kStealth);
    EXPECT_EQ(*f.providerKey, wfp::VESTRIX_KPL_PROVIDER);
    EXPECT_EQ(f.subLayerKey, wfp::VESTRIX_KPL_SUBLAYER_ACL);
    EXPECT_EQ(f.flags, 0u);
    ASSERT_EQ(f.weight.type, FWP_UINT64);
    EXPECT_EQ(*f.weight.uint64, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(f.providerData.size, 0u);
  }
  struct Expected {
    const char* what;
    const GUID& layer;
    std::size_t filters;
  };
  const Expected perLayer[] = {{"ICMPv4", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 2},
                               {"ICMPv6", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, 2},
                               {"IPv4 discard", FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD, 1},
                               {"IPv6 discard", FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD, 1}};
  for (const Expected& e : perLayer) EXPECT_EQ(filtersOn(e.layer).size(), e.filters) << e.what;

  struct Discard {
    const GUID& layer;
    const GUID& callout;
  };
  for (const Discard& d : {Discard{FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD, wfp::KPL_STEALTH_CALLOUT_V4},
                           Discard{FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD, wfp::KPL_STEALTH_CALLOUT_V6}}) {
    const auto found = filtersOn(d.layer);
    ASSERT_EQ(found.size(), 1u);
    const FWPM_FILTER0& f = *found[0].record;
    EXPECT_EQ(f.action.type, FWP_ACTION_CALLOUT_TERMINATING);
    EXPECT_EQ(f.action.calloutKey, d.callout);
    ASSERT_EQ(f.numFilterConditions, 1u);
    EXPECT_EQ(f.filterCondition[0].fieldKey, FWPM_CONDITION_FLAGS);
    EXPECT_EQ(f.filterCondition[0].matchType, FWP_MATCH_FLAGS_NONE_SET);
    EXPECT_EQ(f.filterCondition[0].conditionValue.type, FWP_UINT32);
    EXPECT_EQ(f.filterCondition[0].conditionValue.uint32, FWP_CONDITION_FLAG_IS_LOOPBACK);
  }
  for (const GUID* layer : {&FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, &FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6}) {
    for (const FilterInfo& info : filtersOn(*layer)) {
      const FWPM_FILTER0& f = *info.record;
      ASSERT_GE(f.numFilterConditions, 1u);
      EXPECT_EQ(f.filterCondition[0].conditionValue.type, FWP_UINT16);
      if (f.numFilterConditions == 2) {
        EXPECT_EQ(f.filterCondition[1].fieldKey, FWPM_CONDITION_ICMP_CODE);
        EXPECT_EQ(f.filterCondition[1].matchType, FWP_MATCH_RANGE);
        ASSERT_EQ(f.filterCondition[1].conditionValue.type, FWP_RANGE_TYPE);
        EXPECT_EQ(f.filterCondition[1].conditionValue.rangeValue->valueLow.type, FWP_UINT16);
        EXPECT_EQ(f.filterCondition[1].conditionValue.rangeValue->valueHigh.type, FWP_UINT16);
      }
    }
  }
}

TEST_F(Stealth, WhichIcmpErrorsAreBlocked) {
  ASSERT_EQ(wfp::CreateStealthFilter(), 1);
  struct Case {
    const char* what;
    const GUID& layer;
    UINT16 type, code;
    bool blocked;
  };
  const Case cases[] = {
      {"port unreachable", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 3, 3, true},
      {"fragmentation needed passes", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 3, 4, false},
      {"administratively prohibited", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 3, 13, true},
      {"net unreachable", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 3, 0, true},
      {"code 255", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 3, 255, true},
      {"time exceeded", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, 11, 0, false},
      {"v6 parameter problem 2", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, 4, 2, true},
      {"v6 parameter problem 3", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, 4, 3, false},
      {"v6 destination unreachable, any code", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, 1, 200, true},
      {"v6 packet too big", FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, 2, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(blocked(c.layer, c.type, c.code), c.blocked) << c.what;
}

TEST_F(Stealth, WithoutTheDriversIpv4CalloutNoneRemain) {
  deleteCallout(wfp::KPL_STEALTH_CALLOUT_V4);
  const std::string before = snapshot();
  EXPECT_EQ(wfp::CreateStealthFilter(), 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(logged("qzwfpapi.dll - add port scan prevents filter(IPv4, TCP) failed, CreateStealthFilter() "
                     "return -2144206847 (0x80320001)"));
  EXPECT_EQ(countLogged("add port scan prevents filter"), 1u);
}

TEST_F(Stealth, TheSetIsAllOrNothing) {
  int result = -1;
  const std::size_t calls =
      sweepAllOrNothing([&] { result = wfp::CreateStealthFilter(); }, [&] { return stealthFilters(); }, 6,
                        [] { wfp::DeleteStealthFilter(); }, [&] { EXPECT_EQ(result, 1); });
  EXPECT_EQ(calls, 10u);  // open, begin, six additions, commit, close
}

TEST_F(Stealth, EachAdditionNamesItsFilterWhenItFails) {
  const char* texts[] = {"(ICMP type=3, UDP)", "(ICMP type=3, UDP)", "(ICMPv6 type=4, UDP)",
                         "(ICMPv6 type=1, UDP)", "(IPv4, TCP)", "(IPv6, TCP)"};
  for (unsigned n = 1; n <= 6; ++n) {
    clearLog();
    engine().failCall(Op::FilterAdd, n, FWP_E_INVALID_PARAMETER);
    EXPECT_EQ(wfp::CreateStealthFilter(), 0);
    EXPECT_TRUE(logged(std::string("qzwfpapi.dll - add port scan prevents filter") + texts[n - 1] +
                       " failed, CreateStealthFilter() return -2144206795 (0x80320035)"))
        << n;
  }
  // No engine: nothing added, yet 1.
  engine().failCall(Op::EngineOpen, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(wfp::CreateStealthFilter(), 1);
  EXPECT_EQ(stealthFilters(), 0u);
}

TEST_F(Stealth, TheRemovalTakesEveryFilterOfTheProviderOnTheFourLayers) {
  ASSERT_EQ(wfp::CreateStealthFilter(), 1);
  std::vector<UINT64> ours;
  for (const GUID* layer : kStealthLayers) ours.push_back(addOtherFilter(*layer, &wfp::VESTRIX_KPL_PROVIDER, nullptr));
  const UINT64 foreign = addOtherFilter(FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4, nullptr, nullptr);
  const UINT64 elsewhere = addOtherFilter(FWPM_LAYER_STREAM_V4, &wfp::VESTRIX_KPL_PROVIDER, nullptr);
  wfp::DeleteStealthFilter();
  EXPECT_EQ(stealthFilters(), 0u);
  for (UINT64 id : ours) EXPECT_FALSE(engine().filter(id).has_value());
  EXPECT_TRUE(engine().filter(foreign).has_value());
  EXPECT_TRUE(engine().filter(elsewhere).has_value());
  EXPECT_TRUE(logged("Successfully Committed Transaction"));
}

TEST_F(Stealth, AFailedSearchRestoresWhatTheRemovalHadDeleted) {
  ASSERT_EQ(wfp::CreateStealthFilter(), 1);
  const std::string before = snapshot();
  struct Case {
    Op op;
    const char* line;
  };
  const Case cases[] = {
      {Op::FilterCreateEnumHandle, "ERROR: DeleteStealthFilter() failed on FwpmFilterCreateEnumHandle0(), result=0x80320035"},
      {Op::FilterEnum, "ERROR: DeleteStealthFilter() failed on FwpmFilterEnum0(), result=0x80320035"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLog();
    engine().failCall(c.op, 4, FWP_E_INVALID_PARAMETER);  // the last layer
    wfp::DeleteStealthFilter();
    EXPECT_TRUE(logged(c.line));
    EXPECT_TRUE(logged("Successfully Aborted Transaction"));
    EXPECT_EQ(snapshot(), before);
  }
  clearLog();
  const UINT64 first = filtersOn(FWPM_LAYER_OUTBOUND_ICMP_ERROR_V4)[0].record->filterId;
  engine().failCall(Op::FilterDeleteById, 1, FWP_E_INVALID_PARAMETER);
  wfp::DeleteStealthFilter();
  EXPECT_TRUE(logged("DeleteStealthFilter() delete filter ID (" + std::to_string(first) + ") failed"));
  EXPECT_EQ(stealthFilters(), 1u);
}

}  // namespace
}  // namespace familytest
