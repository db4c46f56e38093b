#include "emu/heap.h"

#include <cstdlib>
#include <cstring>

#include "emu/kernel/kernel.h"

namespace emu {
namespace {
os::HANDLE const kProcessHeap = reinterpret_cast<os::HANDLE>(std::uintptr_t{0x50000});
constexpr unsigned char kFresh = 0xFE;  // what a block holds when nobody asked for zeros
constexpr std::size_t kMaxBlock = std::size_t{1} << 31;
}  // namespace

Heap::Heap(Kernel& kernel, Faults& faults) : kernel_(kernel), faults_(faults) {}

Heap::~Heap() {
  for (auto& [block, size] : blocks_) std::free(block);
}

os::HANDLE Heap::GetProcessHeap() { return kProcessHeap; }

void* Heap::HeapAlloc(os::HANDLE heap, os::DWORD flags, os::SIZE_T bytes) {
  if (heap != kProcessHeap || bytes >= kMaxBlock || faults_.check("HeapAlloc")) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  std::memset(block, (flags & os::HEAP_ZERO_MEMORY) ? 0 : kFresh, bytes);
  std::lock_guard lock(mutex_);
  blocks_[block] = bytes;
  return block;
}

void* Heap::HeapReAlloc(os::HANDLE heap, os::DWORD flags, void* block, os::SIZE_T bytes) {
  if (heap != kProcessHeap || bytes >= kMaxBlock || faults_.check("HeapReAlloc")) return nullptr;
  // Resized in place where the C library can (as the process heap often does), so that a list
  // grown one record at a time stays linear.
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::size_t old = it->second;
  void* fresh = std::realloc(block, bytes == 0 ? 1 : bytes);
  if (fresh == nullptr) return nullptr;
  if (bytes > old) std::memset(static_cast<char*>(fresh) + old, (flags & os::HEAP_ZERO_MEMORY) ? 0 : kFresh, bytes - old);
  blocks_.erase(it);
  blocks_[fresh] = bytes;
  return fresh;
}

os::BOOL Heap::HeapFree(os::HANDLE heap, os::DWORD, void* block) {
  if (heap != kProcessHeap) {
    kernel_.SetLastError(os::ERROR_INVALID_HANDLE);
    return os::FALSE;
  }
  if (block == nullptr) return os::TRUE;
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  std::free(block);
  blocks_.erase(it);
  return os::TRUE;
}

std::size_t Heap::liveBlocks() const {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

std::size_t Heap::liveBytes() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [b, s] : blocks_) n += s;
  return n;
}

}  // namespace emu
