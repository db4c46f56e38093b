#include "emu/folder_lock.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace emu {

#ifdef _WIN32

std::optional<FolderLock> FolderLock::acquire(const std::filesystem::path& folder, Mode mode, std::string& error) {
  const std::wstring path = (folder / kFileName).wstring();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (mode == Mode::Shared) return FolderLock(-1);
    error = (folder / kFileName).string() + ": cannot open the folder's lock file (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  OVERLAPPED at{};
  const DWORD flags = mode == Mode::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
    error = (folder / kFileName).string() + ": cannot lock the folder (error " + std::to_string(GetLastError()) + ")";
    CloseHandle(h);
    return std::nullopt;
  }
  return FolderLock(reinterpret_cast<std::intptr_t>(h));
}

FolderLock::~FolderLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
}

#else

std::optional<FolderLock> FolderLock::acquire(const std::filesystem::path& folder, Mode mode, std::string& error) {
  const std::string path = (folder / kFileName).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (mode == Mode::Shared) return FolderLock(-1);
    error = path + ": cannot open the folder's lock file (" + std::strerror(errno) + ")";
    return std::nullopt;
  }
  int rc;
  do rc = ::flock(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = path + ": cannot lock the folder (" + std::strerror(errno) + ")";
    ::close(fd);
    return std::nullopt;
  }
  return FolderLock(fd);
}

FolderLock::~FolderLock() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));  // closing releases the lock
}

#endif

FolderLock::FolderLock(FolderLock&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }

}  // namespace emu
