// Kernel objects, threads and file mappings behave alike on every backend.
#include <cstring>

#include "backend.h"
#include "common/security.h"

namespace {

using Kernel = qzconf::Backend;
QZCONF_ON_EVERY_BACKEND(Kernel);

using os::DWORD;
using os::HANDLE;

std::string objectName(const std::string& base) {
  return base + "-" + std::to_string(os::kernel().GetCurrentProcessId()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST_P(Kernel, ANamedMutexWithTheLibrarysDescriptorIsSharedByName) {
  // The self-relative descriptor the library builds must be one Windows accepts.
  QzCommon::AccessControl::SecurityAttributes sa(QzCommon::AccessControl::kMutexFull, false);
  ASSERT_NE(sa.get()->lpSecurityDescriptor, nullptr);
  for (const std::string prefix : {"Global\\", "Local\\", ""}) {
    std::string name = prefix + objectName("qzconf_mutex");
    os::Kernel& k = os::kernel();
    HANDLE first = k.CreateMutexA(sa.get(), os::FALSE, name.c_str());
    ASSERT_NE(first, nullptr) << name << " error " << k.GetLastError();
    EXPECT_NE(k.GetLastError(), os::ERROR_ALREADY_EXISTS);
    HANDLE second = k.CreateMutexA(sa.get(), os::FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(k.GetLastError(), os::ERROR_ALREADY_EXISTS) << name;
    EXPECT_EQ(k.WaitForSingleObject(first, 0), os::WAIT_OBJECT_0);
    EXPECT_EQ(k.WaitForSingleObject(second, 0), os::WAIT_OBJECT_0);  // the owner may wait again
    EXPECT_TRUE(k.ReleaseMutex(second));
    EXPECT_TRUE(k.ReleaseMutex(first));
    EXPECT_FALSE(k.ReleaseMutex(first));
    EXPECT_EQ(k.GetLastError(), os::ERROR_NOT_OWNER);
    k.CloseHandle(second);
    k.CloseHandle(first);
  }
}

struct ThreadArgs {
  HANDLE mutex;
  HANDLE event;
  unsigned ran = 0;
};

unsigned holdMutexAndExit(void* p) {
  auto* a = static_cast<ThreadArgs*>(p);
  a->ran = os::kernel().WaitForSingleObject(a->mutex, os::INFINITE) == os::WAIT_OBJECT_0 ? 1 : 2;
  return 42;  // ends still owning the mutex
}

TEST_P(Kernel, ThreadsRunTheirStartRoutineAndAMutexTheyLeaveIsAbandoned) {
  os::Kernel& k = os::kernel();
  ThreadArgs args{k.CreateMutexA(nullptr, os::FALSE, nullptr), nullptr};
  unsigned id = 0;
  std::uintptr_t thread = k._beginthreadex(nullptr, 0, holdMutexAndExit, &args, 0, &id);
  ASSERT_NE(thread, 0u);
  EXPECT_NE(id, 0u);
  auto h = reinterpret_cast<HANDLE>(thread);
  ASSERT_EQ(k.WaitForSingleObject(h, 10000), os::WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(k.GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(args.ran, 1u);
  EXPECT_EQ(k.WaitForSingleObject(args.mutex, 0), os::WAIT_ABANDONED_0);
  EXPECT_TRUE(k.ReleaseMutex(args.mutex));
  k.CloseHandle(h);
  k.CloseHandle(args.mutex);
}

TEST_P(Kernel, EventsResetAsTheirKindSaysAndWaitsReportTheFirstSignalled) {
  os::Kernel& k = os::kernel();
  std::string name = objectName("qzconf_event");
  HANDLE manual = k.CreateEventA(nullptr, os::TRUE, os::FALSE, name.c_str());
  HANDLE automatic = k.CreateEventA(nullptr, os::FALSE, os::FALSE, nullptr);
  ASSERT_NE(manual, nullptr);
  ASSERT_NE(automatic, nullptr);
  HANDLE both[2] = {manual, automatic};
  EXPECT_EQ(k.WaitForMultipleObjects(2, both, os::FALSE, 0), os::WAIT_TIMEOUT);

  EXPECT_TRUE(k.SetEvent(automatic));
  EXPECT_EQ(k.WaitForMultipleObjects(2, both, os::FALSE, 0), os::WAIT_OBJECT_0 + 1);
  EXPECT_EQ(k.WaitForSingleObject(automatic, 0), os::WAIT_TIMEOUT);  // the wait reset it

  HANDLE opened = k.OpenEventA(os::EVENT_MODIFY_STATE | os::SYNCHRONIZE, os::FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(k.SetEvent(opened));
  EXPECT_EQ(k.WaitForSingleObject(manual, 0), os::WAIT_OBJECT_0);
  EXPECT_EQ(k.WaitForSingleObject(manual, 0), os::WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(k.WaitForMultipleObjects(2, both, os::TRUE, 0), os::WAIT_TIMEOUT);
  EXPECT_TRUE(k.SetEvent(automatic));
  EXPECT_EQ(k.WaitForMultipleObjects(2, both, os::TRUE, 0), os::WAIT_OBJECT_0);
  EXPECT_TRUE(k.ResetEvent(manual));
  EXPECT_EQ(k.WaitForSingleObject(manual, 0), os::WAIT_TIMEOUT);

  EXPECT_EQ(k.OpenEventA(os::SYNCHRONIZE, os::FALSE, (name + "-absent").c_str()), nullptr);
  EXPECT_EQ(k.GetLastError(), os::ERROR_FILE_NOT_FOUND);
  for (HANDLE h : {opened, manual, automatic}) EXPECT_TRUE(k.CloseHandle(h));
}

TEST_P(Kernel, ANamedPagingFileMappingIsSharedBetweenViews) {
  os::Kernel& k = os::kernel();
  std::string name = objectName("qzconf_mapping");
  EXPECT_EQ(k.OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE, name.c_str()), nullptr);
  EXPECT_EQ(k.GetLastError(), os::ERROR_FILE_NOT_FOUND);

  HANDLE created = k.CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE | os::SEC_COMMIT, 0, 4, name.c_str());
  ASSERT_NE(created, nullptr);
  EXPECT_NE(k.GetLastError(), os::ERROR_ALREADY_EXISTS);
  HANDLE again = k.CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE | os::SEC_COMMIT, 0, 4, name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(k.GetLastError(), os::ERROR_ALREADY_EXISTS);
  HANDLE opened = k.OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);

  auto* a = static_cast<std::uint32_t*>(k.MapViewOfFile(created, os::FILE_MAP_READ | os::FILE_MAP_WRITE, 0, 0, 0));
  auto* b = static_cast<std::uint32_t*>(k.MapViewOfFile(opened, os::FILE_MAP_READ | os::FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*a, 0u);  // committed pages start zero-filled
  *a = 0xCAFEF00D;
  EXPECT_EQ(*b, 0xCAFEF00Du);
  EXPECT_TRUE(k.UnmapViewOfFile(a));
  EXPECT_TRUE(k.UnmapViewOfFile(b));
  for (HANDLE h : {opened, again, created}) EXPECT_TRUE(k.CloseHandle(h));
}

TEST_P(Kernel, TheLastErrorBelongsToTheThread) {
  os::Kernel& k = os::kernel();
  k.SetLastError(1234);
  std::uintptr_t thread = k._beginthreadex(
      nullptr, 0, [](void*) -> unsigned { return os::kernel().GetLastError(); }, nullptr, 0, nullptr);
  ASSERT_NE(thread, 0u);
  auto h = reinterpret_cast<HANDLE>(thread);
  k.WaitForSingleObject(h, 10000);
  DWORD code = 99;
  k.GetExitCodeThread(h, &code);
  EXPECT_EQ(code, 0u);
  k.CloseHandle(h);
  DWORD session = 99;
  EXPECT_TRUE(k.ProcessIdToSessionId(k.GetCurrentProcessId(), &session));
}

}  // namespace
