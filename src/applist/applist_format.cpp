// Application-list pattern files: the format-2 reader, the part opener, the item walk and the
// two writers. None of these logs.
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "os/helpers.h"
#include "applist/applist.h"
#include "pattern/container.h"
#include "pattern/crypto_envelope.h"
#include "qzwfpapi.h"

namespace applist {

using namespace pattern;  // the containers and their reader
namespace {

using QzCommon::Endian::LoadBe16;
using QzCommon::Endian::LoadBe32;
using QzCommon::Endian::LoadLe32;
using QzCommon::Endian::StoreBe16;
using QzCommon::Endian::StoreBe32;
using QzCommon::Endian::StoreLe32;

constexpr std::int32_t kNoFile = QZ_CFW_E_NO_FILE;
constexpr std::int32_t kIoFailed = QZ_CFW_E_IO;
constexpr std::int32_t kNoMemory = QZ_CFW_E_NO_MEMORY;
constexpr std::int32_t kSealFailed = QZ_CFW_SEAL_FAILED;

constexpr std::size_t kCheckArea = 16;  // check type, digest and reserved rest: bytes 16..79

std::size_t DigestSize(std::uint32_t checkType) {
  if (checkType == QZ_CFW_PATTERN_CHECK_MD5) return 16;
  if (checkType == QZ_CFW_PATTERN_CHECK_SHA1) return 20;
  return 0;
}

// The stored container digest against the one computed over the image (which zeroes 16..79).
bool ContainerDigestMatches(std::uint8_t* image, std::uint32_t size) {
  if (size < kHeader2Size) return false;
  std::uint32_t checkType = LoadLe32(image + kCheckArea);
  std::size_t digestSize = DigestSize(checkType);
  std::uint8_t stored[20];
  std::memcpy(stored, image + kCheckArea + 4, sizeof stored);
  std::uint8_t computed[20] = {};
  if (!ComputePatternFileDigest(image, size, checkType, computed) || digestSize == 0) return false;
  return std::memcmp(stored, computed, digestSize) == 0;
}

// The byte length of a NUL-terminated UTF-16 text in a field of `units` code units.
std::uint32_t TextBytes(const std::uint16_t* text, std::size_t units) {
  std::size_t n = 0;
  while (n < units && text[n] != 0) ++n;
  return static_cast<std::uint32_t>(2 * n);
}

// Reads a list field by field; every read is checked against the plain length first.
class ListReader {
 public:
  ListReader(const std::uint8_t* body, std::uint32_t length) : body_(body), length_(length) {}
  bool fits(std::uint32_t bytes) const { return p_ <= length_ && bytes <= length_ - p_; }
  bool u32(std::uint32_t& v) {
    if (!fits(4)) return false;
    v = LoadBe32(body_ + p_);
    p_ += 4;
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (!fits(2)) return false;
    v = LoadBe16(body_ + p_);
    p_ += 2;
    return true;
  }
  // `bytes` bytes, copied into `out` (of `room` bytes) only when 1 <= bytes < room.
  bool text(std::uint32_t bytes, void* out, std::size_t room) {
    if (!fits(bytes)) return false;
    if (bytes >= 1 && bytes < room) std::memcpy(out, body_ + p_, bytes);
    p_ += bytes;
    return true;
  }
  bool raw(void* out, std::uint32_t bytes) {
    if (!fits(bytes)) return false;
    std::memcpy(out, body_ + p_, bytes);
    p_ += bytes;
    return true;
  }
  bool more() const { return p_ < length_; }

