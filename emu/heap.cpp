#include "emu/heap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "emu/kernel/kernel.h"

namespace emu {
namespace {
os::HANDLE const kProcessHeap = reinterpret_cast<os::HANDLE>(std::uintptr_t{0x50000});
constexpr unsigned char kFresh = 0xFE;  // what a block holds when nobody asked for zeros
constexpr std::size_t kMaxBlock = std::size_t{1} << 31;

#if defined(__SANITIZE_ADDRESS__)
#define QZ_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZ_EMU_ASAN 1
#endif
#endif
#ifdef QZ_EMU_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, std::size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size);
#endif

// Bytes past a block's size stay unreadable to the sanitizer, as if the block ended there.
void setUsable(void* block, std::size_t size, std::size_t capacity) {
#ifdef QZ_EMU_ASAN
  __asan_unpoison_memory_region(block, size);
  __asan_poison_memory_region(static_cast<char*>(block) + size, capacity - size);
#else
  (void)block, (void)size, (void)capacity;
#endif
}
}  // namespace

Heap::Heap(Kernel& kernel, Faults& faults) : kernel_(kernel), faults_(faults) {}

Heap::~Heap() {
  for (auto& [block, b] : blocks_) {
    setUsable(block, b.capacity, b.capacity);
    std::free(block);
  }
}

os::HANDLE Heap::GetProcessHeap() { return kProcessHeap; }

void* Heap::HeapAlloc(os::HANDLE heap, os::DWORD flags, os::SIZE_T bytes) {
  if (heap != kProcessHeap || bytes >= kMaxBlock || faults_.check("HeapAlloc")) return nullptr;
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block == nullptr) return nullptr;
  std::memset(block, (flags & os::HEAP_ZERO_MEMORY) ? 0 : kFresh, bytes);
  std::lock_guard lock(mutex_);
  blocks_[block] = {bytes, bytes == 0 ? 1 : bytes};
  return block;
}

void* Heap::HeapReAlloc(os::HANDLE heap, os::DWORD flags, void* block, os::SIZE_T bytes) {
  if (heap != kProcessHeap || bytes >= kMaxBlock || faults_.check("HeapReAlloc")) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(block);
  if (it == blocks_.end()) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const Block old = it->second;
  // Grown blocks keep room to spare, as the process heap often resizes in place, so that a
  // list grown one record at a time stays linear whatever the C library's realloc does.
  void* fresh = block;
  std::size_t capacity = old.capacity;
  if (bytes > old.capacity) {
    capacity = std::max<std::size_t>(bytes, 2 * old.capacity);
    fresh = std::malloc(capacity);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, block, old.size);
    setUsable(block, old.capacity, old.capacity);
    std::free(block);
  }
  setUsable(fresh, bytes, capacity);
  if (bytes > old.size)
    std::memset(static_cast<char*>(fresh) + old.size, (flags & os::HEAP_ZERO_MEMORY) ? 0 : kFresh, bytes - old.size);
  blocks_.erase(it);
  blocks_[fresh] = {bytes, capacity};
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
  setUsable(block, it->second.capacity, it->second.capacity);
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
  for (auto& [block, b] : blocks_) n += b.size;
  return n;
}

}  // namespace emu
