#include "emu/kernel/kernel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "emu/identity.h"
#include "emu/security.h"

namespace emu {
namespace {

std::atomic<os::DWORD> g_nextThreadId{0x104};
thread_local os::DWORD t_threadId = 0;
thread_local os::DWORD t_lastError = 0;
thread_local int t_errno = 0;

// What the run-time library makes of a system error when a thread cannot be created.
int runtimeErrorOf(os::DWORD error) {
  switch (error) {
    case os::ERROR_NOT_ENOUGH_MEMORY: return 12;  // ENOMEM
    case os::ERROR_ACCESS_DENIED: return 13;      // EACCES
    default: return 11;                           // EAGAIN
  }
}

os::DWORD currentThreadId() {
  if (t_threadId == 0) t_threadId = g_nextThreadId.fetch_add(4);
  return t_threadId;
}

}  // namespace

struct Kernel::Mutex : KernelObject {
  const char* type() const override { return "Mutex"; }
  bool waitable() const override { return true; }
  bool signaled(os::DWORD tid) const override { return owner == 0 || owner == tid; }
  void acquire(os::DWORD tid) override {
    owner = tid;
    ++count;
  }
  os::DWORD owner = 0;
  unsigned count = 0;
  bool abandoned = false;  // its owner ended without releasing it; the next owner is told so
};

struct Kernel::Event : KernelObject {
  const char* type() const override { return "Event"; }
  bool waitable() const override { return true; }
  bool signaled(os::DWORD) const override { return state; }
  void acquire(os::DWORD) override {
    if (!manual) state = false;
  }
  bool manual = false;
  bool state = false;
};

struct Kernel::Thread : KernelObject {
  const char* type() const override { return "Thread"; }
  bool waitable() const override { return true; }
  bool signaled(os::DWORD) const override { return finished; }
  bool finished = false;
  os::DWORD exitCode = 259;  // STILL_ACTIVE
  os::DWORD id = 0;
};

struct Kernel::Mapping : KernelObject {
  const char* type() const override { return "Section"; }
  std::vector<std::uint8_t> bytes;
};

Kernel::Kernel(Identity& identity, Faults& faults, Journal& journal)
    : identity_(identity), faults_(faults), journal_(journal) {}

Kernel::~Kernel() {
  joinThreads(10000);
  for (std::thread& t : threads_)
    if (t.joinable()) t.detach();  // a thread that never ends must not take the process with it
}

os::HANDLE Kernel::fail(os::DWORD error) {
  t_lastError = error;
  return nullptr;
}

os::HANDLE Kernel::insertLocked(std::shared_ptr<KernelObject> object) {
  std::uintptr_t h = nextHandle_;
  nextHandle_ += 4;
  handles_[h] = std::move(object);
  return reinterpret_cast<os::HANDLE>(h);
}

os::HANDLE Kernel::insert(std::shared_ptr<KernelObject> object) {
  std::lock_guard lock(mutex_);
  return insertLocked(std::move(object));
}

std::shared_ptr<KernelObject> Kernel::lookup(os::HANDLE h) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
  return it == handles_.end() ? nullptr : it->second;
}

void Kernel::notifyAll() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

os::BOOL Kernel::CloseHandle(os::HANDLE h) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == handles_.end()) {
    t_lastError = os::ERROR_INVALID_HANDLE;
    return os::FALSE;
  }
  handles_.erase(it);
  return os::TRUE;
}

// Object names are case-sensitive, and so are the prefixes. "Global\" names are machine-wide,
// others live in the caller's session ("Local\" names it explicitly); the session of the
// services, 0, has the global namespace as its own.
std::string Kernel::namespaceKey(const std::string& name) const {
  if (name.rfind("Global\\", 0) == 0) return "global\\" + name.substr(7);
  std::string local = name.rfind("Local\\", 0) == 0 ? name.substr(6) : name;
  if (identity_.sessionId == 0) return "global\\" + local;
  return "session" + std::to_string(identity_.sessionId) + "\\" + local;
}

