#include "common/sharemem.h"

namespace QzCommon {

ShareMem::~ShareMem() { release(); }

void ShareMem::release() {
  if (view_ != nullptr) os::kernel().UnmapViewOfFile(view_);
  if (mapping_ != nullptr) os::kernel().CloseHandle(mapping_);
  view_ = nullptr;
  mapping_ = nullptr;
}

void* ShareMem::Map(const char* name, std::uint32_t size) {
  release();
  os::Kernel& k = os::kernel();
  mapping_ = k.OpenFileMappingA(os::FILE_MAP_READ | os::FILE_MAP_WRITE, os::FALSE, name);
  if (mapping_ == nullptr) {
    mapping_ = k.CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE | os::SEC_COMMIT, 0, size, name);
    if (mapping_ == nullptr) return nullptr;
  }
  view_ = k.MapViewOfFile(mapping_, os::FILE_MAP_READ | os::FILE_MAP_WRITE, 0, 0, 0);
  if (view_ == nullptr) {
    k.CloseHandle(mapping_);
    mapping_ = nullptr;
  }
  return view_;
}

}  // namespace QzCommon
