#include "os/win32/backend.h"
#include "os/win32/convert.h"

#include <process.h>

#include <cerrno>
#include <memory>

namespace os::win32 {
namespace {

// _beginthreadex wants a __stdcall start routine; the seam's has the default convention.
struct ThreadStartBlock {
  ThreadStart start;
  void* arg;
};

unsigned __stdcall threadTrampoline(void* p) {
  std::unique_ptr<ThreadStartBlock> block(static_cast<ThreadStartBlock*>(p));
  return block->start(block->arg);
}

class Win32Kernel final : public os::Kernel {
 public:
  BOOL CloseHandle(HANDLE h) override { return ::CloseHandle(h); }
  HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) override {
    return ::CreateMutexA(SecurityArg(sa), initialOwner, name);
  }
  BOOL ReleaseMutex(HANDLE mutex) override { return ::ReleaseMutex(mutex); }
  HANDLE CreateEventA(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState, const char* name) override {
    return ::CreateEventA(SecurityArg(sa), manualReset, initialState, name);
  }
  HANDLE OpenEventA(DWORD access, BOOL inherit, const char* name) override { return ::OpenEventA(access, inherit, name); }
  BOOL SetEvent(HANDLE event) override { return ::SetEvent(event); }
  BOOL ResetEvent(HANDLE event) override { return ::ResetEvent(event); }
  DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) override { return ::WaitForSingleObject(h, milliseconds); }
  DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) override {
    return ::WaitForMultipleObjects(count, handles, waitAll, milliseconds);
  }
  std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadStart start, void* arg, unsigned initFlag,
                                unsigned* threadId) override {
    auto block = std::make_unique<ThreadStartBlock>(ThreadStartBlock{start, arg});
    std::uintptr_t thread = ::_beginthreadex(security, stackSize, threadTrampoline, block.get(), initFlag, threadId);
    if (thread != 0) block.release();  // the new thread owns it now
    return thread;
  }
  int _get_errno(int* value) override {
    if (value == nullptr) return EINVAL;
    *value = errno;
    return 0;
  }
  BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) override {
    return ::GetExitCodeThread(thread, DwordArg(exitCode));
  }
  void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
  HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name) override {
    return ::OpenFileMappingA(access, inherit, name);
  }
  HANDLE CreateFileMappingA(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                            const char* name) override {
    return ::CreateFileMappingA(file, SecurityArg(sa), protect, sizeHigh, sizeLow, name);
  }
  void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) override {
    return ::MapViewOfFile(mapping, access, offsetHigh, offsetLow, bytes);
  }
  BOOL UnmapViewOfFile(const void* view) override { return ::UnmapViewOfFile(view); }
  DWORD GetCurrentProcessId() override { return ::GetCurrentProcessId(); }
  DWORD GetCurrentThreadId() override { return ::GetCurrentThreadId(); }
  BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) override {
    return ::ProcessIdToSessionId(processId, DwordArg(sessionId));
  }
  DWORD GetLastError() override { return ::GetLastError(); }
  void SetLastError(DWORD error) override { ::SetLastError(error); }
};

}  // namespace

os::Kernel& kernel() {
  static Win32Kernel instance;
  return instance;
}

}  // namespace os::win32
