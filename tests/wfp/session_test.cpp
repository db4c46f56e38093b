// Engine sessions: the session record, the begin retry rule, the session-end rule, and a real
// competition for the engine's write lock.
#include <chrono>
#include <thread>

#include "channel/channel.h"
#include "support/fixture.h"
#include "wfp/wfp.h"

namespace {

using namespace os;
using emu::bfe::Op;

class Sessions : public qztest::LibraryTest {
 protected:
  emu::bfe::Engine& engine() { return machine().bfe(); }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& m : logMessages()) n += m.find(text) != std::string::npos;
    return n;
  }
  std::size_t begins() {
    std::size_t n = 0;
    for (auto& e : engine().journal()) n += e.op == Op::TransactionBegin;
    return n;
  }
  // The transaction settings as the library reads them at load.
  void settings(DWORD waitMs, DWORD retry) {
    machine().registry().setDword(channel::kPfwKey, "txnWaitTimeoutInMSec", waitMs);
    machine().registry().setDword(channel::kPfwKey, "txnTimeoutRetry", retry);
    reattach();
  }
  HANDLE bareSession() {
    HANDLE h = nullptr;
    EXPECT_EQ(engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
    return h;
  }
};

constexpr const char* kStart = "[cfgAndCallFwpmTransactionBegin0] cfgAndCallFwpmTransactionBegin0: Timeout start retry";
constexpr const char* kStill =
    "[cfgAndCallFwpmTransactionBegin0] cfgAndCallFwpmTransactionBegin0: still timeout retry again";

struct RetryCase {
  const char* name;
  DWORD retry;
  std::vector<DWORD> statuses;  // of the successive begins
  DWORD result;
  std::size_t begins, startLines, stillLines;
  const char* lastLine;  // the "[FwpmTransactionBegin0: status[...]" line, when logged
};

const RetryCase kRetries[] = {
    {"no time-out", 3, {0}, 0, 1, 0, 0, nullptr},
    {"another error is not retried", 3, {ERROR_ACCESS_DENIED}, ERROR_ACCESS_DENIED, 1, 0, 0,
     "[FwpmTransactionBegin0: status[0x5]"},
    {"retry 0: the time-out is returned", 0, {FWP_E_TIMEOUT}, FWP_E_TIMEOUT, 1, 0, 0,
     "[FwpmTransactionBegin0: status[0x80320012]"},
    {"retry 3, four time-outs", 3, {FWP_E_TIMEOUT, FWP_E_TIMEOUT, FWP_E_TIMEOUT, FWP_E_TIMEOUT}, FWP_E_TIMEOUT, 4, 1, 3,
     "[FwpmTransactionBegin0: status[0x80320012]"},
    {"the NTSTATUS time-out is one too", 3, {STATUS_FWP_TIMEOUT, 0}, 0, 2, 1, 0, nullptr},
    {"success on the third try", 3, {FWP_E_TIMEOUT, FWP_E_TIMEOUT, 0}, 0, 3, 1, 1, nullptr},
    {"another error ends the retries", 5, {FWP_E_TIMEOUT, ERROR_ACCESS_DENIED}, ERROR_ACCESS_DENIED, 2, 1, 0,
     "[FwpmTransactionBegin0: status[0x5]"},
};

TEST_F(Sessions, BeginRetryRule) {
  for (const RetryCase& tc : kRetries) {
    SCOPED_TRACE(tc.name);
    settings(0, tc.retry);
    engine().clearFailures();
    for (std::size_t i = 0; i < tc.statuses.size(); ++i)
      if (tc.statuses[i] != 0) engine().failCall(Op::TransactionBegin, static_cast<unsigned>(i + 1), tc.statuses[i]);
    HANDLE h = bareSession();
    engine().clearJournal();
    clearLog();
    EXPECT_EQ(wfp::cfgAndCallFwpmTransactionBegin0(h), tc.result);
    EXPECT_EQ(begins(), tc.begins);
    EXPECT_EQ(count(kStart), tc.startLines);
    if (tc.startLines) {
      EXPECT_TRUE(logged(std::string(kStart) + " " + std::to_string(tc.retry) + " times"));
    }
    EXPECT_EQ(count(kStill), tc.stillLines);
    EXPECT_EQ(count("[FwpmTransactionBegin0: status["), tc.lastLine ? 1u : 0u);
    if (tc.lastLine) {
      EXPECT_TRUE(logged(tc.lastLine));
    }
    engine().FwpmEngineClose0(h);
  }
}

