// The GSS exception pattern beside the executable: the installed exception rules written as
// text, sealed into a one-part container, and installed again from it.
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "common/endian.h"
#include "os/helpers.h"
#include "pattern/container.h"
#include "pattern/crypto_envelope.h"
#include "pattern/rule_pattern.h"
#include "qzwfpapi.h"
#include "rules/rules.h"

namespace pattern {
namespace {

using QzCommon::Endian::StoreBe16;
using QzCommon::Endian::StoreBe32;

constexpr const char* kPatternName = "qzgssxcpt.ptn";
constexpr const char* kTempName = "qzgssxcpt.tmp";
constexpr const char* kNewSuffix = ".new";  // the pattern being written, until it replaces the old one
constexpr const char* kTitleLine = "# GSS Exception Rule Part";
constexpr std::uint32_t kVersionWord = 0x50F00005;
constexpr std::uint32_t kPartOffset = 64;
constexpr long kMinTextSize = 32;

constexpr std::int32_t kFlushCannotOpen = 1;
constexpr std::int32_t kFlushTooShort = 2;
constexpr std::int32_t kFlushIo = 4;
constexpr std::int32_t kFlushSeal = 7;

// drive + folder of the executable + name, or ".\name" when the module name is not known.
std::string BesideExecutable(const char* name) {
  char module[os::MAX_PATH] = {};
  os::DWORD n = os::files().GetModuleFileNameA(nullptr, module, os::MAX_PATH);
  char path[os::MAX_PATH];
  if (n == 0 || n >= os::MAX_PATH) {
    std::snprintf(path, sizeof path, ".\\%s", name);
    return path;
  }
  std::string folder(module, n);
  std::size_t cut = folder.find_last_of("\\/:");
  folder.resize(cut == std::string::npos ? 0 : cut + 1);
  std::snprintf(path, sizeof path, "%s%s", folder.c_str(), name);
  return path;
}

// The header, the entry and its copy, as the writer lays them out in front of the part header.
void WriteContainerHead(std::uint8_t (&head)[kPartOffset]) {
  std::memset(head, 0, sizeof head);
  std::memcpy(head, QZ_CFW_PATTERN_MAGIC, 4);
  StoreBe16(head + 4, QZ_CFW_PATTERN_FORMAT_1);
  StoreBe32(head + 8, kVersionWord);
  StoreBe32(head + 12, 1);
  std::uint8_t* entry = head + kHeader1Size;
  StoreBe16(entry, QZ_CFW_PATTERN_ENTRY_GSS_RULES);
  StoreBe16(entry + 2, QZ_CFW_PATTERN_FLAG_SEALED);
  StoreBe32(entry + 12, kPartOffset);
  std::memcpy(entry + kEntrySize, entry, kEntrySize);
}

bool WriteAll(os::FILE* f, const void* data, std::size_t size) {
  return os::files().fwrite(data, 1, size, f) == size;
}

// Writes the sealed container to `path`: 0, 1 (cannot create) or 4 (a write failed).
std::int32_t WriteSealedPattern(const char* path, QZ_CFW_PATTERN_PART_HEADER header, const std::uint8_t* body) {
  Stream out(path, "wb");
  if (out.get() == nullptr) return kFlushCannotOpen;
  std::uint8_t head[kPartOffset];
  WriteContainerHead(head);
  const std::uint32_t bodySize = header.encryptedLength;
  PartHeaderToFileOrder(header);
  bool ok = WriteAll(out.get(), head, sizeof head) && WriteAll(out.get(), &header, sizeof header) &&
            WriteAll(out.get(), body, bodySize);
  // Data the run-time library still holds is written at close.
  if (out.close() != 0) ok = false;
  return ok ? 0 : kFlushIo;
}

// The text of the exception rules, one line per index from 1 to the limit; false when a write
// failed (the text is then not sealed, so that no pattern with lines missing replaces the old).
bool _SaveGssRulesToFile(os::FILE* f) {
  bool ok = WriteAll(f, kTitleLine, std::strlen(kTitleLine)) && WriteAll(f, "\n", 1);
  for (std::uint32_t i = 1; i <= channel::g_GssExceptLimit; ++i) {
    auto rule = rules::g_GssExcptRuleStr.find(static_cast<std::uint16_t>(i));
    if (rule != rules::g_GssExcptRuleStr.end()) {
      QZ_TRACE(DBG_LEVEL_INFO, "[_SaveGssRulesToFile] Output gss exception rules [%d] [%s]", static_cast<int>(i),
               rule->second.c_str());
      ok = WriteAll(f, rule->second.data(), rule->second.size()) && ok;
    } else {
      QZ_TRACE(DBG_LEVEL_INFO, "[_SaveGssRulesToFile] Output gss exception rules [%d] is empty, so just newline",
               static_cast<int>(i));
    }
    ok = WriteAll(f, "\n", 1) && ok;
  }
  return ok;
}

// The text is written aside and put in place whole, so that a failed write never damages the
// text of the last save, which may be the only copy of its rules (see LoadedParts).
bool WriteRulesText(const std::string& tempPath) {
  const std::string newPath = tempPath + kNewSuffix;
  bool written = false;
  {
    Stream text(newPath.c_str(), "w+t");
    if (text.get() != nullptr) written = _SaveGssRulesToFile(text.get()) && text.close() == 0;
  }
  if (written && os::files().MoveFileExA(newPath.c_str(), tempPath.c_str(), os::MOVEFILE_REPLACE_EXISTING)) return true;
  os::files().remove(newPath.c_str());
  return false;
}

// The text stays beside the sealed pattern: the plain text of the last save.
void SaveGssExceptions() {
  const std::string tempPath = BesideExecutable(kTempName);
  const std::string patternPath = BesideExecutable(kPatternName);
  if (WriteRulesText(tempPath)) {
    std::int32_t status = qzCfwFlushGssRulesToFile(tempPath.c_str(), patternPath.c_str());
    if (status != 0)
      QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwLoadGssExceptFile] qzCfwFlushGssRulesToFile failed (%d)", status);
  }
  DeletePatternRules(1, channel::g_GssExceptLimit, QZ_CFW_RULE_TYPE_GSS);
}

// Lines of one part from index 1: a comment takes no index, an empty line takes one.
std::int32_t AddExceptionLines(const RulePart& part) {
  std::uint32_t n = 1;
  std::int32_t status = ForEachPartLine(*part.header, part.body, [&](const char* line) -> std::int32_t {
    if (n > kLastRuleIndex) return kIndexPastLast;
    std::int32_t r = AddRuleLine(n, part.ruleType, line);
    if (IsCommentLine(r)) return 0;
    if (r != 0 && !IsEmptyLine(r)) return r;
    ++n;
    return 0;
  });
  if (status != 0) {
    if (part.ruleType == QZ_CFW_RULE_TYPE_MACRO_GSS)
      DeletePatternRules(1, kLastRuleIndex, QZ_CFW_RULE_TYPE_MACRO_GSS);
    DeletePatternRules(1, channel::g_GssExceptLimit, QZ_CFW_RULE_TYPE_GSS);
  }
  return status;
}

// The text file of the last save, read whole.
class SavedText {
 public:
  explicit SavedText(const char* path) : status_(ReadFileImage(path, &image_, &size_)) {}
  ~SavedText() { os::HeapFreeBlock(image_); }
  SavedText(const SavedText&) = delete;
  SavedText& operator=(const SavedText&) = delete;
  bool present() const { return status_ == 0; }
  // Without memory for it the load cannot tell which copy holds the rules of the last save.
  bool unreadable() const { return status_ == channel::kNoMemory; }
  // As a part of exception rules, split in place like a sealed part.
  RulePart part() {
    header_ = {};
    header_.plainLength = size_;
    return {&header_, image_, QZ_CFW_RULE_TYPE_GSS};
  }
  bool sameAs(const RulePart& p) const {
    return p.header->plainLength == size_ && std::memcmp(p.body, image_, size_) == 0;
  }

