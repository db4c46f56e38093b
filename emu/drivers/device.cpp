#include "emu/drivers/device.h"

#include <cstdio>

#include "emu/kernel/kernel.h"

namespace emu {
namespace {
struct DeviceHandle : KernelObject {
  const char* type() const override { return "File"; }
  std::shared_ptr<Device> device;
};
}  // namespace

Devices::Devices(Kernel& kernel, Faults& faults, Journal& journal) : kernel_(kernel), faults_(faults), journal_(journal) {}

void Devices::attach(std::shared_ptr<Device> device) {
  std::lock_guard lock(mutex_);
  devices_[lower(device->path())] = std::move(device);
}

void Devices::detach(const std::string& path) {
  std::lock_guard lock(mutex_);
  devices_.erase(lower(path));
}

bool Devices::present(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return devices_.count(lower(path)) != 0;
}

os::HANDLE Devices::CreateFileA(const char* name, os::DWORD access, os::DWORD share, os::SECURITY_ATTRIBUTES*,
                                os::DWORD disposition, os::DWORD, os::HANDLE) {
  std::string n = name ? name : "";
  char detail[64];
  std::snprintf(detail, sizeof detail, " access=0x%x share=0x%x disposition=%u", access, share, disposition);
  if (auto status = faults_.check("CreateFileA " + n)) {
    kernel_.SetLastError(*status);
    journal_.record("CreateFileA", n + detail, *status);
    return os::invalidHandle();
  }
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(lower(n));
    if (it != devices_.end()) device = it->second;
  }
  if (!device) {
    kernel_.SetLastError(os::ERROR_FILE_NOT_FOUND);
    journal_.record("CreateFileA", n + detail, os::ERROR_FILE_NOT_FOUND);
    return os::invalidHandle();
  }
  device->countOpen();
  auto handle = std::make_shared<DeviceHandle>();
  handle->device = device;
  journal_.record("CreateFileA", n + detail, 0);
  return kernel_.insert(handle);
}

os::BOOL Devices::DeviceIoControl(os::HANDLE h, os::DWORD code, const void* in, os::DWORD inSize, void* out,
                                  os::DWORD outSize, os::DWORD* bytesReturned, void*) {
  auto handle = kernel_.lookupAs<DeviceHandle>(h);
  if (!handle) {
    kernel_.SetLastError(os::ERROR_INVALID_HANDLE);
    return os::FALSE;
  }
  if (auto status = faults_.check("DeviceIoControl")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  IoRequest request{code, static_cast<const std::uint8_t*>(in), inSize, static_cast<std::uint8_t*>(out), outSize, 0,
                    kernel_.GetCurrentProcessId(), kernel_.GetCurrentThreadId()};
  os::DWORD error = 0;
  bool ok = handle->device->control(request, error);
  if (bytesReturned) *bytesReturned = request.bytesReturned;
  if (!ok) {
    kernel_.SetLastError(error);
    return os::FALSE;
  }
  return os::TRUE;
}

}  // namespace emu
