// Kernel objects of the emulated machine: a handle table, the object namespace (per session and
// "Global\"), mutexes, events, threads, file mappings, and waits with time-outs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/util.h"
#include "os/os.h"

namespace emu {

class Identity;

// Anything a handle can refer to. Waitable objects override signaled/acquire.
struct KernelObject {
  virtual ~KernelObject() = default;
  virtual const char* type() const = 0;
  virtual bool waitable() const { return false; }
  virtual bool signaled(os::DWORD /*tid*/) const { return false; }
  virtual void acquire(os::DWORD /*tid*/) {}
  std::string name;                          // as given at creation; empty when unnamed
  std::vector<std::uint8_t> securityDescriptor;  // self-relative bytes given at creation
};

class Kernel final : public os::Kernel {
 public:
  Kernel(Identity& identity, Faults& faults, Journal& journal);
  ~Kernel() override;

  // os::Kernel
  os::BOOL CloseHandle(os::HANDLE h) override;
  os::HANDLE CreateMutexA(const os::SECURITY_ATTRIBUTES* sa, os::BOOL initialOwner, const char* name) override;
  os::BOOL ReleaseMutex(os::HANDLE mutex) override;
  os::HANDLE CreateEventA(const os::SECURITY_ATTRIBUTES* sa, os::BOOL manualReset, os::BOOL initialState,
                          const char* name) override;
  os::HANDLE OpenEventA(os::DWORD access, os::BOOL inherit, const char* name) override;
  os::BOOL SetEvent(os::HANDLE event) override;
  os::BOOL ResetEvent(os::HANDLE event) override;
  os::DWORD WaitForSingleObject(os::HANDLE h, os::DWORD milliseconds) override;
  os::DWORD WaitForMultipleObjects(os::DWORD count, const os::HANDLE* handles, os::BOOL waitAll,
                                   os::DWORD milliseconds) override;
  std::uintptr_t _beginthreadex(void* security, unsigned stackSize, os::ThreadStart start, void* arg,
                                unsigned initFlag, unsigned* threadId) override;
  int _get_errno(int* value) override;
  os::BOOL GetExitCodeThread(os::HANDLE thread, os::DWORD* exitCode) override;
  void Sleep(os::DWORD milliseconds) override;
  os::HANDLE OpenFileMappingA(os::DWORD access, os::BOOL inherit, const char* name) override;
  os::HANDLE CreateFileMappingA(os::HANDLE file, const os::SECURITY_ATTRIBUTES* sa, os::DWORD protect,
                                os::DWORD sizeHigh, os::DWORD sizeLow, const char* name) override;
  void* MapViewOfFile(os::HANDLE mapping, os::DWORD access, os::DWORD offsetHigh, os::DWORD offsetLow,
                      os::SIZE_T bytes) override;
  os::BOOL UnmapViewOfFile(const void* view) override;
  os::DWORD GetCurrentProcessId() override;
  os::DWORD GetCurrentThreadId() override;
  os::BOOL ProcessIdToSessionId(os::DWORD processId, os::DWORD* sessionId) override;
  os::DWORD GetLastError() override;
  void SetLastError(os::DWORD error) override;

  // For the other parts of the machine: put any object in the handle table.
  os::HANDLE insert(std::shared_ptr<KernelObject> object);
  std::shared_ptr<KernelObject> lookup(os::HANDLE h) const;
  template <class T>
  std::shared_ptr<T> lookupAs(os::HANDLE h) const { return std::dynamic_pointer_cast<T>(lookup(h)); }
  // Wakes waiters after a change of some object's state made outside this class.
  void notifyAll();

  // Control surface.
  std::size_t openHandles() const;
  // Threads started with _beginthreadex that have not ended yet.
  std::size_t runningThreads() const;
  // Threads blocked in a wait now (a library thread that has done its work and waits for more).
  std::size_t blockedInWait() const;
  // The named object as the namespace holds it (name as the library gave it), or null.
  std::shared_ptr<KernelObject> findNamed(const std::string& name) const;
  // Signals a named event from outside (a driver); false when there is none.
  bool signalNamedEvent(const std::string& name);
  // Signals an event a driver holds a reference to (taken with lookup); false when it is no event.
  bool signalObject(const std::shared_ptr<KernelObject>& object);
  // The state of an event object; false for anything else.
  bool eventSignaled(const std::shared_ptr<KernelObject>& object) const;
  // Waits for every thread started with _beginthreadex to end (bounded); false on time-out.
  bool joinThreads(unsigned timeoutMs);
  // Sleep returns at once (after a yield) when on, so that a bounded retry loop of the library
  // runs through in no time; the pauses asked for are still counted.
  void setInstantSleeps(bool on) { instantSleeps_ = on; }
  std::uint64_t sleptMilliseconds() const { return sleptMs_; }

 private:
  struct Mutex;
  struct Event;
  struct Thread;
  struct Mapping;

  std::string namespaceKey(const std::string& name) const;
  template <class T, class Make>
  os::HANDLE createNamed(const char* name, const os::SECURITY_ATTRIBUTES* sa, Make make, bool* existed);
  os::DWORD waitLocked(std::unique_lock<std::mutex>& lock, std::vector<std::shared_ptr<KernelObject>>& objects,
                       bool waitAll, os::DWORD milliseconds);
  template <class T>
  os::HANDLE openNamed(const char* name);
  os::BOOL setEventState(os::HANDLE h, bool state);
  os::HANDLE insertLocked(std::shared_ptr<KernelObject> object);
  os::HANDLE fail(os::DWORD error);

  Identity& identity_;
  Faults& faults_;
  Journal& journal_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uintptr_t, std::shared_ptr<KernelObject>> handles_;
  std::uintptr_t nextHandle_ = 0x100;
  std::map<std::string, std::weak_ptr<KernelObject>> names_;
  std::map<const void*, std::vector<std::shared_ptr<Mapping>>> views_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Thread>> threadStates_;
  std::atomic<bool> instantSleeps_{false};
  std::atomic<std::uint64_t> sleptMs_{0};
  std::size_t blockedInWait_ = 0;  // guarded by mutex_
};

}  // namespace emu
