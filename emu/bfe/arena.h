// Storage for the engine's large tables and its filter records, in memory the kernel may back
// with huge pages: at a million filters, 4 KiB pages cost a page walk on nearly every lookup.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

namespace emu::bfe {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block of `bytes`, aligned to and advised for huge pages when it spans one or more; freed
// with releaseHuge and the same size.
void* allocateHuge(std::size_t bytes);
void releaseHuge(void* p, std::size_t bytes) noexcept;
// Bytes of such blocks the process holds, which the heap's own statistics leave out.
std::size_t hugeBytesInUse();

// Bytes in a block of allocateHuge's: a large file read whole faults in its memory a huge page
// at a time, not 4 KiB at a time.
class HugeBytes {
 public:
  explicit HugeBytes(std::size_t size) : data_(static_cast<char*>(allocateHuge(size))), size_(size) {}
  ~HugeBytes() { releaseHuge(data_, size_); }
  HugeBytes(const HugeBytes&) = delete;
  HugeBytes& operator=(const HugeBytes&) = delete;
  char* data() { return data_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_;
  std::size_t size_;
};

// A std::allocator that places large arrays with allocateHuge.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocateHuge(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { releaseHuge(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

// Blocks for records of varied size that are added and deleted in runs, as a rule's filters
// are: each size class (64-byte steps) hands out its freed blocks last-in first-out, else
// carves new ones one after the other from 2 MiB slabs, so that the records of one run lie
// together. Freeing touches no block, only its class's list. Slabs go back when the arena
// goes; blocks larger than a slab's eighth come from the heap and go back when released.
class RecordArena {
 public:
  RecordArena() = default;
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;
  ~RecordArena();

  void* allocate(std::size_t bytes);
  void release(void* p, std::size_t bytes);  // `bytes` as allocated

 private:
  static constexpr std::size_t kGrain = 64;
  static constexpr std::size_t kLargest = kHugePage / 8;

  std::vector<std::vector<void*>> free_;  // by size class
  std::vector<std::byte*> slabs_;
  std::byte* next_ = nullptr;  // the unused rest of the newest slab
  std::byte* end_ = nullptr;
};

}  // namespace emu::bfe
