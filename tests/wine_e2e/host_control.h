// The tests' side of the Wine-hosted drivers' control device: the same questions the emulated
// machine answers in process, asked over \\.\QzEmuControl, and the files of the prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/wine/control.h"
#include "support/flow_host.h"

namespace qze2e {

class HostControl final : public qztest::FlowHost {
 public:
  HostControl();
  ~HostControl() override;
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  void reset();
  std::vector<qzwine::ControlFrame> frames();
  std::uint32_t handshakes();
  void script(std::uint32_t code, std::int32_t status, std::uint32_t times);

  std::vector<qztest::HostFilter> filters() override;
  std::vector<qztest::HostRule> rules() override;
  std::vector<std::uint64_t> ruleFilters(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) override;
  std::vector<std::uint32_t> codes() override;
  std::optional<std::uint32_t> setting(std::uint32_t subCommand) override;
  void failFilterAdd(std::uint32_t nth, std::uint32_t status) override;
  std::uint32_t raise(std::uint32_t type, std::uint32_t count) override;
  qztest::HostApplications applications() override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ask(const std::u16string& program) override;
  std::optional<std::uint32_t> answerTo(std::uint32_t firstId, std::uint32_t secondId) override;
  void writeFile(const std::string& path, const std::string& bytes) override;
  std::optional<std::string> readFile(const std::string& path) override;
  std::string programFolder() override;

 private:
  // The reply's bytes; a failed request throws with the Win32 error.
  std::string request(std::uint32_t code, const void* in, std::uint32_t inSize, std::uint32_t outSize);
  template <class T>
  T reply(std::uint32_t code, const void* in = nullptr, std::uint32_t inSize = 0);
  void* device_;
};

}  // namespace qze2e
