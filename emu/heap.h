// The process heap of the emulated machine, with fault injection and a count of live blocks.
#pragma once

#include <map>
#include <mutex>

#include "emu/util.h"
#include "os/os.h"

namespace emu {

class Kernel;

class Heap final : public os::Heap {
 public:
  Heap(Kernel& kernel, Faults& faults);
  ~Heap() override;
  os::HANDLE GetProcessHeap() override;
  void* HeapAlloc(os::HANDLE heap, os::DWORD flags, os::SIZE_T bytes) override;
  void* HeapReAlloc(os::HANDLE heap, os::DWORD flags, void* block, os::SIZE_T bytes) override;
  os::BOOL HeapFree(os::HANDLE heap, os::DWORD flags, void* block) override;

  std::size_t liveBlocks() const;
  std::size_t liveBytes() const;

 private:
  Kernel& kernel_;
  Faults& faults_;
  struct Block {
    std::size_t size;      // what the caller asked for
    std::size_t capacity;  // what is allocated; the rest is poisoned under the address sanitizer
  };
  mutable std::mutex mutex_;
  std::map<void*, Block> blocks_;
};

}  // namespace emu
