// The tests' side of the Wine-hosted drivers' control device: the same questions the emulated
// machine answers in process, asked over \\.\QzEmuControl.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/wine/control.h"
#include "os/fwp.h"

namespace qze2e {

class HostControl {
 public:
  HostControl();
  ~HostControl();
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  void reset();
  std::vector<qzwine::ControlFrame> frames();
  std::vector<std::uint32_t> codes();  // of the framed requests, oldest first
  std::uint32_t handshakes();
  std::optional<std::uint32_t> setting(std::uint32_t subCommand);
  std::uint32_t raise(std::uint32_t type, std::uint32_t count);
  void script(std::uint32_t code, std::int32_t status, std::uint32_t times);
  // The n-th later call of the engine operation `op` (emu::bfe::Op) fails with `status`.
  void failEngineCall(std::uint32_t op, std::uint32_t nth, std::uint32_t status);

  // Every filter of the engine, valid while the Filters lives.
  class Filters {
   public:
    explicit Filters(void* block, std::size_t count);
    ~Filters();
    Filters(const Filters&) = delete;
    Filters& operator=(const Filters&) = delete;
    std::vector<const os::FWPM_FILTER0*> all;

   private:
    void* block_;
  };
  Filters filters();
  std::vector<std::uint64_t> ruleFilters(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type);

 private:
  // The reply's bytes; a failed request throws with the Win32 error.
  std::string request(std::uint32_t code, const void* in, std::uint32_t inSize, std::uint32_t outSize);
  void* device_;
};

}  // namespace qze2e
