#include "emu/bfe/arena.h"

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QZ_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QZ_POISON(p, n) ((void)(p), (void)(n))
#define QZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace emu::bfe {

namespace {
std::atomic<std::size_t> g_hugeBytes{0};
}

std::size_t hugeBytesInUse() { return g_hugeBytes.load(std::memory_order_relaxed); }

void* allocateHuge(std::size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
#if defined(__linux__)
  // Mapped with a huge page's room to spare, then trimmed to the aligned part.
  void* map = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::byte*>(map);
  auto* p = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1));
  if (p != base) munmap(base, static_cast<std::size_t>(p - base));
  if (std::size_t tail = static_cast<std::size_t>(base + bytes + kHugePage - (p + bytes))) munmap(p + bytes, tail);
  madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages the block works the same
#else
  void* p = ::operator new(bytes, std::align_val_t{kHugePage});
#endif
  g_hugeBytes.fetch_add(bytes, std::memory_order_relaxed);
  return p;
}

void releaseHuge(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugePage) {
    ::operator delete(p);
    return;
  }
  bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  g_hugeBytes.fetch_sub(bytes, std::memory_order_relaxed);
#if defined(__linux__)
  munmap(p, bytes);
#else
  ::operator delete(p, std::align_val_t{kHugePage});
#endif
}

RecordArena::~RecordArena() {
  for (std::byte* slab : slabs_) {
    QZ_UNPOISON(slab, kHugePage);
    releaseHuge(slab, kHugePage);
  }
}

void* RecordArena::allocate(std::size_t bytes) {
  if (bytes > kLargest) return ::operator new(bytes);
  const std::size_t cls = (bytes + kGrain - 1) / kGrain;
  bytes = cls * kGrain;
  if (cls < free_.size() && !free_[cls].empty()) {
    void* p = free_[cls].back();
    free_[cls].pop_back();
    QZ_UNPOISON(p, bytes);
    return p;
  }
  if (static_cast<std::size_t>(end_ - next_) < bytes) {
    slabs_.reserve(slabs_.size() + 1);
    auto* slab = static_cast<std::byte*>(allocateHuge(kHugePage));
    QZ_POISON(slab, kHugePage);
    slabs_.push_back(slab);
    next_ = slab;
    end_ = slab + kHugePage;
  }
  void* p = next_;
  next_ += bytes;
  QZ_UNPOISON(p, bytes);
  return p;
}

void RecordArena::release(void* p, std::size_t bytes) {
  if (bytes > kLargest) {
    ::operator delete(p);
    return;
  }
  const std::size_t cls = (bytes + kGrain - 1) / kGrain;
  if (cls >= free_.size()) free_.resize(cls + 1);
  free_[cls].push_back(p);
  QZ_POISON(p, cls * kGrain);
}

}  // namespace emu::bfe
