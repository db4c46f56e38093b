// Small helpers shared by the parts of the emulated machine.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/types.h"

namespace emu {

inline std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The non-empty components of a backslash-separated path.
std::vector<std::string> splitPath(std::string_view path);

// Latin-1 stands in for the system's ANSI code page.
std::u16string widen(std::string_view s);
std::string narrow(std::u16string_view s);  // UTF-16 to UTF-8, for tests and files
// UTF-8 to UTF-16; a lone surrogate narrow() wrote comes back, a byte that begins no character
// becomes U+FFFD.
std::u16string widenUtf8(std::string_view s);

// Writes a host file (made or replaced); an error text when that failed.
std::optional<std::string> writeHostFile(const std::filesystem::path& path, std::string_view bytes);
// The same, from bytes handed over in pieces: `write` each, then `finish` for the error text.
class HostFileWriter {
 public:
  explicit HostFileWriter(const std::filesystem::path& path);
  void write(std::string_view bytes);
  std::optional<std::string> finish();

 private:
  std::filesystem::path path_;
  std::ofstream out_;
};
// Writes a host file whole or not at all: the bytes go to a file beside it, which then replaces
// it. An error text when that failed (the old file, if any, is then untouched).
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);
// The bytes of a host file; nullopt when it cannot be read.
std::optional<std::string> readHostFile(const std::filesystem::path& path);
// Reads a host file whole into the memory `place` gives for its size; false when it cannot be read.
bool readHostFile(const std::filesystem::path& path, const std::function<char*(std::size_t size)>& place);

// Windows wild cards: '*' any run, '?' one character; case-insensitive.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// Fails the n-th call of an operation with a given status: the control surface every part shares.
class Faults {
 public:
  // The n-th call of `op` from now on (1 = the next one) fails with `status`.
  void failNth(const std::string& op, unsigned n, os::DWORD status);
  // Every call of `op` fails with `status` until cleared.
  void failAlways(const std::string& op, os::DWORD status);
  void clear(const std::string& op);
  void clearAll();
  // Counts one call of `op`; the status to fail it with, if any.
  std::optional<os::DWORD> check(const std::string& op);
  unsigned calls(const std::string& op) const;

  // One counter over every call that passes check(), whatever its part and name, for sweeps that
  // fail each call of an operation in turn: the n-th such call from now (1 = the next) fails
  // with `status`; with `andEveryLater`, so does every call after it (a failure whose undo
  // fails too).
  void failSeamCall(unsigned n, os::DWORD status, bool andEveryLater = false);
  unsigned seamCalls() const;
  // The names of the calls counted since the last clearSeamCalls(), in order (the first
  // kMaxSeamCallNames of them, so that a long-lived machine stays small).
  std::vector<std::string> seamCallNames() const;
  // The name of the call failSeamCall made fail; empty while none has.
  std::string failedSeamCall() const;
  // Whether a call failSeamCall made fail was made on the calling thread (the others are the
  // library's own threads, whose calls interleave with the caller's in no fixed order).
  bool failedSeamCallHere() const;
  void clearSeamCalls();  // also drops a pending failSeamCall
  static constexpr std::size_t kMaxSeamCallNames = 1 << 17;

 private:
  struct Plan {
    unsigned calls = 0;
    std::vector<std::pair<unsigned, os::DWORD>> nth;  // absolute call numbers
    std::optional<os::DWORD> always;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Plan> plans_;
  unsigned seamCalls_ = 0;
  std::vector<std::string> seamCallNames_;
  std::optional<std::pair<unsigned, os::DWORD>> seamFailure_;  // absolute call number, status
  bool seamFailureSticky_ = false;
  std::string failedSeamCall_;
  std::vector<std::thread::id> failedSeamCallThreads_;
};

// Every part records the calls it served, with their statuses.
class Journal {
 public:
  struct Entry {
    std::string op;
    std::string detail;
    os::DWORD status;
  };
  void record(std::string op, std::string detail, os::DWORD status);
  std::vector<Entry> entries() const;
  std::vector<Entry> entries(const std::string& op) const;
  unsigned count(const std::string& op) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace emu
