// What the product's drivers need of the kernel that runs them: the callers' event objects and
// the drivers' registry parameters. The emulated machine serves them in process; the driver that
// hosts the same drivers under Wine serves them through the kernel's own calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "os/os.h"

namespace emu {
class Kernel;
class Registry;
}  // namespace emu

namespace emu::drivers {

// An event object the driver holds a reference to.
class KernelEvent {
 public:
  virtual ~KernelEvent() = default;
  virtual void signal() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The event `handle` names in the calling process, referenced for the driver; null when the
  // handle names no event there.
  virtual std::shared_ptr<KernelEvent> referenceEvent(std::uint64_t handle, os::DWORD processId) = 0;
  // A value of the key `path` (below HKLM) when it is a 4-byte REG_DWORD.
  virtual std::optional<std::uint32_t> dwordParameter(const char* path, const char* name) = 0;
};

// The drivers' host on the emulated machine.
class MachineHost final : public Host {
 public:
  MachineHost(Kernel& kernel, Registry& registry) : kernel_(kernel), registry_(registry) {}
  std::shared_ptr<KernelEvent> referenceEvent(std::uint64_t handle, os::DWORD processId) override;
  std::optional<std::uint32_t> dwordParameter(const char* path, const char* name) override;

 private:
  Kernel& kernel_;
  Registry& registry_;
};

}  // namespace emu::drivers
