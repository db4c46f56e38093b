#include "common/library.h"

namespace QzCommon {
namespace Library {

Base::~Base() { Free(); }

bool Base::Free(std::uint32_t* error) {
  if (module_ == nullptr) {
    if (error) *error = os::ERROR_INVALID_HANDLE;
    return false;
  }
  if (!os::modules().FreeLibrary(module_)) {
    if (error) *error = os::kernel().GetLastError();
    return false;
  }
  module_ = nullptr;
  if (error) *error = 0;
  return true;
}

QzDbg::~QzDbg() {
  Bind(false, nullptr);
  Free();
}

bool QzDbg::Bind(bool bind, std::uint32_t* error) {
  if (!bind) {
    initialize = nullptr;
    trace = nullptr;
    uninitialize = nullptr;
    bound = false;
    return true;
  }
  if (module_ == nullptr) {
    if (error) *error = os::ERROR_INVALID_HANDLE;
    return false;
  }
  os::Modules& m = os::modules();
  initialize = reinterpret_cast<QzDbgInitializeFn>(m.GetProcAddress(module_, "QzDbgInitialize"));
  trace = reinterpret_cast<QzDbgTraceFn>(m.GetProcAddress(module_, "QzDbgTrace"));
  uninitialize = reinterpret_cast<QzDbgUninitializeFn>(m.GetProcAddress(module_, "QzDbgUninitialize"));
  bound = initialize && trace && uninitialize;
  if (!bound && error) *error = os::kernel().GetLastError();
  return bound;
}

}  // namespace Library

Module::~Module() {
  if (module_ != nullptr && owned_) os::modules().FreeLibrary(module_);
  module_ = nullptr;
}

void DynLib::release() {
  if (module_ == nullptr) return;
  if (!owned_ || os::modules().FreeLibrary(module_)) {
    module_ = nullptr;
    owned_ = 0;
    OnLoad(0);
  }
}

DynLib::~DynLib() { release(); }

bool DynLib::Load(const char* name) {
  if (module_ != nullptr) {
    if (owned_ && !os::modules().FreeLibrary(module_)) return false;
    module_ = nullptr;
    owned_ = 0;
  }
  module_ = os::modules().LoadLibraryA(name);
  if (module_ == nullptr) return false;
  owned_ = 1;
  return true;
}

}  // namespace QzCommon
