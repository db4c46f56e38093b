// The "QZFP" pattern container every pattern file shares: reading a file into one heap block,
// the header and part table in host order, opening a part where it lies, the version of a file,
// the newest file of a directory, and packing a format-1 container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/os.h"
#include "qzwfpapi.h"

namespace pattern {

inline constexpr std::int32_t kPatternLoaded = QZ_CFW_E_PATTERN_LOADED;
inline constexpr std::int32_t kPatternFormat = QZ_CFW_E_PATTERN_FORMAT;
inline constexpr std::int32_t kPatternMagic = QZ_CFW_E_PATTERN_MAGIC;
inline constexpr std::int32_t kPatternDecrypt = QZ_CFW_E_PATTERN_DECRYPT;
inline constexpr std::int32_t kPatternDamaged = QZ_CFW_E_PATTERN_DAMAGED;
inline constexpr std::int32_t kPatternNotLoaded = QZ_CFW_E_PATTERN_NOT_LOADED;
inline constexpr std::int32_t kPatternNotSealed = QZ_CFW_E_PATTERN_NOT_SEALED;
inline constexpr std::int32_t kPatternDigest = QZ_CFW_E_PATTERN_DIGEST;
inline constexpr std::int32_t kNoMatch = QZ_CFW_E_NO_MATCH;  // nothing matches a directory search
inline constexpr std::int32_t kNotOfType = QZ_CFW_E_NOT_READY;  // an entry of another type, or a reserved field set

inline constexpr std::size_t kHeader1Size = sizeof(QZ_CFW_PATTERN_FILE_HEADER);
inline constexpr std::size_t kHeader2Size = sizeof(QZ_CFW_PATTERN_FILE_HEADER2);
inline constexpr std::size_t kEntrySize = sizeof(QZ_CFW_PATTERN_ENTRY);
inline constexpr std::size_t kPartHeaderSize = sizeof(QZ_CFW_PATTERN_PART_HEADER);

// Where the part table starts for a format.
inline std::size_t PartTableOffset(std::uint16_t format) { return format == QZ_CFW_PATTERN_FORMAT_1 ? kHeader1Size : kHeader2Size; }

// Closes a run-time library stream once.
class Stream {
 public:
  Stream(const char* path, const char* mode) : f_(os::files().fopen(path, mode)) {}
  ~Stream() { close(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  os::FILE* get() const { return f_; }
  // The run-time library's result, EOF when nothing was open.
  int close() {
    int r = f_ != nullptr ? os::files().fclose(f_) : -1;
    f_ = nullptr;
    return r;
  }

 private:
  os::FILE* f_;
};

// The stream's length, or -1.
long StreamLength(os::FILE* f);

// Reads a whole file into a zero-filled block of the process heap: its length rounded up to a
// multiple of 16 and never less than a format-2 header, so that header fields can be looked at
// whatever the file's length. -2 (cannot open), -12 (no memory), -5 (nothing read).
std::int32_t ReadFileImage(const char* path, std::uint8_t** image, std::uint32_t* size);

// A format-1 container (the firewall and GSS exception patterns) read whole, its header and part
// table in host order: -2, -12, -5 as ReadFileImage, -703 (magic), -702 (format), -105 (the part
// table does not lie inside the file). The block is freed on failure.
std::int32_t ReadFormat1Container(const char* path, std::uint8_t** image, std::uint32_t* size);

// True when the first four bytes of the image say "QZFP".
bool HasPatternMagic(const std::uint8_t* image, std::uint32_t size);

// The header's format, version word and count, then `count` entries at `tableOffset`, to host
// order in place. -105 when the table does not lie inside the file (nothing converted past the
// header).
std::int32_t ContainerToHostOrder(std::uint8_t* image, std::uint32_t size, std::size_t tableOffset);

// The i-th entry of a table converted by ContainerToHostOrder.
inline QZ_CFW_PATTERN_ENTRY* PatternEntry(std::uint8_t* image, std::size_t tableOffset, std::uint32_t i) {
  return reinterpret_cast<QZ_CFW_PATTERN_ENTRY*>(image + tableOffset + kEntrySize * i);
}
inline bool EntryReservedClear(const QZ_CFW_PATTERN_ENTRY& e) { return e.reserved0 == 0 && e.reserved1 == 0; }

// Opens the part an entry points at, in place: the part header's lengths to host order, then
// the checks and the decryption. -105 (header or body outside the file), -707 (not sealed),
// -704, -705 (DecryptPatternPart 2 and 3; an envelope that breaks its limits counts as damaged).
// A part can be opened once.
std::int32_t OpenPatternPart(std::uint8_t* image, std::uint32_t size, const QZ_CFW_PATTERN_ENTRY& entry,
                             QZ_CFW_PATTERN_PART_HEADER** header, std::uint8_t** body);

// The version (low 20 bits of the version word) from the first 32 bytes of a file. `format` 0
// takes any format, else a different one gives -702. -2, -5, -703.
std::int32_t ReadPatternVersion(const char* path, std::uint16_t format, std::uint32_t* version);

// The file with the highest version among the matches of directory + filePattern, by
// `versionOf`; ties keep the earlier match. -22 (missing argument), -4 (no match), -2 (no
// version above 0), -105 (does not fit the output).
using VersionSource = std::int32_t (*)(std::uint32_t* version, const char* path);
std::int32_t FindNewestPatternFile(const char* directory, const char* filePattern, char* path, std::uint32_t pathSize,
                                   VersionSource versionOf);

// A format-1 container of `parts` (type, plain text), each sealed under the installation's keys:
// the header, the part table, then per part its entry, header and body. False, with `image`
// untouched, when a part cannot be sealed (its text must hold 17 bytes to 256 MiB).
bool PackFormat1Container(const std::vector<std::pair<std::uint16_t, std::string>>& parts, std::uint32_t versionWord,
                          std::string* image);

}  // namespace pattern
