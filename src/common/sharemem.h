// A named block of shared memory backed by the paging file.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace QzCommon {

class ShareMem {
 public:
  ShareMem() = default;
  virtual ~ShareMem();
  ShareMem(const ShareMem&) = delete;
  ShareMem& operator=(const ShareMem&) = delete;

  // Opens the mapping of that name, or creates it with `size` bytes; the address of a
  // read-write view, or null.
  void* Map(const char* name, std::uint32_t size);
  bool empty() const { return mapping_ == nullptr && view_ == nullptr; }

 private:
  void release();
  os::HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
};

}  // namespace QzCommon