 private:
  std::uint8_t* image_ = nullptr;
  std::uint32_t size_ = 0;
  std::int32_t status_;
  QZ_CFW_PATTERN_PART_HEADER header_{};
};

// A save that wrote the text but could not seal it leaves the text as the only copy of its
// rules: it differs from the one part the sealed pattern holds, or the pattern cannot be read.
// Its rules are then the ones to install. A pattern of another layout is installed as it is.
bool TextIsNewer(std::int32_t patternStatus, const std::vector<RulePart>& parts, const SavedText& text) {
  if (!text.present()) return false;
  if (patternStatus != 0) return true;
  return parts.size() == 1 && parts[0].ruleType == QZ_CFW_RULE_TYPE_GSS && !text.sameAs(parts[0]);
}

std::int32_t _LoadGssExceptFile(const char* path, const char* tempPath) {
  RulePatternImage file(path);
  std::vector<RulePart> parts;
  std::int32_t status = file.status();
  if (status == 0) status = OpenRuleParts(file, parts);
  SavedText text(tempPath);
  if (text.unreadable()) return channel::kNoMemory;
  if (TextIsNewer(status, parts, text)) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[_LoadGssExceptFile] the pattern does not hold the last saved rules, loading %s",
             tempPath);
    parts = {text.part()};
    status = 0;
  }
  if (status != 0) return status;
  for (const RulePart& part : parts)
    if (std::int32_t status = AddExceptionLines(part)) return status;
  return 0;
}

}  // namespace