TEST_F(Sessions, TheSessionRecordCarriesNameAndWaitTime) {
  settings(250, 3);
  HANDLE h = nullptr;
  ASSERT_TRUE(wfp::openEngineWithTransaction(&h));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(engine().writeLockOwner(), h);
  auto records = engine().sessionRecords();
  ASSERT_FALSE(records.empty());
  const auto& r = records.back();
  EXPECT_TRUE(r.hadSessionRecord);
  EXPECT_EQ(r.name, u"Vestrix KPL Session");
  EXPECT_EQ(r.description, u"Vestrix KPL Session");
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.txnWaitTimeoutInMSec, 250u);
  EXPECT_EQ(r.authnService, RPC_C_AUTHN_WINNT);
  engine().FwpmTransactionCommit0(h);
  engine().FwpmEngineClose0(h);
}

TEST_F(Sessions, OpenAndBeginFailures) {
  engine().failCall(Op::EngineOpen, 1, ERROR_ACCESS_DENIED);
  HANDLE h = reinterpret_cast<HANDLE>(std::uintptr_t{1});
  EXPECT_FALSE(wfp::openEngineWithTransaction(&h));
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(logged("FwpmEngineOpen0: status[0x5]"));

  // The begin fails after the open: the handle stays open, and the session's end closes it.
  engine().failCall(Op::TransactionBegin, 1, ERROR_ACCESS_DENIED);
  {
    wfp::EngineSession session;
    EXPECT_FALSE(session.open());
    EXPECT_NE(session.handle(), nullptr);
    EXPECT_TRUE(logged("FwpmTransactionBegin0: status[0x5]"));
    EXPECT_EQ(engine().counters().openSessions, 1u);
  }
  EXPECT_EQ(engine().counters().openSessions, 0u);
}

TEST_F(Sessions, TheSessionEndCommitsOrAbortsTheWholeBatch) {
  FWPM_FILTER0 f{};
  f.displayData.name = const_cast<char16_t*>(u"batch");
  f.layerKey = FWPM_LAYER_STREAM_V4;
  f.action.type = FWP_ACTION_BLOCK;
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failed" : "succeeded");
    std::size_t before = engine().filterCount();
    wfp::EngineSession session;
    ASSERT_TRUE(session.open());
    ASSERT_EQ(engine().FwpmFilterAdd0(session.handle(), &f, nullptr, nullptr), 0u);
    ASSERT_EQ(engine().FwpmFilterAdd0(session.handle(), &f, nullptr, nullptr), 0u);
    if (fail) session.fail();
    EXPECT_EQ(session.end(), 0u);
    EXPECT_EQ(session.handle(), nullptr);
    EXPECT_EQ(engine().filterCount(), before + (fail ? 0 : 2));
    EXPECT_EQ(engine().writeLockOwner(), nullptr);
  }
}

TEST_F(Sessions, TheEnumeratingSessionIsUnnamedAndPassedOnlyWithAWaitTime) {
  for (DWORD wait : {0u, 300u}) {
    SCOPED_TRACE(wait);
    settings(wait, 3);
    engine().clearJournal();
    wfp::EngineSession session;
    ASSERT_EQ(session.openEnumerating(), 0u);
    ASSERT_EQ(session.begin(), 0u);
    auto r = engine().sessionRecords().back();
    EXPECT_EQ(r.hadSessionRecord, wait != 0);
    EXPECT_TRUE(r.name.empty());
    EXPECT_EQ(r.txnWaitTimeoutInMSec, wait);
  }
}

// Another session holds the write lock: the library's begins time out for real, and the retry
// rule gets the lock once the holder commits.
TEST_F(Sessions, TheRetryRuleWinsTheLockOnceTheHolderCommits) {
  using namespace std::chrono;
  settings(60, 3);
  auto holder = std::make_unique<emu::bfe::Engine::WriteLockHolder>(engine());
  ASSERT_TRUE(holder->held());
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(100));
    holder->release();
  });
  auto t0 = steady_clock::now();
  HANDLE h = nullptr;
  bool ok = wfp::openEngineWithTransaction(&h);
  auto waited = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  release.join();
  EXPECT_TRUE(ok);
  EXPECT_GE(waited, 60);
  EXPECT_LT(waited, 2000);
  EXPECT_TRUE(logged(std::string(kStart) + " 3 times"));
  EXPECT_EQ(engine().writeLockOwner(), h);
  EXPECT_GE(engine().counters().lockTimeouts, 1u);
  engine().FwpmTransactionCommit0(h);
  engine().FwpmEngineClose0(h);
}

TEST_F(Sessions, WithoutRetriesTheHeldLockFailsTheBegin) {
  settings(50, 0);
  emu::bfe::Engine::WriteLockHolder holder(engine());
  HANDLE h = nullptr;
  EXPECT_FALSE(wfp::openEngineWithTransaction(&h));
  EXPECT_TRUE(logged("FwpmTransactionBegin0: status[0x80320012]"));
  engine().FwpmEngineClose0(h);
}

}  // namespace
