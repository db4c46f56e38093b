#include "emu/modules/bridge.h"

#include <cstring>
#include <fstream>

#include "emu/util.h"

namespace emu {
int Bridge::initialize(void** handle, const void* settings) {
  std::lock_guard lock(mutex_);
  ++initializeCalls_;
  if (handle == nullptr || settings == nullptr) return 87;
  std::array<std::uint8_t, kSettingsSize> block;
  std::memcpy(block.data(), settings, kSettingsSize);
  settings_ = block;
  if (initializeResult != 0) return initializeResult;
  if (initializeZeroHandle) {
    *handle = nullptr;
    return 0;
  }
  *handle = reinterpret_cast<void*>(nextHandle_);
  nextHandle_ += 0x10;
  handles_.insert(*handle);
  return 0;
}

int Bridge::trace(void* handle, const os::SYSTEMTIME*, const char16_t* line) {
  std::lock_guard lock(mutex_);
  if (!handles_.count(handle) || line == nullptr) return 6;
  if (traceResult != 0) return traceResult;
  lines_.emplace_back(line);
  if (!logFile.empty()) {
    std::ofstream out(logFile, std::ios::binary | std::ios::app);
    out << narrow(lines_.back());
    out.close();
    if (!out) logFileFailed_ = true;
  }
  return 0;
}

bool Bridge::logFileFailed() const {
  std::lock_guard lock(mutex_);
  return logFileFailed_;
}

int Bridge::uninitialize(void* handle) {
  std::lock_guard lock(mutex_);
  ++uninitializeCalls_;
  handles_.erase(handle);
  return 0;
}

std::vector<std::u16string> Bridge::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> Bridge::linesUtf8() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> r;
  for (const auto& l : lines_) r.push_back(narrow(l));
  return r;
}

void Bridge::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::optional<std::array<std::uint8_t, Bridge::kSettingsSize>> Bridge::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

unsigned Bridge::initializeCalls() const {
  std::lock_guard lock(mutex_);
  return initializeCalls_;
}

unsigned Bridge::uninitializeCalls() const {
  std::lock_guard lock(mutex_);
  return uninitializeCalls_;
}

bool Bridge::initialized() const {
  std::lock_guard lock(mutex_);
  return !handles_.empty();
}

}  // namespace emu
