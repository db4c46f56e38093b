// Kernel objects of the emulated machine: waits and time-outs, the object namespaces, mutex
// ownership, events and named file mappings.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "support/fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

class KernelTest : public qztest::MachineTest {
 protected:
  os::Kernel& k() { return os::kernel(); }
  os::HANDLE event(bool manual, bool set, const char* name = nullptr) { return k().CreateEventA(nullptr, manual, set, name); }
  static long msSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
  }
};

TEST_F(KernelTest, WaitsTimeOutAndWakeOnASignal) {
  os::HANDLE e = event(false, false);
  EXPECT_EQ(k().WaitForSingleObject(e, 0), os::WAIT_TIMEOUT);
  auto start = Clock::now();
  EXPECT_EQ(k().WaitForSingleObject(e, 60), os::WAIT_TIMEOUT);
  EXPECT_GE(msSince(start), 60);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    k().SetEvent(e);
  });
  start = Clock::now();
  EXPECT_EQ(k().WaitForSingleObject(e, os::INFINITE), os::WAIT_OBJECT_0);
  EXPECT_GE(msSince(start), 25);
  setter.join();
  EXPECT_EQ(k().WaitForSingleObject(e, 0), os::WAIT_TIMEOUT);  // auto-reset: the wait consumed it
  k().CloseHandle(e);
}

TEST_F(KernelTest, WaitForAnyTakesTheLowestSignalledIndex) {
  os::HANDLE a = event(false, false), b = event(false, true), c = event(false, true);
  os::HANDLE hs[] = {a, b, c};
  EXPECT_EQ(k().WaitForMultipleObjects(3, hs, os::FALSE, 0), os::WAIT_OBJECT_0 + 1);
  EXPECT_EQ(k().WaitForSingleObject(c, 0), os::WAIT_OBJECT_0);  // only b was consumed
  EXPECT_EQ(k().WaitForMultipleObjects(3, hs, os::FALSE, 20), os::WAIT_TIMEOUT);
}

TEST_F(KernelTest, WaitForAllTakesNothingUntilAllAreSignalled) {
  os::HANDLE a = event(false, true), b = event(false, false);
  os::HANDLE m = k().CreateMutexA(nullptr, os::FALSE, nullptr);
  os::HANDLE hs[] = {a, b, m};
  EXPECT_EQ(k().WaitForMultipleObjects(3, hs, os::TRUE, 20), os::WAIT_TIMEOUT);
  // The time-out left a signalled and the mutex free for another thread.
  std::thread other([&] {
    EXPECT_EQ(k().WaitForSingleObject(m, 0), os::WAIT_OBJECT_0);
    EXPECT_TRUE(k().ReleaseMutex(m));
  });
  other.join();
  k().SetEvent(b);
  EXPECT_EQ(k().WaitForMultipleObjects(3, hs, os::TRUE, 0), os::WAIT_OBJECT_0);
  EXPECT_EQ(k().WaitForSingleObject(a, 0), os::WAIT_TIMEOUT);
  EXPECT_EQ(k().WaitForSingleObject(b, 0), os::WAIT_TIMEOUT);
  EXPECT_TRUE(k().ReleaseMutex(m));  // the wait made this thread the owner
}

TEST_F(KernelTest, BadWaitsFail) {
  os::HANDLE e = event(true, true);
  os::HANDLE many[65];
  for (auto& h : many) h = e;
  struct Case {
    os::DWORD count;
    const os::HANDLE* handles;
    os::DWORD error;
  };
  os::HANDLE bogus = reinterpret_cast<os::HANDLE>(std::uintptr_t{0x7777});
  os::HANDLE mixed[] = {e, bogus};
  for (const Case& c : {Case{0, many, os::ERROR_INVALID_PARAMETER}, Case{65, many, os::ERROR_INVALID_PARAMETER},
                        Case{1, nullptr, os::ERROR_INVALID_PARAMETER}, Case{2, mixed, os::ERROR_INVALID_HANDLE}}) {
    k().SetLastError(0);
    EXPECT_EQ(k().WaitForMultipleObjects(c.count, c.handles, os::FALSE, 0), os::WAIT_FAILED) << c.count;
    EXPECT_EQ(k().GetLastError(), c.error) << c.count;
  }
  EXPECT_EQ(k().WaitForMultipleObjects(64, many, os::FALSE, 0), os::WAIT_OBJECT_0);
}

