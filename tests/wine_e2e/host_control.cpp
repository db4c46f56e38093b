#include "host_control.h"

// The seam's names before the platform headers, which define many of them as macros.
#include "emu/bfe/engine.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

template <class T>
T HostControl::reply(std::uint32_t code, const void* in, std::uint32_t inSize) {
  std::string bytes = request(code, in, inSize, sizeof(T));
  if (bytes.size() != sizeof(T)) throw std::runtime_error("control request " + std::to_string(code) + ": short reply");
  T value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

// The records of a reply that is an array of them.
template <class T>
std::vector<T> records(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

void HostControl::reset() { request(qzwine::kControlReset, nullptr, 0, 0); }

std::vector<qzwine::ControlFrame> HostControl::frames() {
  return records<qzwine::ControlFrame>(request(qzwine::kControlFrames, nullptr, 0, 1 << 20));
}

std::vector<std::uint32_t> HostControl::codes() {
  std::vector<std::uint32_t> codes;
  for (const auto& f : frames()) codes.push_back(f.code);
  return codes;
}

std::uint32_t HostControl::handshakes() { return reply<std::uint32_t>(qzwine::kControlHandshakes); }

std::optional<std::uint32_t> HostControl::setting(std::uint32_t subCommand) {
  auto s = reply<qzwine::ControlSetting>(qzwine::kControlSetting, &subCommand, sizeof subCommand);
  return s.present ? std::optional<std::uint32_t>(s.value) : std::nullopt;
}

std::uint32_t HostControl::raise(std::uint32_t type, std::uint32_t count) {
  qzwine::ControlRaise r{type, count};
  return reply<std::uint32_t>(qzwine::kControlRaise, &r, sizeof r);
}

void HostControl::failFilterAdd(std::uint32_t nth, std::uint32_t status) {
  qzwine::ControlFailure f{static_cast<std::uint32_t>(emu::bfe::Op::FilterAdd), nth, status};
  request(qzwine::kControlFailEngineCall, &f, sizeof f, 0);
}

void HostControl::script(std::uint32_t code, std::int32_t status, std::uint32_t times) {
  qzwine::ControlScript s{code, status, times};
  request(qzwine::kControlScript, &s, sizeof s, 0);
}

std::vector<qztest::HostFilter> HostControl::filters() {
  std::string wire = request(qzwine::kControlFilters, nullptr, 0, 16 << 20);
  std::uint64_t count = 0;
  if (wire.size() < sizeof count) throw std::runtime_error("the engine's filters cannot be read");
  std::memcpy(&count, wire.data(), sizeof count);
  std::vector<qztest::HostFilter> out;
  if (count == 0) return out;
  void* block = qzwine::engine::inflate(std::string_view(wire).substr(sizeof count), [](std::size_t n) { return std::malloc(n); });
  if (block == nullptr) throw std::runtime_error("the engine's filters do not read back");
  auto* const* filters = static_cast<os::FWPM_FILTER0* const*>(block);
  for (std::size_t i = 0; i < count; ++i) out.push_back(qztest::hostFilter(*filters[i]));
  std::free(block);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::vector<qztest::HostRule> HostControl::rules() {
  const std::string wire = request(qzwine::kControlRules, nullptr, 0, 16 << 20);
  std::vector<qztest::HostRule> out;
  for (std::size_t at = 0; at < wire.size();) {
    qzwine::ControlRuleEntry e{};
    if (wire.size() - at < sizeof e) throw std::runtime_error("the driver's rules do not read back");
    std::memcpy(&e, wire.data() + at, sizeof e);
    at += sizeof e;
    const std::size_t ids = std::size_t{e.filterCount} * 8;
    if (wire.size() - at < e.textSize || wire.size() - at - e.textSize < ids)
      throw std::runtime_error("the driver's rules do not read back");
    qztest::HostRule r{e.ruleSet, e.index, e.type, wire.substr(at, e.textSize), std::vector<std::uint64_t>(e.filterCount)};
    at += e.textSize;
    if (ids) std::memcpy(r.filterIds.data(), wire.data() + at, ids);
    at += ids;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::uint64_t> HostControl::ruleFilters(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) {
  qzwine::ControlRule r{ruleSet, index, type};
  return records<std::uint64_t>(request(qzwine::kControlRuleFilters, &r, sizeof r, 1 << 16));
}

qztest::HostApplications HostControl::applications() {
  const std::string wire = request(qzwine::kControlApplications, nullptr, 0, 1 << 20);
  qzwine::ControlApplications a{};
  if (wire.size() < sizeof a) throw std::runtime_error("the application list does not read back");
  std::memcpy(&a, wire.data(), sizeof a);
  qztest::HostApplications out{{}, a.version, a.loadStarts, a.loadFinishes, a.duplicates, a.filterOn != 0};
  for (const auto& i : records<qzwine::ControlAppItem>(wire.substr(sizeof a))) out.items.push_back({i.id, i.action, i.name});
  if (out.items.size() != a.itemCount) throw std::runtime_error("the application list does not read back");
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> HostControl::ask(const std::u16string& program) {
  auto q = reply<qzwine::ControlQuestion>(qzwine::kControlAsk, program.data(),
                                          static_cast<std::uint32_t>(program.size() * sizeof(char16_t)));
  if (!q.asked) return std::nullopt;
  return std::pair(q.firstId, q.secondId);
}

std::optional<std::uint32_t> HostControl::answerTo(std::uint32_t firstId, std::uint32_t secondId) {
  qzwine::ControlQuestion q{1, firstId, secondId};
  auto a = reply<qzwine::ControlAnswer>(qzwine::kControlAnswer, &q, sizeof q);
  return a.answered ? std::optional<std::uint32_t>(a.answer) : std::nullopt;
}

void HostControl::writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> HostControl::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string HostControl::programFolder() {
  char program[MAX_PATH] = {};
  std::string path(program, GetModuleFileNameA(nullptr, program, MAX_PATH));
  return path.substr(0, path.find_last_of('\\') + 1);
}

}  // namespace qze2e
