// The filter engine's calls behave alike on every backend: records go in and come back with
// their fields, the engine's blocks are freed by FwpmFreeMemory0, enumeration pages through.
// Everything happens in a dynamic session inside a transaction that is aborted, so a real
// engine is left as it was.
#include <algorithm>
#include <string>

#include "backend.h"
#include "os/fwp.h"
#include "support/wine.h"

namespace {

using Engine = qzconf::Backend;
QZCONF_ON_EVERY_BACKEND(Engine);

using namespace os;

constexpr DWORD kRpcCannotSupport = 1764;  // RPC_S_CANNOT_SUPPORT
constexpr GUID kSublayer = {0x5f0c2a71, 0x3e94, 0x4b8d, {0x9a, 0x10, 0x6c, 0x2e, 0x47, 0x81, 0xd3, 0x5b}};

class Session {
 public:
  ~Session() {
    if (handle != nullptr) {
      engine().FwpmTransactionAbort0(handle);
      engine().FwpmEngineClose0(handle);
    }
  }
  HANDLE handle = nullptr;
};

TEST_P(Engine, RecordsRoundTripAndEnumerateInADynamicSession) {
  char16_t name[] = u"qzwfpapi conformance";
  FWPM_SESSION0 record{};
  record.displayData.name = name;
  record.flags = FWPM_SESSION_FLAG_DYNAMIC;
  Session session;
  DWORD status = engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &record, &session.handle);
  if (!emulated() && qztest::underWine()) {
    // Wine's engine refuses every session; the calls beyond it would abort the process there.
    EXPECT_EQ(status, kRpcCannotSupport);
    EXPECT_EQ(session.handle, nullptr);
    GTEST_SKIP() << "Wine " << qztest::wineVersion() << " has no base filtering engine";
  }
  ASSERT_EQ(status, 0u);
  ASSERT_NE(session.handle, nullptr);
  ASSERT_EQ(engine().FwpmTransactionBegin0(session.handle, 0), 0u);

  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kSublayer;
  sublayer.displayData.name = name;
  sublayer.weight = 0x1234;
  ASSERT_EQ(engine().FwpmSubLayerAdd0(session.handle, &sublayer, nullptr), 0u);
  FWPM_SUBLAYER0* stored = nullptr;
  ASSERT_EQ(engine().FwpmSubLayerGetByKey0(session.handle, &kSublayer, &stored), 0u);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->subLayerKey, kSublayer);
  EXPECT_EQ(std::u16string(stored->displayData.name), name);
  EXPECT_EQ(stored->flags, 0u);
  EXPECT_EQ(stored->weight, 0x1234);
  engine().FwpmFreeMemory0(reinterpret_cast<void**>(&stored));
  EXPECT_EQ(stored, nullptr);

  FWPM_FILTER_CONDITION0 condition{};
  condition.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
  condition.matchType = FWP_MATCH_EQUAL;
  condition.conditionValue.type = FWP_UINT16;
  condition.conditionValue.uint16 = 9;
  FWPM_FILTER0 filter{};
  filter.displayData.name = name;
  filter.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  filter.subLayerKey = kSublayer;
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = 3;
  filter.numFilterConditions = 1;
  filter.filterCondition = &condition;
  filter.action.type = FWP_ACTION_BLOCK;
  UINT64 id = 0;
  ASSERT_EQ(engine().FwpmFilterAdd0(session.handle, &filter, nullptr, &id), 0u);
  EXPECT_NE(id, 0u);

  FWPM_FILTER0* got = nullptr;
  ASSERT_EQ(engine().FwpmFilterGetById0(session.handle, id, &got), 0u);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->filterId, id);
  EXPECT_FALSE(IsZeroGuid(got->filterKey));  // the engine made one up
  EXPECT_EQ(got->layerKey, FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  EXPECT_EQ(got->subLayerKey, kSublayer);
  EXPECT_EQ(got->weight.type, FWP_UINT8);
  EXPECT_EQ(got->weight.uint8, 3);
  EXPECT_EQ(got->action.type, FWP_ACTION_BLOCK);
  ASSERT_EQ(got->numFilterConditions, 1u);
  EXPECT_EQ(got->filterCondition[0].fieldKey, FWPM_CONDITION_IP_REMOTE_PORT);
  EXPECT_EQ(got->filterCondition[0].matchType, FWP_MATCH_EQUAL);
  EXPECT_EQ(got->filterCondition[0].conditionValue.type, FWP_UINT16);
  EXPECT_EQ(got->filterCondition[0].conditionValue.uint16, 9);
  const GUID key = got->filterKey;
  engine().FwpmFreeMemory0(reinterpret_cast<void**>(&got));
  ASSERT_EQ(engine().FwpmFilterGetByKey0(session.handle, &key, &got), 0u);
  EXPECT_EQ(got->filterId, id);
  engine().FwpmFreeMemory0(reinterpret_cast<void**>(&got));

  FWPM_FILTER_ENUM_TEMPLATE0 pattern{};
  pattern.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
  pattern.enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
  pattern.actionMask = 0xFFFFFFFF;
  HANDLE enumeration = nullptr;
  ASSERT_EQ(engine().FwpmFilterCreateEnumHandle0(session.handle, &pattern, &enumeration), 0u);
  bool found = false;
  for (;;) {
    FWPM_FILTER0** page = nullptr;
    UINT32 returned = 0;
    ASSERT_EQ(engine().FwpmFilterEnum0(session.handle, enumeration, 2, &page, &returned), 0u);
    found = found || std::any_of(page, page + returned, [&](const FWPM_FILTER0* f) { return f->filterId == id; });
    if (page != nullptr) engine().FwpmFreeMemory0(reinterpret_cast<void**>(&page));
    if (returned < 2) break;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(engine().FwpmFilterDestroyEnumHandle0(session.handle, enumeration), 0u);

  EXPECT_EQ(engine().FwpmFilterDeleteById0(session.handle, id), 0u);
  EXPECT_EQ(engine().FwpmFilterGetById0(session.handle, id, &got), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(engine().FwpmFilterDeleteByKey0(session.handle, &key), FWP_E_FILTER_NOT_FOUND);
  EXPECT_EQ(engine().FwpmSubLayerDeleteByKey0(session.handle, &kSublayer), 0u);
  EXPECT_EQ(engine().FwpmSubLayerGetByKey0(session.handle, &kSublayer, &stored), FWP_E_SUBLAYER_NOT_FOUND);
}

}  // namespace
