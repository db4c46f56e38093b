// The engine image that all-or-nothing tests compare.
#include "emu/bfe/snapshot.h"

#include "engine_fixture.h"

namespace bfetest {
namespace {

class SnapshotTest : public EngineTest {};

TEST_F(SnapshotTest, AnAbortedTransactionLeavesTheImageAsItWas) {
  HANDLE h = c.open();
  const FWPM_PROVIDER0 p = provider(key(1));
  ASSERT_EQ(engine.FwpmProviderAdd0(h, &p, nullptr), 0u);
  const std::string before = emu::bfe::snapshot(engine);
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  c.addFilter(h, filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4));
  EXPECT_NE(emu::bfe::snapshot(engine), before);
  ASSERT_EQ(engine.FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(emu::bfe::snapshot(engine), before);
}

// Each field that tells two filters apart changes the image.
TEST_F(SnapshotTest, EveryFilterFieldCounts) {
  UINT8 context[3] = {1, 2, 3};
  FWP_RANGE0 range{};
  range.valueLow.type = FWP_UINT16;
  range.valueLow.uint16 = 5;
  range.valueHigh.type = FWP_UINT16;
  range.valueHigh.uint16 = 9;
  FWPM_FILTER_CONDITION0 condition{};
  condition.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
  condition.matchType = FWP_MATCH_RANGE;
  condition.conditionValue.type = FWP_RANGE_TYPE;
  condition.conditionValue.rangeValue = &range;
  FWPM_FILTER0 base = filter(FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  base.providerData = {sizeof context, context};
  base.numFilterConditions = 1;
  base.filterCondition = &condition;

  auto imageOf = [&](const FWPM_FILTER0& f) {
    Engine e;
    Client client(e);
    HANDLE s = client.open();
    client.addFilter(s, f);
    return emu::bfe::snapshot(e);
  };
  const std::string reference = imageOf(base);
  EXPECT_EQ(imageOf(base), reference);
  context[1] = 7;
  EXPECT_NE(imageOf(base), reference);
  context[1] = 2;
  range.valueHigh.uint16 = 10;
  EXPECT_NE(imageOf(base), reference);
  range.valueHigh.uint16 = 9;
  FWPM_FILTER0 renamed = base;
  renamed.displayData.name = name(u"other");
  EXPECT_NE(imageOf(renamed), reference);
}

}  // namespace
}  // namespace bfetest
