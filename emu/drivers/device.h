// The device framework: device objects by path, opened with CreateFileA and driven with
// DeviceIoControl.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "emu/util.h"
#include "os/os.h"

namespace emu {

class Kernel;

struct IoRequest {
  os::DWORD code;
  const std::uint8_t* in;
  os::DWORD inSize;
  std::uint8_t* out;
  os::DWORD outSize;
  os::DWORD bytesReturned = 0;
  os::DWORD processId;
  os::DWORD threadId;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual std::string path() const = 0;  // e.g. "\\\\.\\qzwfp"
  // Serves one request; false fails DeviceIoControl with `error` as the last error.
  virtual bool control(IoRequest& request, os::DWORD& error) = 0;
  unsigned opens() const { return opens_; }
  void countOpen() { ++opens_; }

 private:
  unsigned opens_ = 0;
};

class Devices final : public os::Devices {
 public:
  Devices(Kernel& kernel, Faults& faults, Journal& journal);
  os::HANDLE CreateFileA(const char* name, os::DWORD access, os::DWORD share, os::SECURITY_ATTRIBUTES* sa,
                         os::DWORD disposition, os::DWORD flags, os::HANDLE templateFile) override;
  os::BOOL DeviceIoControl(os::HANDLE device, os::DWORD code, const void* in, os::DWORD inSize, void* out,
                           os::DWORD outSize, os::DWORD* bytesReturned, void* overlapped) override;

  // Control surface: a device is present while attached.
  void attach(std::shared_ptr<Device> device);
  void detach(const std::string& path);
  bool present(const std::string& path) const;

 private:
  Kernel& kernel_;
  Faults& faults_;
  Journal& journal_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Device>> devices_;  // by lower-case path
};

}  // namespace emu