 private:
  const std::uint8_t* body_;
  std::uint32_t length_;
  std::uint32_t p_ = 4;  // behind the list kind
};

bool ReadItem(ListReader& r, QZ_CFW_APPLIST_ITEM& item) {
  return r.u32(item.id) && r.u32(item.nameLength) && r.text(item.nameLength, item.name, sizeof item.name) &&
         r.raw(item.hash, sizeof item.hash) && r.u16(item.platformFlags) && r.u16(item.action) &&
         r.u32(item.pathLength) && r.text(item.pathLength, item.path, sizeof item.path);
}

// Appends the list's plain form: kind, then each item in list order.
void EncodeList(const QZ_CFW_APPLIST& list, std::vector<std::uint8_t>& out) {
  auto u32 = [&out](std::uint32_t v) {
    std::uint8_t b[4];
    StoreBe32(b, v);
    out.insert(out.end(), b, b + 4);
  };
  auto u16 = [&out](std::uint16_t v) {
    std::uint8_t b[2];
    StoreBe16(b, v);
    out.insert(out.end(), b, b + 2);
  };
  auto bytes = [&out](const void* p, std::size_t n) {
    auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  u32(list.kind);
  for (std::uint32_t i = 0; list.items != nullptr && i < list.count; ++i) {
    const QZ_CFW_APPLIST_ITEM& item = list.items[i];
    std::uint32_t nameBytes = TextBytes(item.name, sizeof item.name / 2);
    std::uint32_t pathBytes = TextBytes(item.path, sizeof item.path / 2);
    u32(item.id);
    u32(nameBytes);
    bytes(item.name, nameBytes);
    bytes(item.hash, sizeof item.hash);
    u16(item.platformFlags);
    u16(item.action);
    u32(pathBytes);
    bytes(item.path, pathBytes);
  }
}

// Creates or truncates a file and writes all bytes: -2, or -5 for a short write, after which
// the incomplete file is removed.
std::int32_t WriteWholeFile(const char* path, const void* data, std::size_t size) {
  os::FILE* f = os::files().fopen(path, "w+b");
  if (f == nullptr) return kNoFile;
  os::SIZE_T written = size == 0 ? 0 : os::files().fwrite(data, 1, size, f);
  bool closed = os::files().fclose(f) == 0;
  if (written == size && closed) return 0;
  os::files().remove(path);
  return kIoFailed;
}

// One sealed part of the writer: its header (lengths big-endian) and encrypted body.
struct SealedPart {
  QZ_CFW_PATTERN_PART_HEADER header{};
  std::uint8_t* body = nullptr;
  std::uint32_t bodySize = 0;
};

std::int32_t SealListFile(const char* path, SealedPart& part) {
  std::uint32_t plain = 0;
  std::int32_t status = ReadFileImage(path, &part.body, &plain);
  if (status != 0) return status;
  part.bodySize = (plain + 15) & ~15u;
  // Plaintexts under 17 bytes cannot be sealed: the key block's positions would lie outside.
  if (EncryptPatternPart(&part.header, part.body, part.bodySize, plain) != kPartOk) return kSealFailed;
  PartHeaderToFileOrder(part.header);
  return 0;
}

void FreeParts(std::vector<SealedPart>& parts) {
  for (SealedPart& p : parts) os::HeapFreeBlock(p.body);
  parts.clear();
}

}  // namespace

std::int32_t CheckPatternImage(std::uint8_t* image, std::uint32_t size) {
  std::uint16_t format = LoadBe16(image + 4);
  if (!HasPatternMagic(image, size)) return kPatternMagic;
  if (format == QZ_CFW_PATTERN_FORMAT_1) return kPatternDigest;  // format 1 carries no container digest
  if (format == QZ_CFW_PATTERN_FORMAT_2 && !ContainerDigestMatches(image, size)) return kPatternDigest;
  return ContainerToHostOrder(image, size, kHeader2Size);
}

std::int32_t WalkAppList(const QZ_CFW_PATTERN_PART_HEADER& header, const std::uint8_t* body, std::uint16_t platformMask,
                         std::int32_t kindMask, PFN_APPLIST_ITEM fn, std::uintptr_t context) {
  // The kind is read only when the plaintext holds it.
  if (header.plainLength < 4) return 0;
  std::uint32_t kind = LoadBe32(body);
  if ((kind & static_cast<std::uint32_t>(kindMask)) == 0) return 0;
  if (header.plainLength < 5) return 0;
  ListReader reader(body, header.plainLength);
  std::int32_t r = 0;
  while (reader.more()) {
    QZ_CFW_APPLIST_ITEM item{};
    if (!ReadItem(reader, item)) return r;
    if ((item.platformFlags & platformMask) == 0) continue;
    r = fn(&item, kind, context);
    if (r < 0) return r;
  }
  return r;
}

}  // namespace applist

using namespace applist;

extern "C" QZ_API std::int32_t QZ_CALL ReadPatternFile(const char* path, QZ_CFW_PATTERN_FILE_HEADER** header,
                                                       std::uint16_t* format, std::uint8_t** image,
                                                       std::uint32_t* size) {
  if (header) *header = nullptr;
  if (format) *format = 0;
  if (image) *image = nullptr;
  if (size) *size = 0;
  if (header == nullptr || format == nullptr || image == nullptr || size == nullptr) return -22;
  std::uint8_t* block = nullptr;
  std::uint32_t length = 0;
  std::int32_t status = ReadFileImage(path, &block, &length);
  if (status != 0) return status;
  status = CheckPatternImage(block, length);
  if (status != 0) {
    os::HeapFreeBlock(block);
    return status;
  }
  *header = reinterpret_cast<QZ_CFW_PATTERN_FILE_HEADER*>(block);
  *image = block;
  *format = reinterpret_cast<QZ_CFW_PATTERN_FILE_HEADER*>(block)->format;
  *size = length;
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL GetPatternFileVersion(const char* path, std::uint32_t* version) {
  if (version == nullptr) return -22;
  std::uint32_t v = 0;
  std::int32_t status = ReadPatternVersion(path, 0, &v);
  if (status == 0) *version = v;
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL GetPatternSubPart(QZ_CFW_PATTERN_SUBPART* part, std::uint16_t typeMask) {
  if (part == nullptr || part->image == nullptr) return -22;
  if ((part->entry.type & typeMask) == 0 || !EntryReservedClear(part->entry)) return kNotOfType;
  return OpenPatternPart(part->image, part->fileSize, part->entry, &part->header, &part->body);
}

extern "C" QZ_API std::int32_t QZ_CALL addAppListPatterns(const QZ_CFW_PATTERN_PART_HEADER* header,
                                                          const std::uint8_t* body, std::uint16_t platformMask,
                                                          std::int32_t kindMask, PFN_APPLIST_ITEM fn,
                                                          std::uintptr_t context) {
  if (header == nullptr || body == nullptr || fn == nullptr) return -22;
  return WalkAppList(*header, body, platformMask, kindMask, fn, context);
}

extern "C" QZ_API std::int32_t QZ_CALL PutPatternSubPartNoEncFile(QZ_CFW_APPLIST* const* lists,
                                                                  const char* const* paths, std::int32_t count) {
  if (lists == nullptr || paths == nullptr) return 0;
  for (std::int32_t i = 0; i < count; ++i) {
    if (lists[i] == nullptr || paths[i] == nullptr) return 0;
    std::vector<std::uint8_t> plain;
    EncodeList(*lists[i], plain);
    std::int32_t status = WriteWholeFile(paths[i], plain.data(), plain.size());
    if (status != 0) return status;
  }
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL PutPatternEncFileAppList(const char* outputPath,
                                                                QZ_CFW_PATTERN_ENTRY* const* entries,
                                                                const char* const* inputPaths, std::uint32_t count,
                                                                std::uint32_t version) {
  if (outputPath == nullptr || (count != 0 && (entries == nullptr || inputPaths == nullptr))) return -22;
  for (std::uint32_t i = 0; i < count; ++i)
    if (entries[i] == nullptr || inputPaths[i] == nullptr) return -22;
  std::vector<SealedPart> parts(count);
  std::uint64_t total = kHeader2Size;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int32_t status = SealListFile(inputPaths[i], parts[i]);
    if (status != 0) {
      FreeParts(parts);
      return status;
    }
    total += kEntrySize + kEntrySize + kPartHeaderSize + parts[i].bodySize;
  }
  auto* image = total <= 0xFFFFFFFFu ? static_cast<std::uint8_t*>(os::HeapAllocZero(static_cast<os::SIZE_T>(total)))
                                     : nullptr;
  if (image == nullptr) {
    FreeParts(parts);
    return kNoMemory;
  }
  std::memcpy(image, QZ_CFW_PATTERN_MAGIC, 4);
  StoreBe16(image + 4, QZ_CFW_PATTERN_FORMAT_2);
  StoreBe32(image + 8, version & QZ_CFW_PATTERN_VERSION_MASK);
  StoreBe32(image + 12, count);
  std::size_t record = kHeader2Size + kEntrySize * count;
  for (std::uint32_t i = 0; i < count; ++i) {
    QZ_CFW_PATTERN_ENTRY& e = *entries[i];
    e = {};
    StoreBe16(&e.type, QZ_CFW_PATTERN_ENTRY_APPLIST);
    StoreBe16(&e.flags, QZ_CFW_PATTERN_FLAG_SEALED);
    StoreBe32(&e.offset, static_cast<std::uint32_t>(record + kEntrySize));
    std::memcpy(image + kHeader2Size + kEntrySize * i, &e, kEntrySize);
    std::memcpy(image + record, &e, kEntrySize);
    std::memcpy(image + record + kEntrySize, &parts[i].header, kPartHeaderSize);
    std::memcpy(image + record + kEntrySize + kPartHeaderSize, parts[i].body, parts[i].bodySize);
    record += kEntrySize + kPartHeaderSize + parts[i].bodySize;
  }
  std::uint8_t digest[20];
  ComputePatternFileDigest(image, static_cast<std::size_t>(total), QZ_CFW_PATTERN_CHECK_SHA1, digest);
  std::memcpy(image + kCheckArea + 4, digest, sizeof digest);
  StoreLe32(image + kCheckArea, QZ_CFW_PATTERN_CHECK_SHA1);
  std::int32_t status = WriteWholeFile(outputPath, image, static_cast<std::size_t>(total));
  os::HeapFreeBlock(image);
  FreeParts(parts);
  return status;
}
