// Sessions and transactions: codes, implicit transactions, abort undoing every kind of change,
// session end, read-only transactions, dynamic sessions.
#include <functional>

#include "engine_fixture.h"

namespace bfetest {
namespace {

using TransactionTest = EngineTest;

const GUID kProv = key(1), kSub = key(2), kCall = key(3), kFilt = key(4);
const GUID& kLayer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;

TEST_F(TransactionTest, BeginCommitAbortCodes) {
  HANDLE h = c.open();
  EXPECT_EQ(engine.FwpmTransactionCommit0(h), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_EQ(engine.FwpmTransactionAbort0(h), FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  EXPECT_EQ(engine.FwpmTransactionBegin0(h, 0), FWP_E_TXN_IN_PROGRESS);
  EXPECT_EQ(engine.FwpmTransactionBegin0(h, FWPM_TXN_READ_ONLY), FWP_E_TXN_IN_PROGRESS);
  EXPECT_EQ(engine.writeLockOwner(), h);
  EXPECT_EQ(engine.FwpmTransactionCommit0(h), 0u);
  EXPECT_EQ(engine.writeLockOwner(), nullptr);
  EXPECT_EQ(engine.FwpmTransactionCommit0(h), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_EQ(engine.FwpmTransactionBegin0(h, 0x80), FWP_E_INVALID_FLAGS);
}

TEST_F(TransactionTest, BadHandlesAndOpenArguments) {
  HANDLE bogus = reinterpret_cast<HANDLE>(std::uintptr_t{0x42});
  FWPM_FILTER0 f = filter(kLayer);
  EXPECT_EQ(engine.FwpmTransactionBegin0(bogus, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(engine.FwpmFilterAdd0(bogus, &f, nullptr, nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(engine.FwpmEngineClose0(bogus), ERROR_INVALID_HANDLE);
  HANDLE h = c.open();
  EXPECT_EQ(engine.FwpmEngineClose0(h), 0u);
  EXPECT_EQ(engine.FwpmEngineClose0(h), ERROR_INVALID_HANDLE);  // a closed handle stays dead
  EXPECT_EQ(engine.FwpmFilterAdd0(h, &f, nullptr, nullptr), ERROR_INVALID_HANDLE);

  HANDLE other = nullptr;
  EXPECT_EQ(engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, nullptr), FWP_E_NULL_POINTER);
  EXPECT_NE(engine.FwpmEngineOpen0(nullptr, 9, nullptr, nullptr, &other), 0u);
  EXPECT_NE(engine.FwpmEngineOpen0(u"remote", RPC_C_AUTHN_WINNT, nullptr, nullptr, &other), 0u);
  EXPECT_EQ(engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_DEFAULT, nullptr, nullptr, &other), 0u);
  EXPECT_EQ(engine.FwpmEngineClose0(other), 0u);
  EXPECT_EQ(engine.counters().openSessions, 0u);
}

TEST_F(TransactionTest, CallsOutsideATransactionCommitByThemselves) {
  HANDLE h = c.open();
  UINT64 id = c.addFilter(h, filter(kLayer));
  EXPECT_EQ(engine.FwpmTransactionAbort0(h), FWP_E_NO_TXN_IN_PROGRESS);
  ASSERT_TRUE(c.hasFilter(id));
  EXPECT_TRUE(engine.filter(id)->committed);
  EXPECT_EQ(engine.writeLockOwner(), nullptr);  // the implicit transaction let go of the lock
  EXPECT_EQ(engine.counters().commits, 1u);
}

UINT64 idOf(Client& c, const GUID& filterKey) {
  for (auto& f : c.engine.filters())
    if (f.record->filterKey == filterKey) return f.record->filterId;
  return 0;
}

// Every kind of change, made inside a transaction: visible at once, gone after an abort, kept
// after a commit.
struct Change {
  const char* name;
  void (*setup)(Client&, HANDLE);  // committed before the transaction
  void (*change)(Client&, HANDLE);
  bool (*changed)(Client&);
};

void addProvider(Client& c, HANDLE h) {
  FWPM_PROVIDER0 p = provider(kProv);
  ASSERT_EQ(c.engine.FwpmProviderAdd0(h, &p, nullptr), 0u);
}
void addSublayer(Client& c, HANDLE h) {
  FWPM_SUBLAYER0 s = sublayer(kSub, 5, &kProv);
  ASSERT_EQ(c.engine.FwpmSubLayerAdd0(h, &s, nullptr), 0u);
}
void addCallout(Client& c, HANDLE h) {
  FWPM_CALLOUT0 co = callout(kCall, kLayer, 0, &kProv);
  ASSERT_EQ(c.engine.FwpmCalloutAdd0(h, &co, nullptr, nullptr), 0u);
}
void addFilter(Client& c, HANDLE h) {
  FWPM_FILTER0 f = calloutFilter(kLayer, kCall);
  f.filterKey = kFilt;
  f.subLayerKey = kSub;
  f.providerKey = const_cast<GUID*>(&kProv);
  c.addFilter(h, f);
}
void addAll(Client& c, HANDLE h) {
  addProvider(c, h);
  addSublayer(c, h);
  addCallout(c, h);
  addFilter(c, h);
}
void addAllButFilter(Client& c, HANDLE h) {
  addProvider(c, h);
  addSublayer(c, h);
  addCallout(c, h);
}

const Change kChanges[] = {
    {"provider add", nullptr, addProvider, [](Client& c) { return c.hasProvider(kProv); }},
    {"provider delete", addProvider,
     [](Client& c, HANDLE h) { ASSERT_EQ(c.engine.FwpmProviderDeleteByKey0(h, &kProv), 0u); },
     [](Client& c) { return !c.hasProvider(kProv); }},
    {"sublayer add", addProvider, addSublayer, [](Client& c) { return c.hasSublayer(kSub); }},
    {"sublayer delete", [](Client& c, HANDLE h) { addProvider(c, h), addSublayer(c, h); },
     [](Client& c, HANDLE h) { ASSERT_EQ(c.engine.FwpmSubLayerDeleteByKey0(h, &kSub), 0u); },
     [](Client& c) { return !c.hasSublayer(kSub); }},
    {"callout add", addProvider, addCallout, [](Client& c) { return c.hasCallout(kCall); }},
    {"callout delete", [](Client& c, HANDLE h) { addProvider(c, h), addCallout(c, h); },
     [](Client& c, HANDLE h) { ASSERT_EQ(c.engine.FwpmCalloutDeleteByKey0(h, &kCall), 0u); },
     [](Client& c) { return !c.hasCallout(kCall); }},
    {"filter add", addAllButFilter, addFilter, [](Client& c) { return idOf(c, kFilt) != 0; }},
    {"filter delete by id", addAll,
     [](Client& c, HANDLE h) { ASSERT_EQ(c.engine.FwpmFilterDeleteById0(h, idOf(c, kFilt)), 0u); },
     [](Client& c) { return idOf(c, kFilt) == 0; }},
    {"filter delete by key", addAll,
     [](Client& c, HANDLE h) { ASSERT_EQ(c.engine.FwpmFilterDeleteByKey0(h, &kFilt), 0u); },
     [](Client& c) { return idOf(c, kFilt) == 0; }},
    {"everything added", nullptr, addAll, [](Client& c) { return c.hasProvider(kProv) && idOf(c, kFilt) != 0; }},
    {"everything deleted", addAll,
     [](Client& c, HANDLE h) {
       ASSERT_EQ(c.engine.FwpmFilterDeleteByKey0(h, &kFilt), 0u);
       ASSERT_EQ(c.engine.FwpmCalloutDeleteByKey0(h, &kCall), 0u);
       ASSERT_EQ(c.engine.FwpmSubLayerDeleteByKey0(h, &kSub), 0u);
       ASSERT_EQ(c.engine.FwpmProviderDeleteByKey0(h, &kProv), 0u);
     },
     [](Client& c) { return !c.hasProvider(kProv) && !c.hasSublayer(kSub) && !c.hasCallout(kCall); }},
};

TEST(TransactionUndo, AbortUndoesAndCommitKeepsEveryChange) {
  for (const Change& ch : kChanges) {
    SCOPED_TRACE(ch.name);
    for (bool commit : {false, true}) {
      Engine engine;
      Client c(engine);
      HANDLE h = c.open();
      if (ch.setup != nullptr) ch.setup(c, h);
      ASSERT_FALSE(ch.changed(c));
      ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
      ch.change(c, h);
      EXPECT_TRUE(ch.changed(c));
      ASSERT_EQ(commit ? engine.FwpmTransactionCommit0(h) : engine.FwpmTransactionAbort0(h), 0u);
      EXPECT_EQ(ch.changed(c), commit);
      // Reference counts came back too: what the setup built can be torn down in order.
      ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
      engine.FwpmFilterDeleteByKey0(h, &kFilt);
      engine.FwpmCalloutDeleteByKey0(h, &kCall);
      engine.FwpmSubLayerDeleteByKey0(h, &kSub);
      engine.FwpmProviderDeleteByKey0(h, &kProv);
      ASSERT_EQ(engine.FwpmTransactionCommit0(h), 0u);
      EXPECT_FALSE(c.hasProvider(kProv) || c.hasSublayer(kSub) || c.hasCallout(kCall) || idOf(c, kFilt) != 0);
    }
  }
}

TEST_F(TransactionTest, AbortRestoresDeletedFiltersInTheirPlaces) {
  HANDLE h = c.open();
  std::vector<UINT64> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(c.addFilter(h, filter(kLayer)));
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  for (int i : {1, 0, 3, 4, 2}) ASSERT_EQ(engine.FwpmFilterDeleteById0(h, ids[i]), 0u);
  UINT64 added = c.addFilter(h, filter(kLayer));
  EXPECT_EQ(c.enumerate(h, nullptr), std::vector<UINT64>{added});
  ASSERT_EQ(engine.FwpmTransactionAbort0(h), 0u);
  EXPECT_EQ(c.enumerate(h, nullptr), ids);
}

// A deleted filter's key is free at once inside the transaction, and the end of the transaction
// leaves exactly one filter under it: the new one on commit, the old one on abort.
TEST(TransactionKeys, ADeletedKeyIsFreeAtOnceAndTheEndKeepsOneOwner) {
  const GUID kKey = key(42, 0x6b65);
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    Engine engine;
    Client c(engine);
    HANDLE h = c.open();
    FWPM_FILTER0 f = filter(kLayer);
    f.filterKey = kKey;
    const UINT64 old = c.addFilter(h, f);
    const UINT64 other = c.addFilter(h, filter(kLayer));
    ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
    ASSERT_EQ(engine.FwpmFilterDeleteById0(h, old), 0u);
    FWPM_FILTER0* got = nullptr;
    EXPECT_EQ(engine.FwpmFilterGetByKey0(h, &kKey, &got), FWP_E_FILTER_NOT_FOUND);
    EXPECT_EQ(engine.FwpmFilterDeleteByKey0(h, &kKey), FWP_E_FILTER_NOT_FOUND);
    EXPECT_EQ(engine.filterCount(), 1u);
    const UINT64 renewed = c.addFilter(h, f);
    ASSERT_EQ(engine.FwpmFilterDeleteByKey0(h, &kKey), 0u);  // the new one: deleted, then added again
    EXPECT_EQ(engine.FwpmFilterGetByKey0(h, &kKey, &got), FWP_E_FILTER_NOT_FOUND);
    const UINT64 last = c.addFilter(h, f);
    ASSERT_NE(last, 0u);
    EXPECT_EQ(engine.filterCount(), 2u);
    EXPECT_EQ(engine.FwpmFilterAdd0(h, &f, nullptr, nullptr), FWP_E_ALREADY_EXISTS);
    ASSERT_EQ(commit ? engine.FwpmTransactionCommit0(h) : engine.FwpmTransactionAbort0(h), 0u);
    ASSERT_EQ(engine.FwpmFilterGetByKey0(h, &kKey, &got), 0u);
    EXPECT_EQ(got->filterId, commit ? last : old);
    engine.FwpmFreeMemory0(reinterpret_cast<void**>(&got));
    EXPECT_EQ(engine.filterCount(), 2u);
    EXPECT_FALSE(c.hasFilter(renewed));
    EXPECT_TRUE(c.hasFilter(other));
    ASSERT_EQ(engine.FwpmFilterDeleteByKey0(h, &kKey), 0u);  // outside a transaction: gone for good
    EXPECT_EQ(engine.FwpmFilterGetByKey0(h, &kKey, &got), FWP_E_FILTER_NOT_FOUND);
    EXPECT_EQ(engine.filterCount(), 1u);
  }
}

// A delete inside a transaction shows at once in everything the engine reports and checks:
// the references and bytes it held, a second delete, and deleting what the filters named.
TEST(TransactionDeletes, ShowAtOnceAndEndWithTheTransaction) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    Engine engine;
    Client c(engine);
    HANDLE h = c.open();
    FWPM_PROVIDER0 p = provider(kProv);
    ASSERT_EQ(engine.FwpmProviderAdd0(h, &p, nullptr), 0u);
    FWPM_SUBLAYER0 sl = sublayer(kSub, 1, &kProv);
    ASSERT_EQ(engine.FwpmSubLayerAdd0(h, &sl, nullptr), 0u);
    FWPM_CALLOUT0 co = callout(kCall, kLayer);
    ASSERT_EQ(engine.FwpmCalloutAdd0(h, &co, nullptr, nullptr), 0u);
    const std::size_t bytesBefore = engine.counters().filterBytes;
    FWPM_FILTER0 f = calloutFilter(kLayer, kCall);
    f.subLayerKey = kSub;
    f.providerKey = const_cast<GUID*>(&kProv);
    const std::vector<UINT64> ids = {c.addFilter(h, f), c.addFilter(h, f)};
    auto references = [&] {  // of the provider, the sublayer and the callout
      std::vector<std::size_t> out;
      for (auto& x : engine.providers())
        if (x.record->providerKey == kProv) out.push_back(x.references);
      for (auto& x : engine.sublayers())
        if (x.record->subLayerKey == kSub) out.push_back(x.references);
      for (auto& x : engine.callouts())
        if (x.record->calloutKey == kCall) out.push_back(x.references);
      return out;
    };
    const std::vector<std::size_t> held = references();
    ASSERT_EQ(held, (std::vector<std::size_t>{3, 2, 2}));

    ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
    for (UINT64 id : ids) ASSERT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
    EXPECT_EQ(references(), (std::vector<std::size_t>{1, 0, 0}));
    EXPECT_EQ(engine.counters().filterBytes, bytesBefore);
    EXPECT_EQ(engine.counters().filterCount, 0u);
    EXPECT_FALSE(c.hasFilter(ids[0]));
    EXPECT_EQ(engine.FwpmFilterDeleteById0(h, ids[1]), FWP_E_FILTER_NOT_FOUND);
    EXPECT_EQ(engine.FwpmCalloutDeleteByKey0(h, &kCall), 0u);
    EXPECT_EQ(engine.FwpmSubLayerDeleteByKey0(h, &kSub), 0u);
    ASSERT_EQ(commit ? engine.FwpmTransactionCommit0(h) : engine.FwpmTransactionAbort0(h), 0u);

    EXPECT_EQ(c.hasFilter(ids[0]) && c.hasFilter(ids[1]), !commit);
    EXPECT_EQ(c.hasSublayer(kSub), !commit);
    EXPECT_EQ(references(), commit ? std::vector<std::size_t>{0} : held);
    EXPECT_EQ(engine.counters().filterBytes > bytesBefore, !commit);
  }
}

TEST_F(TransactionTest, AFailedCallDoesNotSpoilTheTransaction) {
  HANDLE h = c.open();
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  UINT64 first = c.addFilter(h, filter(kLayer));
  FWPM_FILTER0 bad = filter(key(99));
  EXPECT_EQ(engine.FwpmFilterAdd0(h, &bad, nullptr, nullptr), FWP_E_LAYER_NOT_FOUND);
  EXPECT_EQ(engine.FwpmFilterDeleteById0(h, 12345), FWP_E_FILTER_NOT_FOUND);
  UINT64 second = c.addFilter(h, filter(kLayer));
  ASSERT_EQ(engine.FwpmTransactionCommit0(h), 0u);
  EXPECT_TRUE(c.hasFilter(first));
  EXPECT_TRUE(c.hasFilter(second));
}

TEST_F(TransactionTest, ClosingASessionAbortsItsTransactionAndFreesTheLock) {
  HANDLE h = c.open();
  ASSERT_EQ(engine.FwpmTransactionBegin0(h, 0), 0u);
  UINT64 id = c.addFilter(h, filter(kLayer));
  ASSERT_EQ(engine.FwpmEngineClose0(h), 0u);
  EXPECT_FALSE(c.hasFilter(id));
  HANDLE other = c.open(0, 50);
  EXPECT_EQ(engine.FwpmTransactionBegin0(other, 0), 0u);
  EXPECT_EQ(engine.counters().lockWaits, 0u);
}

TEST_F(TransactionTest, ReadOnlyTransactionsRefuseWritesAndTakeNoLock) {
  HANDLE reader = c.open();
  ASSERT_EQ(engine.FwpmTransactionBegin0(reader, FWPM_TXN_READ_ONLY), 0u);
  FWPM_FILTER0 f = filter(kLayer);
  EXPECT_EQ(engine.FwpmFilterAdd0(reader, &f, nullptr, nullptr), FWP_E_INCOMPATIBLE_TXN);
  EXPECT_EQ(engine.FwpmProviderDeleteByKey0(reader, &kProv), FWP_E_INCOMPATIBLE_TXN);
  HANDLE writer = c.open(0, 50);
  EXPECT_EQ(engine.FwpmTransactionBegin0(writer, 0), 0u);
  EXPECT_EQ(engine.FwpmTransactionCommit0(writer), 0u);
  EXPECT_EQ(engine.FwpmTransactionCommit0(reader), 0u);
  EXPECT_EQ(engine.FwpmFilterAdd0(reader, &f, nullptr, nullptr), 0u);
}

TEST_F(TransactionTest, DynamicSessionObjectsEndWithTheSession) {
  HANDLE stat = c.open();
  UINT64 kept = c.addFilter(stat, filter(kLayer));
  HANDLE dyn = c.open(FWPM_SESSION_FLAG_DYNAMIC);
  addAll(c, dyn);
  UINT64 plain = c.addFilter(dyn, filter(kLayer));
  for (auto& f : engine.filters()) {
    EXPECT_EQ(f.lifetime, f.record->filterId == kept ? emu::bfe::Lifetime::Static : emu::bfe::Lifetime::Dynamic);
  }
  // A static object may not name a dynamic one; a dynamic session adds nothing persistent.
  FWPM_FILTER0 f = filter(kLayer);
  f.subLayerKey = kSub;
  EXPECT_EQ(engine.FwpmFilterAdd0(stat, &f, nullptr, nullptr), FWP_E_LIFETIME_MISMATCH);
  FWPM_PROVIDER0 p = provider(key(50), FWPM_PROVIDER_FLAG_PERSISTENT);
  EXPECT_EQ(engine.FwpmProviderAdd0(dyn, &p, nullptr), FWP_E_DYNAMIC_SESSION_IN_PROGRESS);

  ASSERT_EQ(engine.FwpmEngineClose0(dyn), 0u);
  EXPECT_FALSE(c.hasFilter(plain));
  EXPECT_EQ(idOf(c, kFilt), 0u);
  EXPECT_FALSE(c.hasCallout(kCall) || c.hasSublayer(kSub) || c.hasProvider(kProv));
  EXPECT_TRUE(c.hasFilter(kept));
}

// FwpmFilterDeleteById0 (and each Fwpm*DeleteByKey0), remarks: "This function can be called
// within a dynamic session if the corresponding object was added during the same session. If
// this function is called for an object that was added during a different dynamic session, it
// will fail with FWP_E_WRONG_SESSION. If this function is called for an object that was not added
// during a dynamic session, it will fail with FWP_E_DYNAMIC_SESSION_IN_PROGRESS." A session that
// is not dynamic cannot delete another session's dynamic objects either.
TEST_F(TransactionTest, DynamicObjectsAreDeletedOnlyByTheirSession) {
  HANDLE stat = c.open(), owner = c.open(FWPM_SESSION_FLAG_DYNAMIC), other = c.open(FWPM_SESSION_FLAG_DYNAMIC);
  const UINT64 staticFilter = c.addFilter(stat, filter(kLayer));
  FWPM_PROVIDER0 staticProvider = provider(key(60));
  ASSERT_EQ(engine.FwpmProviderAdd0(stat, &staticProvider, nullptr), 0u);
  addAll(c, owner);  // dynamic provider kProv, sublayer kSub, callout kCall, filter kFilt
  const UINT64 dynamicFilter = idOf(c, kFilt);

  struct Case {
    HANDLE session;
    std::function<DWORD(HANDLE)> del;
    DWORD expected;
  };
  auto byId = [&](UINT64 id) { return [&, id](HANDLE h) { return engine.FwpmFilterDeleteById0(h, id); }; };
  auto filterByKey = [&](HANDLE h) { return engine.FwpmFilterDeleteByKey0(h, &kFilt); };
  auto providerByKey = [&](const GUID& k) {
    return [&, k](HANDLE h) { return engine.FwpmProviderDeleteByKey0(h, &k); };
  };
  const Case cases[] = {
      {other, byId(dynamicFilter), FWP_E_WRONG_SESSION},
      {other, filterByKey, FWP_E_WRONG_SESSION},
      {other, [&](HANDLE h) { return engine.FwpmSubLayerDeleteByKey0(h, &kSub); }, FWP_E_WRONG_SESSION},
      {other, [&](HANDLE h) { return engine.FwpmCalloutDeleteByKey0(h, &kCall); }, FWP_E_WRONG_SESSION},
      {other, byId(staticFilter), FWP_E_DYNAMIC_SESSION_IN_PROGRESS},
      {other, providerByKey(staticProvider.providerKey), FWP_E_DYNAMIC_SESSION_IN_PROGRESS},
      {owner, byId(staticFilter), FWP_E_DYNAMIC_SESSION_IN_PROGRESS},
      {stat, byId(dynamicFilter), FWP_E_WRONG_SESSION},
      {stat, filterByKey, FWP_E_WRONG_SESSION},
      {stat, providerByKey(kProv), FWP_E_WRONG_SESSION},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.del(tc.session), tc.expected);
  EXPECT_TRUE(c.hasFilter(staticFilter) && c.hasFilter(dynamicFilter) && c.hasProvider(kProv));

  // The owner deletes its own, in a transaction as well as outside one.
  ASSERT_EQ(engine.FwpmTransactionBegin0(owner, 0), 0u);
  EXPECT_EQ(engine.FwpmFilterDeleteById0(owner, dynamicFilter), 0u);
  EXPECT_EQ(engine.FwpmCalloutDeleteByKey0(owner, &kCall), 0u);
  ASSERT_EQ(engine.FwpmTransactionCommit0(owner), 0u);
  EXPECT_EQ(engine.FwpmSubLayerDeleteByKey0(owner, &kSub), 0u);
  EXPECT_EQ(engine.FwpmProviderDeleteByKey0(owner, &kProv), 0u);
  EXPECT_EQ(engine.FwpmFilterDeleteById0(stat, staticFilter), 0u);
}

TEST_F(TransactionTest, DynamicCleanupWaitsForAnotherSessionsTransaction) {
  HANDLE stat = c.open();
  HANDLE dyn = c.open(FWPM_SESSION_FLAG_DYNAMIC);
  UINT64 a = c.addFilter(stat, filter(kLayer));
  UINT64 d1 = c.addFilter(dyn, filter(kLayer));
  UINT64 b = c.addFilter(stat, filter(kLayer));
  UINT64 d2 = c.addFilter(dyn, filter(kLayer));

  // The other transaction deletes the dynamic filters' neighbours, then the dynamic session ends.
  ASSERT_EQ(engine.FwpmTransactionBegin0(stat, 0), 0u);
  ASSERT_EQ(engine.FwpmFilterDeleteById0(stat, a), 0u);
  ASSERT_EQ(engine.FwpmFilterDeleteById0(stat, b), 0u);
  ASSERT_EQ(engine.FwpmEngineClose0(dyn), 0u);
  EXPECT_TRUE(c.hasFilter(d1));  // not yet: the lock is held
  ASSERT_EQ(engine.FwpmTransactionAbort0(stat), 0u);
  EXPECT_EQ(c.enumerate(stat, nullptr), (std::vector<UINT64>{a, b}));
  EXPECT_FALSE(c.hasFilter(d2));
}

}  // namespace
}  // namespace bfetest
