// Typed helpers over the seam for patterns the library repeats.
#pragma once

#include <string>

#include "os/os.h"

namespace os {

// A registry DWORD counts only when the query succeeds and the value is a 4-byte REG_DWORD.
DWORD ReadRegDword(HKEY root, const char* path, const char* name, DWORD def);

// A registry value's type and bytes; false when the key or value cannot be read.
bool ReadRegValue(HKEY root, const char* path, const char* name, DWORD& type, std::string& bytes);

// Owns a kernel handle and closes it once.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != invalidHandle(); }
  void reset(HANDLE h = nullptr);
  HANDLE release() { HANDLE h = h_; h_ = nullptr; return h; }
 private:
  HANDLE h_ = nullptr;
};

// Zero-filled block of the process heap.
inline void* HeapAllocZero(SIZE_T bytes) { return heap().HeapAlloc(heap().GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }
inline void HeapFreeBlock(void* block) { if (block != nullptr) heap().HeapFree(heap().GetProcessHeap(), 0, block); }

}  // namespace os
