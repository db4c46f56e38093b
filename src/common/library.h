// Holders of dynamically loaded modules.
#pragma once

#include <cstdint>

#include "os/os.h"

namespace QzCommon {

namespace Library {

class Base {
 public:
  virtual ~Base();
  // Unloads the held module; false with error 6 when none is held.
  bool Free(std::uint32_t* error = nullptr);
  os::HMODULE module() const { return module_; }
  void attach(os::HMODULE module) { module_ = module; }

 protected:
  os::HMODULE module_ = nullptr;
};

class Wrapper : public Base {};

// The debugger bridge's entry points.
using QzDbgInitializeFn = int (*)(void** handle, const void* settings);
using QzDbgTraceFn = int (*)(void* handle, const os::SYSTEMTIME* time, const char16_t* line);
using QzDbgUninitializeFn = int (*)(void* handle);

class QzDbg : public Wrapper {
 public:
  ~QzDbg() override;
  // bind: look up the three exports (bound only when all are found); unbind: forget them.
  virtual bool Bind(bool bind, std::uint32_t* error);

  bool bound = false;
  QzDbgInitializeFn initialize = nullptr;
  QzDbgTraceFn trace = nullptr;
  QzDbgUninitializeFn uninitialize = nullptr;
  void* handle = nullptr;
};

}  // namespace Library

class Module {
 public:
  virtual ~Module();
  os::HMODULE module() const { return module_; }

 protected:
  os::HMODULE module_ = nullptr;
  std::uint32_t owned_ = 0;
};

class DynLib : public Module {
 public:
  ~DynLib() override;
  // Loads the named library (releasing an owned one first); the caller then calls OnLoad with
  // the result.
  bool Load(const char* name);
  // Overridden to look up (non-zero) or forget (0) entry points.
  virtual std::uint32_t OnLoad(std::uint32_t loaded) { return loaded; }

 protected:
  // The destructor's work, for derived destructors to run after clearing their entry points.
  void release();
};

}  // namespace QzCommon