TEST_F(KernelTest, NamespacesBySession) {
  struct Case {
    os::DWORD session;
    const char* first;
    const char* second;
    bool same;
  };
  const Case cases[] = {
      {1, "Q", "Global\\Q", false}, {1, "Q", "Local\\Q", true},  {1, "Global\\Q", "Global\\Q", true},
      {0, "Q", "Global\\Q", true},  {0, "Local\\Q", "Global\\Q", true}, {1, "Q", "q", false},
      {0, "Global\\Q", "Global\\q", false},
  };
  for (const Case& c : cases) {
    machine().identity().sessionId = c.session;
    os::HANDLE a = event(true, false, c.first);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(k().GetLastError(), 0u);
    os::HANDLE b = event(true, false, c.second);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(k().GetLastError(), c.same ? os::ERROR_ALREADY_EXISTS : 0u) << c.first << " " << c.second;
    k().SetEvent(a);
    EXPECT_EQ(k().WaitForSingleObject(b, 0), c.same ? os::WAIT_OBJECT_0 : os::WAIT_TIMEOUT) << c.first << " " << c.second;
    k().CloseHandle(a);
    k().CloseHandle(b);
  }
  // A session's own names stay in that session.
  machine().identity().sessionId = 1;
  os::HANDLE mine = event(true, false, "Mine");
  machine().identity().sessionId = 2;
  EXPECT_EQ(k().OpenEventA(0x1F0003, os::FALSE, "Mine"), nullptr);
  EXPECT_EQ(k().GetLastError(), os::ERROR_FILE_NOT_FOUND);
  k().CloseHandle(mine);
}

TEST_F(KernelTest, ANameTakenByAnotherTypeIsAnInvalidHandle) {
  os::HANDLE m = k().CreateMutexA(nullptr, os::FALSE, "Global\\Taken");
  os::HANDLE map = k().CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE, 0, 4, "Global\\Mapped");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(map, nullptr);
  std::size_t handles = machine().kernel().openHandles();
  struct Case {
    const char* what;
    std::function<os::HANDLE()> call;
  };
  const Case cases[] = {
      {"event on a mutex", [&] { return event(true, false, "Global\\Taken"); }},
      {"open event on a mutex", [&] { return k().OpenEventA(0x1F0003, os::FALSE, "Global\\Taken"); }},
      {"mapping on a mutex",
       [&] { return k().CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE, 0, 4, "Global\\Taken"); }},
      {"open mapping on a mutex", [&] { return k().OpenFileMappingA(os::FILE_MAP_READ, os::FALSE, "Global\\Taken"); }},
      {"mutex on a mapping", [&] { return k().CreateMutexA(nullptr, os::FALSE, "Global\\Mapped"); }},
  };
  for (const Case& c : cases) {
    k().SetLastError(0);
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(k().GetLastError(), os::ERROR_INVALID_HANDLE) << c.what;
  }
  EXPECT_EQ(machine().kernel().openHandles(), handles);
}

TEST_F(KernelTest, MutexOwnershipAndRecursion) {
  os::HANDLE m = k().CreateMutexA(nullptr, os::TRUE, "Global\\Owned");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(k().WaitForSingleObject(m, 0), os::WAIT_OBJECT_0);  // the owner takes it again
  std::thread other([&] {
    EXPECT_EQ(k().WaitForSingleObject(m, 0), os::WAIT_TIMEOUT);
    k().SetLastError(0);
    EXPECT_FALSE(k().ReleaseMutex(m));
    EXPECT_EQ(k().GetLastError(), os::ERROR_NOT_OWNER);
    // Opening the existing mutex with initial ownership asked for does not give it.
    os::HANDLE again = k().CreateMutexA(nullptr, os::TRUE, "Global\\Owned");
    EXPECT_EQ(k().GetLastError(), os::ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(k().ReleaseMutex(again));
    k().CloseHandle(again);
  });
  other.join();
  EXPECT_TRUE(k().ReleaseMutex(m));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    EXPECT_EQ(k().WaitForSingleObject(m, 2000), os::WAIT_OBJECT_0);
    taken = true;
    EXPECT_TRUE(k().ReleaseMutex(m));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken);  // still held once
  EXPECT_TRUE(k().ReleaseMutex(m));
  waiter.join();
  EXPECT_TRUE(taken);
  k().SetLastError(0);
  EXPECT_FALSE(k().ReleaseMutex(m));
  EXPECT_EQ(k().GetLastError(), os::ERROR_NOT_OWNER);
  k().CloseHandle(m);
}

