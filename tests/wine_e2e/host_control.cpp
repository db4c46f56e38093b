#include "host_control.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "emu/wine/engine_wire.h"

namespace qze2e {

HostControl::HostControl()
    : device_(CreateFileA(qzwine::kControlPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)) {
  if (device_ == INVALID_HANDLE_VALUE)
    throw std::runtime_error("the Wine-hosted drivers do not run (\\\\.\\QzEmuControl: error " +
                             std::to_string(GetLastError()) + ")");
}

HostControl::~HostControl() { CloseHandle(device_); }

std::string HostControl::request(std::uint32_t code, const void* in, std::uint32_t inSize, std::uint32_t outSize) {
  std::string out(outSize, '\0');
  DWORD bytes = 0;
  if (!DeviceIoControl(device_, code, const_cast<void*>(in), inSize, out.data(), outSize, &bytes, nullptr))
    throw std::runtime_error("control request " + std::to_string(code) + " failed: " + std::to_string(GetLastError()));
  out.resize(bytes);
  return out;
}

void HostControl::reset() { request(qzwine::kControlReset, nullptr, 0, 0); }

std::vector<qzwine::ControlFrame> HostControl::frames() {
  std::string bytes = request(qzwine::kControlFrames, nullptr, 0, 1 << 20);
  std::vector<qzwine::ControlFrame> frames(bytes.size() / sizeof(qzwine::ControlFrame));
  std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(qzwine::ControlFrame));
  return frames;
}

std::vector<std::uint32_t> HostControl::codes() {
  std::vector<std::uint32_t> codes;
  for (const auto& f : frames()) codes.push_back(f.code);
  return codes;
}

std::uint32_t HostControl::handshakes() {
  std::uint32_t n = 0;
  std::memcpy(&n, request(qzwine::kControlHandshakes, nullptr, 0, 4).data(), 4);
  return n;
}

std::optional<std::uint32_t> HostControl::setting(std::uint32_t subCommand) {
  qzwine::ControlSetting s{};
  std::memcpy(&s, request(qzwine::kControlSetting, &subCommand, 4, sizeof s).data(), sizeof s);
  return s.present ? std::optional<std::uint32_t>(s.value) : std::nullopt;
}

std::uint32_t HostControl::raise(std::uint32_t type, std::uint32_t count) {
  qzwine::ControlRaise r{type, count};
  std::uint32_t first = 0;
  std::memcpy(&first, request(qzwine::kControlRaise, &r, sizeof r, 4).data(), 4);
  return first;
}

void HostControl::failEngineCall(std::uint32_t op, std::uint32_t nth, std::uint32_t status) {
  qzwine::ControlFailure f{op, nth, status};
  request(qzwine::kControlFailEngineCall, &f, sizeof f, 0);
}

void HostControl::script(std::uint32_t code, std::int32_t status, std::uint32_t times) {
  qzwine::ControlScript s{code, status, times};
  request(qzwine::kControlScript, &s, sizeof s, 0);
}

HostControl::Filters::Filters(void* block, std::size_t count) : block_(block) {
  auto* const* filters = static_cast<os::FWPM_FILTER0* const*>(block);
  for (std::size_t i = 0; i < count; ++i) all.push_back(filters[i]);
}

HostControl::Filters::~Filters() { std::free(block_); }

HostControl::Filters HostControl::filters() {
  std::string wire = request(qzwine::kControlFilters, nullptr, 0, 16 << 20);
  std::uint64_t count = 0;
  if (wire.size() < sizeof count) throw std::runtime_error("the engine's filters cannot be read");
  std::memcpy(&count, wire.data(), sizeof count);
  if (count == 0) return Filters(nullptr, 0);
  void* block = qzwine::engine::inflate(std::string_view(wire).substr(sizeof count), [](std::size_t n) { return std::malloc(n); });
  if (block == nullptr) throw std::runtime_error("the engine's filters do not read back");
  return Filters(block, count);
}

std::vector<std::uint64_t> HostControl::ruleFilters(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) {
  qzwine::ControlRule r{ruleSet, index, type};
  std::string bytes = request(qzwine::kControlRuleFilters, &r, sizeof r, 1 << 16);
  std::vector<std::uint64_t> ids(bytes.size() / 8);
  std::memcpy(ids.data(), bytes.data(), ids.size() * 8);
  return ids;
}

}  // namespace qze2e