template <class T, class Make>
os::HANDLE Kernel::createNamed(const char* name, const os::SECURITY_ATTRIBUTES* sa, Make make, bool* existed) {
  std::lock_guard lock(mutex_);
  *existed = false;
  std::shared_ptr<T> object;
  std::string key;
  if (name != nullptr && *name != '\0') {
    key = namespaceKey(name);
    auto it = names_.find(key);
    if (it != names_.end()) {
      if (auto found = it->second.lock()) {
        object = std::dynamic_pointer_cast<T>(found);
        if (!object) {
          t_lastError = os::ERROR_INVALID_HANDLE;  // a name taken by another type of object
          return nullptr;
        }
        *existed = true;
      }
    }
  }
  if (!object) {
    object = make();
    if (name != nullptr) object->name = name;
    if (sa != nullptr && sa->lpSecurityDescriptor != nullptr)
      object->securityDescriptor = copySelfRelativeDescriptor(sa->lpSecurityDescriptor);
    if (!key.empty()) names_[key] = object;
  }
  t_lastError = *existed ? os::ERROR_ALREADY_EXISTS : os::ERROR_SUCCESS;
  return insertLocked(object);
}

os::HANDLE Kernel::CreateMutexA(const os::SECURITY_ATTRIBUTES* sa, os::BOOL initialOwner, const char* name) {
  if (auto status = faults_.check("CreateMutexA")) return fail(*status);
  bool existed = false;
  os::DWORD tid = currentThreadId();
  os::HANDLE h = createNamed<Mutex>(name, sa, [] { return std::make_shared<Mutex>(); }, &existed);
  if (h != nullptr && initialOwner && !existed) {
    auto m = lookupAs<Mutex>(h);
    std::lock_guard lock(mutex_);
    m->acquire(tid);
  }
  journal_.record("CreateMutexA", name ? name : "", h ? t_lastError : GetLastError());
  return h;
}

os::BOOL Kernel::ReleaseMutex(os::HANDLE h) {
  auto m = lookupAs<Mutex>(h);
  if (!m) {
    t_lastError = os::ERROR_INVALID_HANDLE;
    return os::FALSE;
  }
  {
    std::lock_guard lock(mutex_);
    if (m->owner != currentThreadId() || m->count == 0) {
      t_lastError = os::ERROR_NOT_OWNER;
      return os::FALSE;
    }
    if (--m->count == 0) m->owner = 0;
  }
  changed_.notify_all();
  return os::TRUE;
}

os::HANDLE Kernel::CreateEventA(const os::SECURITY_ATTRIBUTES* sa, os::BOOL manualReset, os::BOOL initialState,
                                const char* name) {
  if (auto status = faults_.check("CreateEventA")) return fail(*status);
  bool existed = false;
  os::HANDLE h = createNamed<Event>(
      name, sa,
      [&] {
        auto e = std::make_shared<Event>();
        e->manual = manualReset != 0;
        e->state = initialState != 0;
        return e;
      },
      &existed);
  journal_.record("CreateEventA", name ? name : "", h ? t_lastError : GetLastError());
  return h;
}

template <class T>
os::HANDLE Kernel::openNamed(const char* name) {
  if (name == nullptr) return fail(os::ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  auto it = names_.find(namespaceKey(name));
  std::shared_ptr<KernelObject> object = it == names_.end() ? nullptr : it->second.lock();
  if (!object) return fail(os::ERROR_FILE_NOT_FOUND);
  if (!std::dynamic_pointer_cast<T>(object)) return fail(os::ERROR_INVALID_HANDLE);
  return insertLocked(object);
}

os::HANDLE Kernel::OpenEventA(os::DWORD, os::BOOL, const char* name) {
  if (auto status = faults_.check("OpenEventA")) return fail(*status);
  return openNamed<Event>(name);
}

os::BOOL Kernel::setEventState(os::HANDLE h, bool state) {
  auto e = lookupAs<Event>(h);
  if (!e) {
    t_lastError = os::ERROR_INVALID_HANDLE;
    return os::FALSE;
  }
  {
    std::lock_guard lock(mutex_);
    e->state = state;
  }
  if (state) changed_.notify_all();
  return os::TRUE;
}

os::BOOL Kernel::SetEvent(os::HANDLE h) { return setEventState(h, true); }
os::BOOL Kernel::ResetEvent(os::HANDLE h) { return setEventState(h, false); }

os::DWORD Kernel::WaitForSingleObject(os::HANDLE h, os::DWORD milliseconds) {
  return WaitForMultipleObjects(1, &h, os::FALSE, milliseconds);
}

os::DWORD Kernel::WaitForMultipleObjects(os::DWORD count, const os::HANDLE* handles, os::BOOL waitAll,
                                         os::DWORD milliseconds) {
  if (auto status = faults_.check("WaitForMultipleObjects")) {
    t_lastError = *status;
    return os::WAIT_FAILED;
  }
  if (count == 0 || count > os::MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    t_lastError = os::ERROR_INVALID_PARAMETER;
    return os::WAIT_FAILED;
  }
  std::unique_lock lock(mutex_);
  std::vector<std::shared_ptr<KernelObject>> objects;
  for (os::DWORD i = 0; i < count; ++i) {
    auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handles[i]));
    if (it == handles_.end() || !it->second->waitable()) {
      t_lastError = os::ERROR_INVALID_HANDLE;
      return os::WAIT_FAILED;
    }
    objects.push_back(it->second);
  }
  return waitLocked(lock, objects, waitAll != 0, milliseconds);
}

