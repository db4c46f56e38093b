// The kernel side (callout drivers hearing of filters at commit) and the service's restart.
#include "engine_fixture.h"

namespace bfetest {
namespace {

using emu::bfe::NotifyType;

const GUID& kV4 = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
const GUID kC1 = key(1), kC2 = key(2);

struct Heard {
  NotifyType type;
  UINT64 id;
  bool operator==(const Heard&) const = default;
};

class KernelTest : public EngineTest {
 protected:
  void SetUp() override {
    h = c.open();
    for (const GUID* k : {&kC1, &kC2}) {
      FWPM_CALLOUT0 co = callout(*k, kV4);
      ASSERT_EQ(engine.FwpmCalloutAdd0(h, &co, nullptr, nullptr), 0u);
    }
    ASSERT_EQ(engine.registerCalloutDriver(kC1, [this](NotifyType t, UINT64 id, const FWPM_FILTER0& f) {
      EXPECT_EQ(f.filterId, id);
      EXPECT_EQ(f.action.calloutKey, kC1);
      heard.push_back({t, id});
    }), 0u);
  }
  HANDLE h = nullptr;
  std::vector<Heard> heard;
};

TEST_F(KernelTest, AddsAndDeletesAreHeardAtCommit) {
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  UINT64 a = c.addFilter(h, calloutFilter(kV4, kC1));
  c.addFilter(h, calloutFilter(kV4, kC2));  // another callout's owner is not registered
  c.addFilter(h, filter(kV4));
  EXPECT_TRUE(heard.empty());
  ASSERT_EQ(engine.FwpmTransactionCommit0(h), 0u);
  EXPECT_EQ(heard, (std::vector<Heard>{{NotifyType::AddFilter, a}}));

  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(engine.FwpmFilterDeleteById0(h, a), 0u);
  EXPECT_EQ(heard.size(), 1u);
  ASSERT_EQ(engine.FwpmTransactionCommit0(h), 0u);
  EXPECT_EQ(heard.back(), (Heard{NotifyType::DeleteFilter, a}));

  UINT64 implicit = c.addFilter(h, calloutFilter(kV4, kC1));  // its own transaction commits at once
  EXPECT_EQ(heard.back(), (Heard{NotifyType::AddFilter, implicit}));
}

TEST_F(KernelTest, WhatNeverCommitsIsNeverHeard) {
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  c.addFilter(h, calloutFilter(kV4, kC1));
  ASSERT_EQ(engine.FwpmTransactionAbort0(h), 0u);
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  UINT64 shortLived = c.addFilter(h, calloutFilter(kV4, kC1));
  ASSERT_EQ(engine.FwpmFilterDeleteById0(h, shortLived), 0u);
  ASSERT_EQ(engine.FwpmTransactionCommit0(h), 0u);
  UINT64 kept = c.addFilter(h, calloutFilter(kV4, kC1));
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  ASSERT_EQ(engine.FwpmFilterDeleteById0(h, kept), 0u);
  ASSERT_EQ(engine.FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(heard, (std::vector<Heard>{{NotifyType::AddFilter, kept}}));
}

TEST_F(KernelTest, RegistrationHearsExistingFiltersAndShowsInTheCallout) {
  UINT64 a = c.addFilter(h, calloutFilter(kV4, kC2));
  std::vector<UINT64> told;
  ASSERT_EQ(engine.registerCalloutDriver(kC2, [&](NotifyType, UINT64 id, const FWPM_FILTER0&) { told.push_back(id); }),
            0u);
  EXPECT_EQ(told, std::vector<UINT64>{a});
  EXPECT_EQ(engine.registerCalloutDriver(kC2, nullptr), FWP_E_ALREADY_EXISTS);
  EXPECT_TRUE(engine.calloutRegistered(kC2));

  FWPM_CALLOUT0* co = nullptr;
  ASSERT_EQ(engine.FwpmCalloutGetByKey0(h, &kC2, &co), 0u);
  EXPECT_TRUE(co->flags & FWPM_CALLOUT_FLAG_REGISTERED);
  engine.FwpmFreeMemory0(reinterpret_cast<void**>(&co));
  for (auto& info : engine.callouts()) EXPECT_TRUE(info.registered);

  EXPECT_EQ(engine.unregisterCalloutDriver(kC2), 0u);
  EXPECT_EQ(engine.unregisterCalloutDriver(kC2), FWP_E_CALLOUT_NOT_FOUND);
  c.addFilter(h, calloutFilter(kV4, kC2));
  EXPECT_EQ(told.size(), 1u);
}

// A driver may call the engine from its notify function: the engine is unlocked by then, and what
// the driver's own calls make is heard after the notification it runs in, before the outer call
// returns.
TEST_F(KernelTest, ANotifyFunctionMayCallTheEngine) {
  HANDLE driverSession = c.open();
  std::vector<std::pair<Heard, bool>> seen;  // with whether the engine still had the filter
  ASSERT_EQ(engine.registerCalloutDriver(kC2, [&](NotifyType t, UINT64 id, const FWPM_FILTER0&) {
    seen.push_back({{t, id}, c.hasFilter(id)});
    if (t == NotifyType::AddFilter) {
      EXPECT_EQ(engine.FwpmFilterDeleteById0(driverSession, id), 0u);
    }
  }), 0u);
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  UINT64 a = c.addFilter(h, calloutFilter(kV4, kC2));
  ASSERT_EQ(engine.FwpmTransactionCommit0(h), 0u);
  EXPECT_EQ(seen, (std::vector<std::pair<Heard, bool>>{{{NotifyType::AddFilter, a}, true},
                                                        {{NotifyType::DeleteFilter, a}, false}}));
  EXPECT_EQ(engine.filterCount(), 0u);
  EXPECT_EQ(engine.counters().notifications, 2u);
}

TEST_F(KernelTest, RestartKeepsOnlyPersistentObjects) {
  const GUID pp = key(10), sp = key(11), pc = key(12), sub = key(13);
  FWPM_PROVIDER0 persistentProvider = provider(pp, FWPM_PROVIDER_FLAG_PERSISTENT), staticProvider = provider(sp);
  FWPM_CALLOUT0 persistentCallout = callout(pc, kV4, FWPM_CALLOUT_FLAG_PERSISTENT, &pp);
  FWPM_SUBLAYER0 staticSublayer = sublayer(sub, 3, &pp);
  ASSERT_EQ(engine.FwpmProviderAdd0(h, &persistentProvider, nullptr), 0u);
  ASSERT_EQ(engine.FwpmProviderAdd0(h, &staticProvider, nullptr), 0u);
  ASSERT_EQ(engine.FwpmCalloutAdd0(h, &persistentCallout, nullptr, nullptr), 0u);
  ASSERT_EQ(engine.FwpmSubLayerAdd0(h, &staticSublayer, nullptr), 0u);
  FWPM_FILTER0 pf = calloutFilter(kV4, pc);
  pf.flags = FWPM_FILTER_FLAG_PERSISTENT;
  UINT64 persistentFilter = c.addFilter(h, pf);
  UINT64 staticFilter = c.addFilter(h, calloutFilter(kV4, kC1));
  HANDLE dyn = c.open(FWPM_SESSION_FLAG_DYNAMIC);
  UINT64 dynamicFilter = c.addFilter(dyn, filter(kV4));
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  UINT64 uncommitted = c.addFilter(h, filter(kV4));
  heard.clear();

  engine.restart();

  EXPECT_TRUE(c.hasFilter(persistentFilter));
  EXPECT_FALSE(c.hasFilter(staticFilter) || c.hasFilter(dynamicFilter) || c.hasFilter(uncommitted));
  EXPECT_TRUE(c.hasProvider(pp) && c.hasCallout(pc));
  EXPECT_FALSE(c.hasProvider(sp) || c.hasSublayer(sub) || c.hasCallout(kC1));
  EXPECT_TRUE(c.hasSublayer(FWPM_SUBLAYER_UNIVERSAL));
  EXPECT_EQ(heard, (std::vector<Heard>{{NotifyType::DeleteFilter, staticFilter}}));
  EXPECT_TRUE(engine.calloutRegistered(kC1));  // the driver is still loaded
  // Every session ended; the lock is free for a new one.
  EXPECT_EQ(engine.FwpmTransactionCommit0(h), ERROR_INVALID_HANDLE);
  EXPECT_EQ(engine.counters().openSessions, 0u);
  HANDLE fresh = c.open(0, 50);
  EXPECT_EQ(engine.FwpmTransactionBegin0(fresh, 0), 0u);
  EXPECT_EQ(engine.FwpmTransactionCommit0(fresh), 0u);
}

}  // namespace
}  // namespace bfetest