TEST_F(KernelTest, AMutexLeftByAnEndedThreadIsAbandoned) {
  static os::HANDLE mutex;
  mutex = k().CreateMutexA(nullptr, os::FALSE, nullptr);
  unsigned id = 0;
  auto thread = static_cast<os::HANDLE>(reinterpret_cast<void*>(k()._beginthreadex(
      nullptr, 0, [](void*) -> unsigned { return os::kernel().WaitForSingleObject(mutex, 0); }, nullptr, 0, &id)));
  ASSERT_EQ(k().WaitForSingleObject(thread, 2000), os::WAIT_OBJECT_0);
  os::DWORD code = 1;
  EXPECT_TRUE(k().GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, os::WAIT_OBJECT_0);
  EXPECT_EQ(k().WaitForSingleObject(mutex, 0), os::WAIT_ABANDONED_0);
  EXPECT_TRUE(k().ReleaseMutex(mutex));  // the abandoned mutex is owned now
  EXPECT_EQ(k().WaitForSingleObject(mutex, 0), os::WAIT_OBJECT_0);
  EXPECT_TRUE(k().ReleaseMutex(mutex));
  k().CloseHandle(thread);
  k().CloseHandle(mutex);
}

TEST_F(KernelTest, AutoEventsReleaseOneWaiterAndManualEventsAll) {
  for (bool manual : {false, true}) {
    os::HANDLE e = event(manual, false);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        if (k().WaitForSingleObject(e, 300) == os::WAIT_OBJECT_0) ++woken;
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    k().SetEvent(e);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken, manual ? 3 : 1) << manual;
    EXPECT_EQ(k().WaitForSingleObject(e, 0), manual ? os::WAIT_OBJECT_0 : os::WAIT_TIMEOUT) << manual;
    k().ResetEvent(e);
    EXPECT_EQ(k().WaitForSingleObject(e, 0), os::WAIT_TIMEOUT) << manual;
    k().CloseHandle(e);
  }
}

TEST_F(KernelTest, FileMappingsAreSharedByName) {
  os::HANDLE a = k().CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE, 0, 8, "Shared");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(k().GetLastError(), 0u);
  auto* va = static_cast<char*>(k().MapViewOfFile(a, os::FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(va, nullptr);
  EXPECT_EQ(std::string(va, 8), std::string(8, '\0'));
  std::memcpy(va, "abcdefgh", 8);

  os::HANDLE b = k().CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE, 0, 100, "Shared");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(k().GetLastError(), os::ERROR_ALREADY_EXISTS);
  os::HANDLE c = k().OpenFileMappingA(os::FILE_MAP_READ, os::FALSE, "Shared");
  ASSERT_NE(c, nullptr);
  auto* vc = static_cast<char*>(k().MapViewOfFile(c, os::FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(vc, nullptr);
  EXPECT_EQ(std::string(vc, 8), "abcdefgh");
  EXPECT_EQ(k().MapViewOfFile(c, os::FILE_MAP_READ, 0, 0, 9), nullptr);  // larger than the creator made it

  // An open view keeps the object, and its name, after every handle is closed.
  k().CloseHandle(a);
  k().CloseHandle(b);
  k().CloseHandle(c);
  EXPECT_TRUE(k().UnmapViewOfFile(va));
  os::HANDLE d = k().OpenFileMappingA(os::FILE_MAP_READ, os::FALSE, "Shared");
  EXPECT_NE(d, nullptr);
  k().CloseHandle(d);
  EXPECT_TRUE(k().UnmapViewOfFile(vc));
  EXPECT_EQ(k().OpenFileMappingA(os::FILE_MAP_READ, os::FALSE, "Shared"), nullptr);
  EXPECT_EQ(k().GetLastError(), os::ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(k().UnmapViewOfFile(vc));
}

TEST_F(KernelTest, LastErrorIsPerThread) {
  k().SetLastError(1234);
  std::thread other([&] {
    EXPECT_EQ(k().GetLastError(), 0u);
    k().SetLastError(5);
  });
  other.join();
  EXPECT_EQ(k().GetLastError(), 1234u);
}

TEST_F(KernelTest, InstantSleepsReturnAtOnceAndStillCount) {
  auto start = Clock::now();
  k().Sleep(30);
  EXPECT_GE(msSince(start), 30);
  machine().kernel().setInstantSleeps(true);
  start = Clock::now();
  for (int i = 0; i < 100; ++i) k().Sleep(1000);
  EXPECT_LT(msSince(start), 1000);
  EXPECT_EQ(machine().kernel().sleptMilliseconds(), 30u + 100u * 1000u);
}

}  // namespace
