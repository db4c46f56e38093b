#include "pattern/container.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "os/helpers.h"
#include "pattern/crypto_envelope.h"

namespace pattern {
namespace {

using QzCommon::Endian::LoadBe16;
using QzCommon::Endian::LoadBe32;
using QzCommon::Endian::StoreBe16;
using QzCommon::Endian::StoreBe32;

constexpr std::int32_t kNoFile = QZ_CFW_E_NO_FILE;
constexpr std::int32_t kIoFailed = QZ_CFW_E_IO;
constexpr std::int32_t kNoMemory = QZ_CFW_E_NO_MEMORY;
constexpr std::int32_t kInvalid = QZ_CFW_E_INVALID;
constexpr std::int32_t kTooLarge = QZ_CFW_E_REPLY_TOO_LARGE;

// Whether the last character is a backslash, read character by character: in a double-byte code
// page the trail byte of a character may be 0x5C.
bool EndsWithBackslash(const std::string& text) {
  bool last = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    last = text[i] == '\\';
    if (os::system().IsDBCSLeadByte(static_cast<os::BYTE>(text[i])) && i + 1 < text.size()) ++i;
  }
  return last;
}

}  // namespace

long StreamLength(os::FILE* f) {
  os::Files& files = os::files();
  if (files.fseek(f, 0, os::SEEK_END_) != 0) return -1;
  long length = files.ftell(f);
  if (files.fseek(f, 0, os::SEEK_SET_) != 0) return -1;
  return length;
}

std::int32_t ReadFileImage(const char* path, std::uint8_t** image, std::uint32_t* size) {
  *image = nullptr;
  *size = 0;
  if (path == nullptr) return kNoFile;
  Stream file(path, "rb");
  if (file.get() == nullptr) return kNoFile;
  long length = StreamLength(file.get());
  if (length <= 0) return kIoFailed;
  if (static_cast<unsigned long>(length) > 0xFFFFFFF0ul) return kNoMemory;
  std::size_t block = std::max<std::size_t>((static_cast<std::size_t>(length) + 15) & ~std::size_t{15}, kHeader2Size);
  auto* data = static_cast<std::uint8_t*>(os::HeapAllocZero(block));
  if (data == nullptr) return kNoMemory;
  os::SIZE_T read = os::files().fread(data, 1, static_cast<os::SIZE_T>(length), file.get());
  if (read != static_cast<os::SIZE_T>(length)) {
    os::HeapFreeBlock(data);
    return kIoFailed;
  }
  *image = data;
  *size = static_cast<std::uint32_t>(length);
  return 0;
}

std::int32_t ReadFormat1Container(const char* path, std::uint8_t** image, std::uint32_t* size) {
  std::int32_t status = ReadFileImage(path, image, size);
  if (status != 0) return status;
  if (!HasPatternMagic(*image, *size)) status = kPatternMagic;
  else if (LoadBe16(*image + 4) != QZ_CFW_PATTERN_FORMAT_1) status = kPatternFormat;
  else status = ContainerToHostOrder(*image, *size, kHeader1Size);
  if (status != 0) {
    os::HeapFreeBlock(*image);
    *image = nullptr;
    *size = 0;
  }
  return status;
}

bool HasPatternMagic(const std::uint8_t* image, std::uint32_t size) {
  return size >= 4 && std::memcmp(image, QZ_CFW_PATTERN_MAGIC, 4) == 0;
}

std::int32_t ContainerToHostOrder(std::uint8_t* image, std::uint32_t size, std::size_t tableOffset) {
  auto* header = reinterpret_cast<QZ_CFW_PATTERN_FILE_HEADER*>(image);
  header->format = LoadBe16(&header->format);
  header->versionWord = LoadBe32(&header->versionWord);
  header->count = LoadBe32(&header->count);
  if (tableOffset > size || header->count > (size - tableOffset) / kEntrySize) return kTooLarge;
  for (std::uint32_t i = 0; i < header->count; ++i) {
    QZ_CFW_PATTERN_ENTRY* e = PatternEntry(image, tableOffset, i);
    e->type = LoadBe16(&e->type);
    e->flags = LoadBe16(&e->flags);
    e->reserved0 = LoadBe32(&e->reserved0);
    e->reserved1 = LoadBe32(&e->reserved1);
    e->offset = LoadBe32(&e->offset);
  }
  return 0;
}

