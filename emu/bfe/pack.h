// Deep copies of the management records into single blocks, and the checks of caller-supplied
// values that must pass before a copy is made.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>

#include "os/fwp.h"

namespace emu::bfe {

// Lays a record and everything it points to out in one block. A packer without a base only
// measures; the same sequence of calls on a block of size() bytes then writes.
class Packer {
 public:
  explicit Packer(std::byte* base = nullptr) : base_(base) {}

  template <class T>
  T* alloc(std::size_t n = 1) {
    off_ = (off_ + alignof(T) - 1) & ~(alignof(T) - 1);
    T* p = base_ != nullptr ? reinterpret_cast<T*>(base_ + off_) : nullptr;
    off_ += sizeof(T) * n;
    return p;
  }
  template <class T>
  T* copy(const T* src, std::size_t n = 1) {
    if (src == nullptr || n == 0) return nullptr;
    T* p = alloc<T>(n);
    if (p != nullptr) std::memcpy(static_cast<void*>(p), src, sizeof(T) * n);
    return p;
  }
  char16_t* string(const char16_t* s);
  std::size_t size() const { return off_; }

 private:
  std::byte* base_;
  std::size_t off_ = 0;
};

// Each returns a copy of `src` whose pointers lead into the packer's block.
os::FWP_BYTE_BLOB pack(Packer& p, const os::FWP_BYTE_BLOB& src);
os::FWP_VALUE0 pack(Packer& p, const os::FWP_VALUE0& src);
os::FWP_CONDITION_VALUE0 pack(Packer& p, const os::FWP_CONDITION_VALUE0& src);
os::FWPM_DISPLAY_DATA0 pack(Packer& p, const os::FWPM_DISPLAY_DATA0& src);
os::FWPM_FILTER0 pack(Packer& p, const os::FWPM_FILTER0& src);
os::FWPM_PROVIDER0 pack(Packer& p, const os::FWPM_PROVIDER0& src);
os::FWPM_SUBLAYER0 pack(Packer& p, const os::FWPM_SUBLAYER0& src);
os::FWPM_CALLOUT0 pack(Packer& p, const os::FWPM_CALLOUT0& src);
os::FWPM_SESSION0 pack(Packer& p, const os::FWPM_SESSION0& src);
os::FWPM_FILTER_ENUM_TEMPLATE0 pack(Packer& p, const os::FWPM_FILTER_ENUM_TEMPLATE0& src);
os::FWPM_FILTER_CONDITION0* packConditions(Packer& p, const os::FWPM_FILTER_CONDITION0* src, os::UINT32 count);

// A block holding `Header` (which ends with a T member `value`) followed by the data `value`
// points to, in memory from `allocate(bytes)`.
template <class Header, class T, class Allocate>
Header* newPackedIn(const T& src, Allocate&& allocate, std::size_t* bytes = nullptr) {
  Packer measure;
  measure.alloc<Header>();
  pack(measure, src);
  auto* base = static_cast<std::byte*>(allocate(measure.size()));
  Packer write(base);
  Header* h = new (write.alloc<Header>()) Header{};
  h->value = pack(write, src);
  if (bytes != nullptr) *bytes = measure.size();
  return h;
}
// The same on the heap, freed with freeBlock().
template <class Header, class T>
Header* newPacked(const T& src, std::size_t* bytes = nullptr) {
  return newPackedIn<Header>(src, [](std::size_t n) { return ::operator new(n); }, bytes);
}
inline void freeBlock(void* block) { ::operator delete(block); }

// An owned deep copy of a record.
template <class T>
class Copy {
 public:
  explicit Copy(const T& src) : block_(newPacked<Holder>(src)) {}
  Copy(Copy&& o) noexcept : block_(o.block_) { o.block_ = nullptr; }
  Copy& operator=(Copy&& o) noexcept {
    std::swap(block_, o.block_);
    return *this;
  }
  Copy(const Copy& o) : Copy(*o) {}
  Copy& operator=(const Copy& o) { return *this = Copy(o); }
  ~Copy() { if (block_ != nullptr) freeBlock(block_); }
  const T& operator*() const { return block_->value; }
  const T* operator->() const { return &block_->value; }
  T& mut() { return block_->value; }

 private:
  struct Holder {
    T value;
  };
  Holder* block_;
};

// Match types of later SDKs than the mingw-w64 headers the seam mirrors. The FWP_MATCH_TYPE page
// says neither what they test nor which data types take them, so the engine knows them (they are
// no unknown enumerators) but admits them on no type.
inline constexpr os::FWP_MATCH_TYPE kMatchPrefix = 11;
inline constexpr os::FWP_MATCH_TYPE kMatchNotPrefix = 12;
inline constexpr os::FWP_MATCH_TYPE kMatchTypeMax = 13;

// Checks of what a caller hands in; each returns 0 or the engine's status.
os::DWORD checkBlob(const os::FWP_BYTE_BLOB& blob);
os::DWORD checkValue(const os::FWP_VALUE0& value);
os::DWORD checkConditionValue(const os::FWP_CONDITION_VALUE0& value);
// A condition's match type against its value's type, as the FWP_MATCH_TYPE page lists them.
os::DWORD checkCondition(const os::FWPM_FILTER_CONDITION0& condition);

bool equalValues(const os::FWP_CONDITION_VALUE0& a, const os::FWP_CONDITION_VALUE0& b);
bool equalConditions(const os::FWPM_FILTER_CONDITION0& a, const os::FWPM_FILTER_CONDITION0& b);

}  // namespace emu::bfe
