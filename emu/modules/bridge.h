// The debugger bridge QzDbg64.dll as the machine provides it: keeps every line it receives and,
// when the machine lives in a folder, appends them to a file there.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/types.h"

namespace emu {

class Bridge {
 public:
  static constexpr std::size_t kSettingsSize = 2148;

  std::vector<std::u16string> lines() const;
  std::vector<std::string> linesUtf8() const;
  void clear();
  // The settings block of the last QzDbgInitialize.
  std::optional<std::array<std::uint8_t, kSettingsSize>> settings() const;
  unsigned initializeCalls() const;
  unsigned uninitializeCalls() const;
  bool initialized() const;  // some handle is open

  // Scripting.
  int initializeResult = 0;      // non-zero makes QzDbgInitialize fail
  bool initializeZeroHandle = false;
  int traceResult = 0;           // non-zero makes QzDbgTrace report failure
  std::filesystem::path logFile;  // empty: keep lines in memory only
  // True once a line could not be appended to logFile (the line is still kept in memory).
  bool logFileFailed() const;

  // The three exports.
  int initialize(void** handle, const void* settings);
  int trace(void* handle, const os::SYSTEMTIME* time, const char16_t* line);
  int uninitialize(void* handle);

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> lines_;
  std::optional<std::array<std::uint8_t, kSettingsSize>> settings_;
  unsigned initializeCalls_ = 0, uninitializeCalls_ = 0;
  // Each initialisation (each process that loads the bridge) gets a handle of its own.
  std::set<void*> handles_;
  std::uintptr_t nextHandle_ = 0xB1D60;
  bool logFileFailed_ = false;
};

}  // namespace emu
