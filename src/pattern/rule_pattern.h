// What the firewall pattern and the GSS exception pattern share: a format-1 container of rule
// text parts, opened part by part and installed line by line through the rule commands.
#pragma once

#include <cstdint>
#include <vector>

#include "os/helpers.h"
#include "qzwfpapi.h"

namespace pattern {

// A format-1 container read whole (ReadFormat1Container), freed on scope exit.
class RulePatternImage {
 public:
  explicit RulePatternImage(const char* path);
  ~RulePatternImage() { os::HeapFreeBlock(image_); }
  RulePatternImage(const RulePatternImage&) = delete;
  RulePatternImage& operator=(const RulePatternImage&) = delete;

  std::int32_t status() const { return status_; }
  std::uint8_t* image() const { return image_; }
  std::uint32_t size() const { return size_; }
  const QZ_CFW_PATTERN_FILE_HEADER& header() const { return *reinterpret_cast<QZ_CFW_PATTERN_FILE_HEADER*>(image_); }

 private:
  std::uint8_t* image_ = nullptr;
  std::uint32_t size_ = 0;
  std::int32_t status_;
};

// One opened rule-text part and the rule type its lines become.
struct RulePart {
  QZ_CFW_PATTERN_PART_HEADER* header;
  std::uint8_t* body;
  std::uint16_t ruleType;  // QZ_CFW_RULE_TYPE_MACRO_GSS or QZ_CFW_RULE_TYPE_GSS
};

// Opens, in place, every part the loaders install, in the order they install them: the macro
// parts (entry type 2) in table order, then the GSS rule parts (entry type 1). Entries of other
// types or with a reserved field set are passed over. Every part is opened before any line is
// installed, so that a damaged file installs nothing: -105 (part header or body outside the
// file), -707 (not sealed), -704, -705 (cannot be decrypted, digest mismatch or lengths outside
// the envelope's limits).
std::int32_t OpenRuleParts(const RulePatternImage& file, std::vector<RulePart>& parts);

// Calls `line` with each line of an opened part, split in place up to the plain length: a CR
// becomes NUL, a LF or NUL ends a line; text behind the last line end is no line. Stops at the
// first non-zero result and returns it.
template <class OnLine>
std::int32_t ForEachPartLine(const QZ_CFW_PATTERN_PART_HEADER& header, std::uint8_t* body, OnLine line) {
  std::uint32_t start = 0;
  for (std::uint32_t i = 0; i < header.plainLength; ++i) {
    std::uint8_t& c = body[i];
    if (c == '\r') {
      c = 0;
    } else if (c == '\n' || c == 0) {
      c = 0;
      if (std::int32_t status = line(reinterpret_cast<char*>(body + start))) return status;
      start = i + 1;
    }
  }
  return 0;
}

// Installs one line as rule (1, index, type); an index already in use is deleted and installed
// again. The last call's result (the deletion's, when that fails).
std::int32_t AddRuleLine(std::uint32_t index, std::uint16_t type, const char* line);

// Lines whose rule index would pass 65535 get this status instead of wrapping onto index 0.
inline constexpr std::int32_t kIndexPastLast = QZ_CFW_RULE_INDEX_RANGE;
inline constexpr std::uint32_t kLastRuleIndex = 0xFFFF;
inline constexpr std::uint16_t kPatternRuleSet = 1;

// Skip statuses of a rule line; a comment takes no index.
inline bool IsCommentLine(std::int32_t status) { return status == QZ_CFW_RULE_COMMENT_LINE; }
inline bool IsEmptyLine(std::int32_t status) { return status == QZ_CFW_RULE_EMPTY_LINE; }

// The internal range deletion of rule set 1: 0, or the status of the driver request that failed.
std::int32_t DeletePatternRules(std::uint32_t first, std::uint32_t last, std::uint16_t type);

// The firewall pattern's lines of one part (exposed for the tool and the tests).
std::int32_t addPatterns(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::uint16_t ruleType);

// Seals the text file `tempPath` into the GSS exception pattern `patternPath`: 0, or 1 (cannot
// open or create), 2 (text under 32 bytes), 4 (read or write failed), 7 (sealing failed). The
// pattern is written beside itself and replaces the old file only once complete.
std::int32_t qzCfwFlushGssRulesToFile(const char* tempPath, const char* patternPath);

// Called after every installed line of a firewall-pattern load with the lines done and the lines
// of all its parts; none by default. For the tool's progress display.
using LoadProgress = void (*)(std::uint32_t done, std::uint32_t total, void* context);
void SetLoadProgress(LoadProgress progress, void* context);

}  // namespace pattern
