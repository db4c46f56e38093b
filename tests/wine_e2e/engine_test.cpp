// The engine's sessions through the prefix's fwpuclnt.dll: a transaction that waits for another
// session's is served while the other commits, and a process that ends with a transaction open
// leaves nothing locked.
#include <gtest/gtest.h>

// The seam's names before the platform headers, which define many of them as macros.
#include "os/fwp.h"

#include <windows.h>

#include "child.h"

#include <chrono>
#include <future>

#include "host_control.h"

namespace {

using Open = DWORD(WINAPI*)(const wchar_t*, UINT32, void*, const os::FWPM_SESSION0*, HANDLE*);
using Close = DWORD(WINAPI*)(HANDLE);
using Begin = DWORD(WINAPI*)(HANDLE, UINT32);
using Commit = DWORD(WINAPI*)(HANDLE);

template <class Fn>
Fn engineCall(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("fwpuclnt.dll"), name)));
}

class EngineSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GetModuleHandleA("fwpuclnt.dll")) LoadLibraryA("fwpuclnt.dll");
    open_ = engineCall<Open>("FwpmEngineOpen0");
    close_ = engineCall<Close>("FwpmEngineClose0");
    begin_ = engineCall<Begin>("FwpmTransactionBegin0");
    commit_ = engineCall<Commit>("FwpmTransactionCommit0");
    ASSERT_TRUE(open_ && close_ && begin_ && commit_);
  }
  HANDLE session(UINT32 waitMs) {
    os::FWPM_SESSION0 s{};
    s.txnWaitTimeoutInMSec = waitMs;
    HANDLE h = nullptr;
    EXPECT_EQ(open_(nullptr, 10, nullptr, &s, &h), 0u);
    return h;
  }

  Open open_ = nullptr;
  Close close_ = nullptr;
  Begin begin_ = nullptr;
  Commit commit_ = nullptr;
};

TEST_F(EngineSessions, AWaitingTransactionGoesOnOnceTheOtherCommits) {
  qze2e::HostControl().reset();
  HANDLE first = session(5000), second = session(5000);
  ASSERT_EQ(begin_(first, 0), 0u);
  auto waiting = std::async(std::launch::async, [&] { return begin_(second, 0); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Served while the other call waits in the engine.
  ASSERT_EQ(commit_(first), 0u);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_EQ(commit_(second), 0u);
  close_(first);
  close_(second);
}

// Wine runs every dispatch routine of the host in one thread: a reset that waited there for a
// request waiting in the engine would hold up every device until that wait ended.
TEST_F(EngineSessions, AResetDoesNotWaitForARequestWaitingInTheEngine) {
  qze2e::HostControl host;
  host.reset();
  HANDLE first = session(3000), second = session(3000);
  ASSERT_EQ(begin_(first, 0), 0u);
  auto waiting = std::async(std::launch::async, [&] { return begin_(second, 0); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  host.reset();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the reset waited";
  HANDLE fresh = session(3000);
  EXPECT_EQ(begin_(fresh, 0), 0u) << "the new engine is held by the replaced one's transaction";
  commit_(fresh);
  close_(fresh);
  // The replaced engine finishes its request on its own.
  EXPECT_EQ(waiting.get(), static_cast<DWORD>(FWP_E_TIMEOUT));
}

// Run by the next case as a process of its own.
TEST_F(EngineSessions, DISABLED_EndsWithATransactionOpen) {
  ASSERT_EQ(begin_(session(0), 0), 0u);
  ExitProcess(0);
}

TEST_F(EngineSessions, AProcessThatEndsLeavesNoTransactionOpen) {
  qze2e::HostControl().reset();
  ASSERT_EQ(qze2e::runCaseInChild("EngineSessions.DISABLED_EndsWithATransactionOpen"), 0u);

  HANDLE h = session(5000);
  EXPECT_EQ(begin_(h, 0), 0u) << "the ended process's transaction still holds the engine";
  commit_(h);
  close_(h);
}

}  // namespace