os::DWORD Kernel::waitLocked(std::unique_lock<std::mutex>& lock, std::vector<std::shared_ptr<KernelObject>>& objects,
                             bool waitAll, os::DWORD milliseconds) {
  os::DWORD tid = currentThreadId();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  auto claimAbandoned = [](KernelObject& o) {
    auto* m = dynamic_cast<Mutex*>(&o);
    if (m == nullptr || !m->abandoned) return false;
    m->abandoned = false;
    return true;
  };
  for (;;) {
    if (waitAll) {
      if (std::all_of(objects.begin(), objects.end(), [&](auto& o) { return o->signaled(tid); })) {
        os::DWORD result = os::WAIT_OBJECT_0;
        for (std::size_t i = objects.size(); i-- > 0;) {
          objects[i]->acquire(tid);
          if (claimAbandoned(*objects[i])) result = os::WAIT_ABANDONED_0 + static_cast<os::DWORD>(i);
        }
        return result;
      }
    } else {
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->signaled(tid)) {
          objects[i]->acquire(tid);
          os::DWORD base = claimAbandoned(*objects[i]) ? os::WAIT_ABANDONED_0 : os::WAIT_OBJECT_0;
          return base + static_cast<os::DWORD>(i);
        }
      }
    }
    if (milliseconds == 0) return os::WAIT_TIMEOUT;
    ++blockedInWait_;
    if (milliseconds == os::INFINITE) {
      changed_.wait(lock);
    } else if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
               std::chrono::steady_clock::now() >= deadline) {
      milliseconds = 0;  // one last look, then time out
    }
    --blockedInWait_;
  }
}

