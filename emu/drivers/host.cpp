#include "emu/drivers/host.h"

#include <string>

#include "emu/drivers/wire.h"
#include "emu/kernel/kernel.h"
#include "emu/registry/registry.h"

namespace emu::drivers {

namespace {

class MachineEvent final : public KernelEvent {
 public:
  MachineEvent(Kernel& kernel, std::shared_ptr<KernelObject> object) : kernel_(kernel), object_(std::move(object)) {}
  void signal() override { kernel_.signalObject(object_); }

 private:
  Kernel& kernel_;
  std::shared_ptr<KernelObject> object_;
};

}  // namespace

// Every process of the emulated machine shares one handle table.
std::shared_ptr<KernelEvent> MachineHost::referenceEvent(std::uint64_t handle, os::DWORD) {
  auto object = kernel_.lookup(reinterpret_cast<os::HANDLE>(static_cast<std::uintptr_t>(handle)));
  if (!object || std::string(object->type()) != "Event") return nullptr;
  return std::make_shared<MachineEvent>(kernel_, std::move(object));
}

std::optional<std::uint32_t> MachineHost::dwordParameter(const char* path, const char* name) {
  auto v = registry_.value(path, name);
  if (!v || v->type != os::REG_DWORD || v->bytes.size() != 4) return std::nullopt;
  return le32(v->bytes.data());
}

}  // namespace emu::drivers