std::int32_t OpenPatternPart(std::uint8_t* image, std::uint32_t size, const QZ_CFW_PATTERN_ENTRY& entry,
                             QZ_CFW_PATTERN_PART_HEADER** header, std::uint8_t** body) {
  if (entry.offset > size || size - entry.offset < kPartHeaderSize) return kTooLarge;
  auto* part = reinterpret_cast<QZ_CFW_PATTERN_PART_HEADER*>(image + entry.offset);
  PartHeaderToHostOrder(*part);
  std::uint32_t available = size - entry.offset - static_cast<std::uint32_t>(kPartHeaderSize);
  if (part->encryptedLength > size || part->plainLength > size || part->encryptedLength > available)
    return kTooLarge;
  if (entry.flags != QZ_CFW_PATTERN_FLAG_SEALED) return kPatternNotSealed;
  std::uint8_t* data = image + entry.offset + kPartHeaderSize;
  switch (DecryptPatternPart(part, data, available)) {
    case kPartOk:
      break;
    case kPartOpenFailed:
      return kPatternDecrypt;
    default:
      return kPatternDamaged;
  }
  *header = part;
  *body = data;
  return 0;
}

std::int32_t ReadPatternVersion(const char* path, std::uint16_t format, std::uint32_t* version) {
  if (path == nullptr) return kNoFile;
  std::uint8_t head[kHeader1Size] = {};
  os::SIZE_T read;
  {
    Stream file(path, "rb");
    if (file.get() == nullptr) return kNoFile;
    read = os::files().fread(head, 1, sizeof head, file.get());
  }
  if (read == 0) return kIoFailed;
  if (!HasPatternMagic(head, static_cast<std::uint32_t>(read))) return kPatternMagic;
  // Only bytes actually read count: a file that ends before the version word has none.
  if (read < 12) return kIoFailed;
  if (format != 0 && LoadBe16(head + 4) != format) return kPatternFormat;
  *version = LoadBe32(head + 8) & QZ_CFW_PATTERN_VERSION_MASK;
  return 0;
}

std::int32_t FindNewestPatternFile(const char* directory, const char* filePattern, char* path, std::uint32_t pathSize,
                                   VersionSource versionOf) {
  if (directory == nullptr || *directory == '\0' || filePattern == nullptr || *filePattern == '\0' || path == nullptr)
    return kInvalid;
  std::string folder = directory;
  if (!EndsWithBackslash(folder)) folder += '\\';
  os::WIN32_FIND_DATAA found{};
  os::HANDLE search = os::files().FindFirstFileA((folder + filePattern).c_str(), &found);
  if (search == os::invalidHandle() || search == nullptr) return kNoMatch;
  std::string best;
  std::uint32_t bestVersion = 0;
  do {
    found.cFileName[sizeof found.cFileName - 1] = '\0';
    std::string candidate = folder + found.cFileName;
    // A path past the system's limit names no file this search could open.
    if (candidate.size() >= os::MAX_PATH) continue;
    std::uint32_t version = 0;
    if (versionOf(&version, candidate.c_str()) == 0 && version > bestVersion) {
      bestVersion = version;
      best = candidate;
    }
  } while (os::files().FindNextFileA(search, &found));
  os::files().FindClose(search);
  if (bestVersion == 0) return kNoFile;
  if (best.size() >= pathSize) return kTooLarge;
  std::memcpy(path, best.c_str(), best.size() + 1);
  return 0;
}

namespace {

// A part record: the entry, the part header with big-endian lengths, the sealed body.
bool SealedRecord(std::uint16_t type, const std::string& plain, std::uint32_t offset, std::string* record) {
  std::string body = plain;
  body.resize((plain.size() + 15) / 16 * 16, '\0');
  QZ_CFW_PATTERN_PART_HEADER header{};
  if (EncryptPatternPart(&header, reinterpret_cast<std::uint8_t*>(body.data()), body.size(),
                         static_cast<std::uint32_t>(plain.size())) != kPartOk)
    return false;
  body.resize(header.encryptedLength);
  PartHeaderToFileOrder(header);
  std::string entry(kEntrySize, '\0');
  StoreBe16(entry.data(), type);
  StoreBe16(entry.data() + 2, QZ_CFW_PATTERN_FLAG_SEALED);
  StoreBe32(entry.data() + 12, offset);
  *record = entry + std::string(reinterpret_cast<const char*>(&header), sizeof header) + body;
  return true;
}

}  // namespace

bool PackFormat1Container(const std::vector<std::pair<std::uint16_t, std::string>>& parts, std::uint32_t versionWord,
                          std::string* image) {
  std::string head(kHeader1Size, '\0');
  std::memcpy(head.data(), QZ_CFW_PATTERN_MAGIC, 4);
  StoreBe16(head.data() + 4, QZ_CFW_PATTERN_FORMAT_1);
  StoreBe32(head.data() + 8, versionWord);
  StoreBe32(head.data() + 12, static_cast<std::uint32_t>(parts.size()));
  std::string table, records, record;
  std::size_t at = kHeader1Size + kEntrySize * parts.size();
  for (const auto& [type, text] : parts) {
    if (!SealedRecord(type, text, static_cast<std::uint32_t>(at + kEntrySize), &record)) return false;
    table += record.substr(0, kEntrySize);
    records += record;
    at += record.size();
  }
  *image = head + table + records;
  return true;
}

}  // namespace pattern
