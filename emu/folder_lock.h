// A lock on a machine folder between processes: one command that changes the folder at a time,
// or any number that only read it. An advisory lock on the folder's "lock" file (flock on
// POSIX, LockFileEx on Windows), released when the holder ends, however it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace emu {

class FolderLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Waits for the lock. An error text when the lock file cannot be opened; a shared lock on a
  // folder that has no lock file and cannot be given one (read only) holds nothing, since no
  // writer can change such a folder either.
  static std::optional<FolderLock> acquire(const std::filesystem::path& folder, Mode mode, std::string& error);
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept {
    std::swap(handle_, o.handle_);
    return *this;
  }
  FolderLock(const FolderLock&) = delete;
  ~FolderLock();

  static constexpr const char* kFileName = "lock";

 private:
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor or a HANDLE; -1 when nothing is held
};

}  // namespace emu
