// Locks: an interface, a recursive in-process lock and a scoped locker.
#pragma once

#include <mutex>

namespace QzCommon::Synchronize {

class Base {
 public:
  virtual ~Base() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// Recursive for its owning thread, as a critical section is.
class CriticalSection final : public Base {
 public:
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

class SingleLock {
 public:
  explicit SingleLock(Base* lock) : lock_(lock) {
    if (lock_) lock_->Lock();
  }
  ~SingleLock() {
    if (lock_) lock_->Unlock();
  }
  SingleLock(const SingleLock&) = delete;
  SingleLock& operator=(const SingleLock&) = delete;

 private:
  Base* lock_;
};

}  // namespace QzCommon::Synchronize