std::uintptr_t Kernel::_beginthreadex(void*, unsigned, os::ThreadStart start, void* arg, unsigned,
                                      unsigned* threadId) {
  if (auto status = faults_.check("_beginthreadex")) {
    t_lastError = *status;
    t_errno = runtimeErrorOf(*status);
    return 0;
  }
  auto state = std::make_shared<Thread>();
  state->id = g_nextThreadId.fetch_add(4);
  os::HANDLE h = insert(state);
  if (threadId != nullptr) *threadId = state->id;
  std::lock_guard lock(mutex_);
  // Reap threads that have ended so that a long life of short threads stays small.
  for (std::size_t i = 0; i < threadStates_.size();) {
    if (threadStates_[i]->finished) {
      threads_[i].join();
      threads_.erase(threads_.begin() + static_cast<long>(i));
      threadStates_.erase(threadStates_.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  threadStates_.push_back(state);
  threads_.emplace_back([this, state, start, arg] {
    t_threadId = state->id;
    unsigned code = start(arg);
    {
      std::lock_guard inner(mutex_);
      for (auto& [h, object] : handles_) {
        auto* m = dynamic_cast<Mutex*>(object.get());
        if (m != nullptr && m->owner == state->id) {
          m->owner = 0;
          m->count = 0;
          m->abandoned = true;
        }
      }
      state->exitCode = code;
      state->finished = true;
    }
    changed_.notify_all();
  });
  return reinterpret_cast<std::uintptr_t>(h);
}

int Kernel::_get_errno(int* value) {
  if (value == nullptr) return 22;  // EINVAL
  *value = t_errno;
  return 0;
}

os::BOOL Kernel::GetExitCodeThread(os::HANDLE h, os::DWORD* exitCode) {
  auto t = lookupAs<Thread>(h);
  if (!t || exitCode == nullptr) {
    t_lastError = os::ERROR_INVALID_HANDLE;
    return os::FALSE;
  }
  std::lock_guard lock(mutex_);
  *exitCode = t->exitCode;
  return os::TRUE;
}

void Kernel::Sleep(os::DWORD milliseconds) {
  sleptMs_ += milliseconds;
  if (instantSleeps_)
    std::this_thread::yield();
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

os::HANDLE Kernel::OpenFileMappingA(os::DWORD, os::BOOL, const char* name) {
  if (auto status = faults_.check("OpenFileMappingA")) return fail(*status);
  return openNamed<Mapping>(name);
}

os::HANDLE Kernel::CreateFileMappingA(os::HANDLE file, const os::SECURITY_ATTRIBUTES* sa, os::DWORD, os::DWORD sizeHigh,
                                      os::DWORD sizeLow, const char* name) {
  if (auto status = faults_.check("CreateFileMappingA")) return fail(*status);
  if (file != os::invalidHandle()) return fail(os::ERROR_INVALID_HANDLE);  // only paging-file sections
  std::uint64_t size = (std::uint64_t{sizeHigh} << 32) | sizeLow;
  if (size == 0 || size > (1u << 30)) return fail(os::ERROR_INVALID_PARAMETER);
  bool existed = false;
  return createNamed<Mapping>(
      name, sa,
      [&] {
        auto m = std::make_shared<Mapping>();
        m->bytes.assign(static_cast<std::size_t>(size), 0);
        return m;
      },
      &existed);
}

void* Kernel::MapViewOfFile(os::HANDLE h, os::DWORD, os::DWORD offsetHigh, os::DWORD offsetLow, os::SIZE_T bytes) {
  if (auto status = faults_.check("MapViewOfFile")) return fail(*status);
  auto m = lookupAs<Mapping>(h);
  if (!m) return fail(os::ERROR_INVALID_HANDLE);
  if (offsetHigh != 0 || offsetLow != 0 || bytes > m->bytes.size()) return fail(os::ERROR_INVALID_PARAMETER);
  std::lock_guard lock(mutex_);
  void* view = m->bytes.data();
  views_[view].push_back(m);
  return view;
}

os::BOOL Kernel::UnmapViewOfFile(const void* view) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end()) {
    t_lastError = os::ERROR_INVALID_PARAMETER;
    return os::FALSE;
  }
  it->second.pop_back();
  if (it->second.empty()) views_.erase(it);
  return os::TRUE;
}

os::DWORD Kernel::GetCurrentProcessId() { return identity_.processId; }
os::DWORD Kernel::GetCurrentThreadId() { return currentThreadId(); }

os::BOOL Kernel::ProcessIdToSessionId(os::DWORD processId, os::DWORD* sessionId) {
  if (auto status = faults_.check("ProcessIdToSessionId")) {
    t_lastError = *status;
    return os::FALSE;
  }
  if (sessionId == nullptr || processId != identity_.processId) {
    t_lastError = os::ERROR_INVALID_PARAMETER;
    return os::FALSE;
  }
  *sessionId = identity_.sessionId;
  return os::TRUE;
}

os::DWORD Kernel::GetLastError() { return t_lastError; }
void Kernel::SetLastError(os::DWORD error) { t_lastError = error; }

std::size_t Kernel::openHandles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

std::size_t Kernel::runningThreads() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(threadStates_.begin(), threadStates_.end(), [](const auto& t) { return !t->finished; }));
}

std::size_t Kernel::blockedInWait() const {
  std::lock_guard lock(mutex_);
  return blockedInWait_;
}

std::shared_ptr<KernelObject> Kernel::findNamed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = names_.find(namespaceKey(name));
  return it == names_.end() ? nullptr : it->second.lock();
}

bool Kernel::signalNamedEvent(const std::string& name) { return signalObject(findNamed(name)); }

bool Kernel::eventSignaled(const std::shared_ptr<KernelObject>& object) const {
  auto e = std::dynamic_pointer_cast<Event>(object);
  std::lock_guard lock(mutex_);
  return e && e->state;
}

bool Kernel::signalObject(const std::shared_ptr<KernelObject>& object) {
  auto e = std::dynamic_pointer_cast<Event>(object);
  if (!e) return false;
  {
    std::lock_guard lock(mutex_);
    e->state = true;
  }
  changed_.notify_all();
  return true;
}

bool Kernel::joinThreads(unsigned timeoutMs) {
  std::unique_lock lock(mutex_);
  bool done = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::all_of(threadStates_.begin(), threadStates_.end(), [](auto& t) { return t->finished; });
  });
  if (!done) return false;
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  threadStates_.clear();
  lock.unlock();
  for (std::thread& t : threads) t.join();
  return true;
}

}  // namespace emu
