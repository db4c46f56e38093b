// Deleting a filter by its identifier, the test for GSS flow-established filters, and the four
// GSS interception filters.
#include "families_fixture.h"
#include "wfp/wfp.h"

namespace familytest {
namespace {

using emu::bfe::Op;

struct Interception {
  const char* name;
  const GUID& layer;
  const GUID& callout;
};
const Interception kInterception[] = {
    {"1-Vestrix KPL - FLOW, Stream V4", FWPM_LAYER_STREAM_V4, wfp::KPL_GSS_STREAM_CALLOUT_V4},
    {"1-Vestrix KPL - FLOW, Stream V6", FWPM_LAYER_STREAM_V6, wfp::KPL_GSS_STREAM_CALLOUT_V6},
    {"1-Vestrix KPL - FLOW, Datagram Data V4", FWPM_LAYER_DATAGRAM_DATA_V4, wfp::KPL_GSS_DATAGRAM_CALLOUT_V4},
    {"1-Vestrix KPL - FLOW, Datagram Data V6", FWPM_LAYER_DATAGRAM_DATA_V6, wfp::KPL_GSS_DATAGRAM_CALLOUT_V6},
};

class Removal : public FamilyTest {
 protected:
  std::size_t interceptionFilters() {
    std::size_t n = 0;
    for (const Interception& i : kInterception) n += named(i.name).size();
    return n;
  }
  UINT64 gssFlowFilter(const GUID& layer, const GUID& callout) {
    return addOtherFilter(layer, &wfp::VESTRIX_KPL_PROVIDER, &callout, u"a GSS rule's filter");
  }
};

TEST_F(Removal, DeleteByIdSaysWhetherTheEngineDeleted) {
  const UINT64 id = addOtherFilter(FWPM_LAYER_STREAM_V4, &wfp::VESTRIX_KPL_PROVIDER, nullptr);
  EXPECT_EQ(wfp::DeleteWfpFilterById(id), 1);
  EXPECT_FALSE(engine().filter(id).has_value());

  EXPECT_EQ(wfp::DeleteWfpFilterById(id), 0);
  EXPECT_TRUE(logged("qzwfpapi.dll - del filter (ID=" + std::to_string(id) +
                     ") failed, FwpmFilterDeleteById0() return -2144206845 (0x80320003)"));

  // Without an engine, or with a commit that fails, nothing is deleted, and the answer says so.
  for (Op op : {Op::EngineOpen, Op::TransactionBegin, Op::TransactionCommit}) {
    const UINT64 kept = addOtherFilter(FWPM_LAYER_STREAM_V4, &wfp::VESTRIX_KPL_PROVIDER, nullptr);
    engine().failCall(op, 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(wfp::DeleteFilterById(kept), wfp::FilterDeletion::Failed);
    EXPECT_TRUE(engine().filter(kept).has_value());
    EXPECT_EQ(wfp::DeleteWfpFilterById(kept), 1);
  }
  EXPECT_EQ(engine().counters().openSessions, 0u);
}

TEST_F(Removal, AGssFlowEstablishedFilterIsOneOfTheProviderCallingTheGssCallout) {
  struct Case {
    const char* what;
    const GUID& layer;
    const GUID* provider;
    const GUID* callout;
    int exists;
  };
  const Case cases[] = {
      {"IPv4", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &wfp::VESTRIX_KPL_PROVIDER,
       &wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4, 1},
      {"IPv6 only: both layers are searched", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, &wfp::VESTRIX_KPL_PROVIDER,
       &wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6, 1},
      {"no callout", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, &wfp::VESTRIX_KPL_PROVIDER, nullptr, 0},
      {"another provider", FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, nullptr, &wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4, 0},
  };
  EXPECT_EQ(wfp::isGSSFlowEstablishedFilterExist(), 0);
  EXPECT_TRUE(logged("[isGSSFlowEstablishedFilterExist] Successfully Committed Transaction"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const UINT64 id = addOtherFilter(c.layer, c.provider, c.callout);
    EXPECT_EQ(wfp::isGSSFlowEstablishedFilterExist(), c.exists);
    ASSERT_EQ(wfp::DeleteWfpFilterById(id), 1);
  }
  EXPECT_EQ(engine().counters().openEnumHandles, 0u);
  EXPECT_EQ(engine().counters().outstandingAllocations, 0u);
}

TEST_F(Removal, AFailedSearchAnswersNoAndAborts) {
  gssFlowFilter(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6);
  struct Case {
    Op op;
    const char* line;
  };
  const Case cases[] = {
      {Op::FilterCreateEnumHandle,
       "[isGSSFlowEstablishedFilterExist] failed on FwpmFilterCreateEnumHandle0(), result=0x80320035"},
      {Op::FilterEnum, "[isGSSFlowEstablishedFilterExist] failed on FwpmFilterEnum0(), result=0x80320035"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    clearLog();
    engine().failCall(c.op, 1, FWP_E_INVALID_PARAMETER);
    EXPECT_EQ(wfp::isGSSFlowEstablishedFilterExist(), 0);
    EXPECT_TRUE(logged(c.line));
    EXPECT_TRUE(logged("[isGSSFlowEstablishedFilterExist] Successfully Aborted Transaction"));
  }
  engine().failCall(Op::EngineOpen, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(wfp::isGSSFlowEstablishedFilterExist(), 0);
  EXPECT_EQ(wfp::isGSSFlowEstablishedFilterExist(), 1);
}

TEST_F(Removal, TheInterceptionFiltersAreAddedOnce) {
  EXPECT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  for (const Interception& i : kInterception) {
    SCOPED_TRACE(i.name);
    auto found = named(i.name);
    ASSERT_EQ(found.size(), 1u);
    const FWPM_FILTER0& f = *found[0].record;
    EXPECT_EQ(f.layerKey, i.layer);
    EXPECT_EQ(f.subLayerKey, wfp::VESTRIX_KPL_SUBLAYER_GSS);
    EXPECT_EQ(*f.providerKey, wfp::VESTRIX_KPL_PROVIDER);
    EXPECT_EQ(utf8(f.displayData.description), i.name);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_EQ(f.numFilterConditions, 0u);
    EXPECT_EQ(f.weight.type, FWP_EMPTY);
    EXPECT_EQ(f.providerData.size, 0u);
    EXPECT_EQ(f.action.type, FWP_ACTION_CALLOUT_UNKNOWN);
    EXPECT_EQ(f.action.calloutKey, i.callout);
  }
  EXPECT_TRUE(logged("[QzWfpGssAddStreamFilters] enter"));
  EXPECT_TRUE(logged("[QzWfpGssIsStreamFiltersInstalledEx] Enter"));
  EXPECT_TRUE(logged("[QzWfpGssIsStreamFiltersInstalledEx] Leave  ret:0"));
  EXPECT_TRUE(logged("[QzWfpGssAddStreamFilters] Successfully Committed Transaction"));

  clearLog();
  const std::string before = snapshot();
  EXPECT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(logged("[QzWfpGssIsStreamFiltersInstalledEx] Leave  ret:1"));
  EXPECT_TRUE(logged("[QzWfpGssAddStreamFilters] Flow Interception Filters are already exist (ex)"));
  EXPECT_TRUE(logged("[QzWfpGssAddStreamFilters] Successfully Aborted Transaction"));
}

TEST_F(Removal, ThreeOfFourPresentMeansAllFourAreAddedAgain) {
  ASSERT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  ASSERT_EQ(wfp::DeleteWfpFilterById(named(kInterception[2].name)[0].record->filterId), 1);
  EXPECT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  EXPECT_EQ(interceptionFilters(), 7u);
  EXPECT_EQ(named(kInterception[2].name).size(), 1u);
}

TEST_F(Removal, TheInterceptionFiltersAreAllOrNothing) {
  sweepAllOrNothing([] { wfp::QzWfpGssAddStreamFilters(); }, [&] { return interceptionFilters(); }, 4,
                    [] { wfp::DeleteGssStreamFilters(); });
}

TEST_F(Removal, AFailedAdditionIsReportedThoughItsAbortWentThrough) {
  engine().failCall(Op::FilterAdd, 3, FWP_E_INVALID_PARAMETER);
  EXPECT_EQ(wfp::QzWfpGssAddStreamFilters(), FWP_E_INVALID_PARAMETER);
  EXPECT_TRUE(logged("[QzWfpGssAddStreamFilters] Successfully Aborted Transaction"));
  EXPECT_EQ(interceptionFilters(), 0u);

  engine().failCall(Op::EngineOpen, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(wfp::QzWfpGssAddStreamFilters(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(Removal, TheInterceptionFiltersStayWhileAGssRuleRemains) {
  ASSERT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  const UINT64 v4 = gssFlowFilter(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4);
  const UINT64 v6 = gssFlowFilter(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6);
  // Someone else's filters on the same layers: of another provider, or calling another callout.
  const UINT64 foreign = addOtherFilter(FWPM_LAYER_STREAM_V4, nullptr, &wfp::KPL_GSS_STREAM_CALLOUT_V4);
  const UINT64 lock = addOtherFilter(FWPM_LAYER_STREAM_V6, &wfp::VESTRIX_KPL_PROVIDER,
                                     &wfp::KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V6);

  ASSERT_EQ(wfp::DeleteWfpFilterById(v4), 1);
  EXPECT_EQ(wfp::DeleteGssStreamFilters(), 0u);
  EXPECT_EQ(interceptionFilters(), 4u);

  ASSERT_EQ(wfp::DeleteWfpFilterById(v6), 1);
  EXPECT_EQ(wfp::DeleteGssStreamFilters(), 0u);
  EXPECT_EQ(interceptionFilters(), 0u);
  EXPECT_TRUE(engine().filter(foreign).has_value());
  EXPECT_TRUE(engine().filter(lock).has_value());
  EXPECT_EQ(engine().counters().openSessions, 0u);
}

TEST_F(Removal, AnotherPartysInterceptionLikeFilterOfTheProviderGoesToo) {
  const UINT64 extra = addOtherFilter(FWPM_LAYER_DATAGRAM_DATA_V6, &wfp::VESTRIX_KPL_PROVIDER,
                                      &wfp::KPL_GSS_DATAGRAM_CALLOUT_V6);
  EXPECT_EQ(wfp::DeleteGssStreamFilters(), 0u);
  EXPECT_FALSE(engine().filter(extra).has_value());
}

// Each deletion stands by itself: an enumeration failure keeps what was not reached, for the next attempt.
TEST_F(Removal, AFailedEnumerationLeavesTheRestForNextTime) {
  ASSERT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  engine().failCall(Op::FilterCreateEnumHandle, 3 + 2, FWP_E_INVALID_PARAMETER);  // after the two searches
  EXPECT_EQ(wfp::DeleteGssStreamFilters(), 0u);
  EXPECT_EQ(interceptionFilters(), 2u);
  EXPECT_EQ(named(kInterception[2].name).size(), 1u);
  EXPECT_EQ(wfp::DeleteGssStreamFilters(), 0u);
  EXPECT_EQ(interceptionFilters(), 0u);

  ASSERT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  engine().failCall(Op::EngineOpen, 2, ERROR_ACCESS_DENIED);  // the removal's own session
  EXPECT_EQ(wfp::DeleteGssStreamFilters(), 0u);
  EXPECT_EQ(interceptionFilters(), 4u);
}

}  // namespace
}  // namespace familytest
