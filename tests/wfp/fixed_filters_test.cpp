// The emergency lock filters and the resource-assignment monitor filters.
#include "families_fixture.h"
#include "wfp/wfp.h"

namespace familytest {
namespace {

using emu::bfe::Op;

constexpr const char* kLockV4 = "!Vestrix KPL - Emergency lock, Stream V4";
constexpr const char* kLockV6 = "!Vestrix KPL - Emergency lock, Stream V6";
constexpr const char* kMonitorV4 = "##Vestrix KPL - monitor, resource assignment V4";
constexpr const char* kMonitorV6 = "##Vestrix KPL - monitor, resource assignment V6";

class FixedFilters : public FamilyTest {
 protected:
  std::size_t monitorFilters() { return named(kMonitorV4).size() + named(kMonitorV6).size(); }
};

TEST_F(FixedFilters, TheEmergencyLockIsReplacedEachTime) {
  EXPECT_TRUE(wfp::_clearSession());
  const UINT64 firstV4 = wfp::g_EmergencyLockFilterIdV4, firstV6 = wfp::g_EmergencyLockFilterIdV6;
  ASSERT_NE(firstV4, 0u);
  ASSERT_NE(firstV6, 0u);
  EXPECT_TRUE(logged("_clearSession()- FwpmFilterAdd0() for emergency lock success, filter ID:" +
                     std::to_string(firstV4)));

  EXPECT_TRUE(wfp::_clearSession());
  EXPECT_FALSE(engine().filter(firstV4).has_value());
  EXPECT_FALSE(engine().filter(firstV6).has_value());
  struct Expected {
    const char* name;
    const GUID& layer;
    const GUID& callout;
    UINT64 id;
  };
  const Expected expected[] = {
      {kLockV4, FWPM_LAYER_STREAM_V4, wfp::KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V4, wfp::g_EmergencyLockFilterIdV4},
      {kLockV6, FWPM_LAYER_STREAM_V6, wfp::KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V6, wfp::g_EmergencyLockFilterIdV6},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    auto found = named(e.name);
    ASSERT_EQ(found.size(), 1u);
    const FWPM_FILTER0& f = *found[0].record;
    EXPECT_EQ(f.filterId, e.id);
    EXPECT_EQ(f.layerKey, e.layer);
    EXPECT_EQ(f.subLayerKey, wfp::VESTRIX_KPL_SUBLAYER_GSS);
    EXPECT_EQ(*f.providerKey, wfp::VESTRIX_KPL_PROVIDER);
    EXPECT_EQ(utf8(f.displayData.description), e.name);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.numFilterConditions, 0u);
    EXPECT_EQ(f.weight.type, FWP_EMPTY);
    EXPECT_EQ(f.action.type, FWP_ACTION_CALLOUT_UNKNOWN);
    EXPECT_EQ(f.action.calloutKey, e.callout);
  }
}

// Whatever could be added stays; a filter that failed keeps the identifier 0.
TEST_F(FixedFilters, TheEmergencyLockCommitsWhatItCouldAdd) {
  struct Case {
    const char* what;
    Op op;
    unsigned nth;
    bool v4, v6;
  };
  const Case cases[] = {
      {"IPv4 refused", Op::FilterAdd, 1, false, true},
      {"IPv6 refused", Op::FilterAdd, 2, true, false},
      {"no engine", Op::EngineOpen, 3, false, false},  // after the two deletions of the old filters
      {"no transaction", Op::TransactionBegin, 3, false, false},
      // The old filter stays in force under its identifier, and no second one joins it.
      {"the old IPv4 filter cannot be deleted", Op::FilterDeleteById, 1, true, true},
      {"the commit fails", Op::TransactionCommit, 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wfp::_clearSession());
    const UINT64 oldV4 = wfp::g_EmergencyLockFilterIdV4;
    clearLog();
    engine().failCall(c.op, c.nth, FWP_E_INVALID_PARAMETER);
    EXPECT_TRUE(wfp::_clearSession());
    engine().clearFailures();
    EXPECT_EQ(wfp::g_EmergencyLockFilterIdV4 != 0, c.v4);
    EXPECT_EQ(wfp::g_EmergencyLockFilterIdV6 != 0, c.v6);
    const bool oldKept = c.op == Op::FilterDeleteById;
    EXPECT_EQ(named(kLockV4).size(), c.v4 ? 1u : 0u);
    if (oldKept) {
      EXPECT_EQ(wfp::g_EmergencyLockFilterIdV4, oldV4);
    }
    EXPECT_EQ(named(kLockV6).size(), c.v6 ? 1u : 0u);
    for (UINT64 id : {wfp::g_EmergencyLockFilterIdV4, wfp::g_EmergencyLockFilterIdV6}) {
      if (id != 0) {
        EXPECT_TRUE(engine().filter(id).has_value());
      }
    }
    EXPECT_EQ(logged("_clearSession()- FwpmFilterAdd0() failed - error = -2144206795 (0x80320035)"),
              c.op == Op::FilterAdd);
    EXPECT_EQ(engine().counters().openSessions, 0u);
  }
}

TEST_F(FixedFilters, EnablingTheMonitorTwiceLeavesTwoFilters) {
  wfp::CreateResourceAssignmentFilter();
  wfp::CreateResourceAssignmentFilter();
  struct Expected {
    const char* name;
    const GUID& layer;
    const GUID& callout;
    const char* line;
  };
  const Expected expected[] = {
      {kMonitorV4, FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V4,
       "CreateResourceAssignmentFilter() create filter success (IPv4), (id:"},
      {kMonitorV6, FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6, wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V6,
       "CreateResourceAssignmentFilter() create filter success (IPv6), (id:"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    auto found = named(e.name);
    ASSERT_EQ(found.size(), 1u);
    const FWPM_FILTER0& f = *found[0].record;
    EXPECT_EQ(f.layerKey, e.layer);
    EXPECT_EQ(f.subLayerKey, wfp::VESTRIX_KPL_SUBLAYER_ACL);
    EXPECT_EQ(*f.providerKey, wfp::VESTRIX_KPL_PROVIDER);
    EXPECT_EQ(f.displayData.description, nullptr);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.numFilterConditions, 0u);
    EXPECT_EQ(f.weight.type, FWP_EMPTY);
    EXPECT_EQ(f.action.type, FWP_ACTION_CALLOUT_UNKNOWN);
    EXPECT_EQ(f.action.calloutKey, e.callout);
    EXPECT_TRUE(logged(e.line + std::to_string(f.filterId) + ")"));
    EXPECT_TRUE(logged("Add filter(" + std::to_string(f.filterId) + ") success"));
  }
  EXPECT_EQ(countLogged("Successfully Committed Transaction"), 2u);  // the removals' only
}

TEST_F(FixedFilters, TheMonitorFiltersAreAllOrNothing) {
  sweepAllOrNothing([] { wfp::CreateResourceAssignmentFilter(); }, [&] { return monitorFilters(); }, 2,
                    [] { wfp::RemoveResourceAssignmentFilter(); });
}

TEST_F(FixedFilters, TheMonitorRemovalMatchesProviderLayerAndCallout) {
  wfp::CreateResourceAssignmentFilter();
  const UINT64 alike = addOtherFilter(FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6, &wfp::VESTRIX_KPL_PROVIDER,
                                      &wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V6);
  const UINT64 apf = addOtherFilter(FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, &wfp::VESTRIX_KPL_PROVIDER,
                                    &wfp::KPL_CALLOUT_ALE_APF_RESASSIGN_V4);
  const UINT64 foreign =
      addOtherFilter(FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4, nullptr, &wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V4);
  wfp::RemoveResourceAssignmentFilter();
  EXPECT_EQ(monitorFilters(), 0u);
  EXPECT_FALSE(engine().filter(alike).has_value());
  EXPECT_TRUE(engine().filter(apf).has_value());
  EXPECT_TRUE(engine().filter(foreign).has_value());
}

TEST_F(FixedFilters, AFailedMonitorSearchRestoresBothLayers) {
  wfp::CreateResourceAssignmentFilter();
  const std::string before = snapshot();
  struct Case {
    Op op;
    const char* line;
  };
  const Case cases[] = {
      {Op::FilterCreateEnumHandle,
       "ERROR: RemoveResourceAssignmentFilter() failed on FwpmFilterCreateEnumHandle0(), result=0x80320035"},
      {Op::FilterEnum, "ERROR: RemoveResourceAssignmentFilter() failed on FwpmFilterEnum0(), result=0x80320035"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLog();
    engine().failCall(c.op, 2, FWP_E_INVALID_PARAMETER);  // the IPv6 layer, after IPv4 was deleted
    wfp::RemoveResourceAssignmentFilter();
    EXPECT_TRUE(logged(c.line));
    EXPECT_TRUE(logged("Successfully Aborted Transaction"));
    EXPECT_EQ(snapshot(), before);
  }
  // A single refused deletion only skips that filter.
  clearLog();
  engine().failCall(Op::FilterDeleteById, 1, FWP_E_INVALID_PARAMETER);
  const UINT64 v4 = named(kMonitorV4)[0].record->filterId;
  wfp::RemoveResourceAssignmentFilter();
  EXPECT_TRUE(logged("RemoveResourceAssignmentFilter() delete filter ID (" + std::to_string(v4) + ") failed"));
  EXPECT_EQ(named(kMonitorV4).size(), 1u);
  EXPECT_EQ(named(kMonitorV6).size(), 0u);
}

}  // namespace
}  // namespace familytest