std::int32_t qzCfwFlushGssRulesToFile(const char* tempPath, const char* patternPath) {
  std::uint8_t* body = nullptr;
  std::uint32_t plain = 0, bodySize = 0;
  {
    Stream text(tempPath, "rb");
    if (text.get() == nullptr) return kFlushCannotOpen;
    long length = StreamLength(text.get());
    if (length < 0) return kFlushIo;
    if (length < kMinTextSize) return kFlushTooShort;
    if (static_cast<unsigned long>(length) > 0x7FFFFFF0ul) return kFlushSeal;
    plain = static_cast<std::uint32_t>(length);
    bodySize = (plain + 15) & ~15u;
    body = static_cast<std::uint8_t*>(os::HeapAllocZero(bodySize));
    if (body == nullptr) return kFlushIo;
    if (os::files().fread(body, 1, plain, text.get()) != plain) {
      os::HeapFreeBlock(body);
      return kFlushIo;
    }
  }
  QZ_CFW_PATTERN_PART_HEADER header{};
  std::int32_t status = EncryptPatternPart(&header, body, bodySize, plain) == kPartOk ? 0 : kFlushSeal;
  if (status == 0) {
    // Written aside and put in place whole: a failed write leaves the old pattern as it was.
    const std::string newPath = std::string(patternPath) + kNewSuffix;
    status = WriteSealedPattern(newPath.c_str(), header, body);
    if (status == 0 && !os::files().MoveFileExA(newPath.c_str(), patternPath, os::MOVEFILE_REPLACE_EXISTING))
      status = kFlushIo;
    if (status != 0) os::files().remove(newPath.c_str());
  }
  os::HeapFreeBlock(body);
  return status;
}

}  // namespace pattern

using namespace pattern;

extern "C" QZ_API std::int32_t QZ_CALL qzCfwLoadGssExceptFile(const char* argument) {
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwLoadGssExceptFile] called (%s)", argument != nullptr ? argument : "Unloading");
  if (argument == nullptr) {
    SaveGssExceptions();
    return 0;
  }
  std::int32_t status =
      _LoadGssExceptFile(BesideExecutable(kPatternName).c_str(), BesideExecutable(kTempName).c_str());
  if (status != 0) QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwLoadGssExceptFile]  _LoadGssExceptFile: failed (%d)", status);
  return status;
}
