// The firewall pattern: its macro and GSS rule parts installed through the rule commands, the
// driver's record of the loaded version, the version of a file and the newest file of a folder.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "os/helpers.h"
#include "pattern/container.h"
#include "pattern/rule_pattern.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace pattern {
namespace {

constexpr std::uint32_t kSettingPatternVersion = 3;
constexpr std::uint32_t kSettingGssExceptLimit = 7;
constexpr std::uint32_t kAskValue = 0xFFFFFFFF;
constexpr const char* kGssPassModeValue = "EnableGssPassMode";

LoadProgress g_progress = nullptr;
void* g_progressContext = nullptr;

// The progress of one load: lines installed of the lines of all its parts.
struct LoadCount {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
};
LoadCount* g_count = nullptr;

void LineInstalled() {
  if (g_progress == nullptr || g_count == nullptr) return;
  ++g_count->done;
  g_progress(g_count->done, g_count->total, g_progressContext);
}

std::uint32_t CountLines(const RulePart& part) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < part.header->plainLength; ++i) n += part.body[i] == '\n' || part.body[i] == 0;
  return n;
}

// The driver's record of the loaded pattern version (0: none).
std::int32_t LoadedVersion(std::uint32_t* version) {
  channel::QZ_CFW_SETTING_REQUEST reply{};
  std::int32_t status = channel::SendSetting(kSettingPatternVersion, kAskValue, 0, &reply);
  if (status == 0) *version = reply.value;
  return status;
}

std::int32_t ReportVersion(std::uint32_t version) {
  channel::QZ_CFW_SETTING_REQUEST reply{};
  return channel::SendSetting(kSettingPatternVersion, version, 1, &reply);
}

std::int32_t AskGssExceptLimit(std::uint32_t* limit) {
  channel::QZ_CFW_SETTING_REQUEST reply{};
  std::int32_t status = channel::SendSetting(kSettingGssExceptLimit, 0, 0, &reply);
  if (status == 0) *limit = reply.value & 0xFFFF;
  return status;
}

bool GssPassModeOn() {
  return os::ReadRegDword(os::hkeyLocalMachine(), channel::kPfwKey, kGssPassModeValue, 0) == 1;
}

// One line at index n; in pass mode its action reads ACCEPT.
std::int32_t AddPatternLine(std::uint32_t n, std::uint16_t ruleType, const char* line, bool passMode) {
  char* replaced = nullptr;
  if (passMode) {
    replaced = rules::RuleReplaceAction(line);
    QZ_TRACE(DBG_LEVEL_INFO, replaced != nullptr ? "GSS_Pass RuleReplaceAction success"
                                                 : "GSS_Pass RuleReplaceAction false");
  }
  std::int32_t status = AddRuleLine(n, ruleType, replaced != nullptr ? replaced : line);
  std::free(replaced);
  return status;
}

// The rule indices a part installed its lines at: first up to, not including, next.
struct PartIndices {
  std::uint32_t first = 1, next = 1;
};

// After a failed line: what the part installed, and only that. A macro part installs no GSS
// rule, so the exception rules and the GSS rules of others stay.
void UndoPart(std::uint16_t ruleType, const PartIndices& added) {
  if (added.next > added.first) DeletePatternRules(added.first, added.next - 1, ruleType);
}

// Installs the part's lines; `added` says where they went, also when a line failed.
std::int32_t AddPartLines(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::uint16_t ruleType,
                          PartIndices& added) {
  const bool passMode = GssPassModeOn();
  if (passMode) QZ_TRACE(DBG_LEVEL_TRACE, "[addPatterns] GssPassMode = 1");
  if (ruleType == QZ_CFW_RULE_TYPE_GSS) {
    std::uint32_t limit = 0;
    if (std::int32_t status = AskGssExceptLimit(&limit)) return status;
    added.first = added.next = limit + 1;
  }
  if (header->plainLength == 0) return 0;
  std::uint32_t& n = added.next;
  return ForEachPartLine(*header, body, [&](const char* line) -> std::int32_t {
    if (n > kLastRuleIndex) return kIndexPastLast;
    std::int32_t r = AddPatternLine(n, ruleType, line, passMode);
    if (IsCommentLine(r) || IsEmptyLine(r)) return 0;
    if (r != 0) return r;
    ++n;
    LineInstalled();
    return 0;
  });
}

// Every part of the file, or none: a failed part takes back what the earlier parts of the same
// load installed (parts of one type each start at the same first index).
std::int32_t InstallParts(std::vector<RulePart>& parts) {
  LoadCount count;
  for (const RulePart& p : parts) count.total += CountLines(p);
  g_count = &count;
  std::map<std::uint16_t, PartIndices> installed;  // by rule type, the widest span of its parts
  std::int32_t status = 0;
  for (RulePart& p : parts) {
    PartIndices added;
    status = AddPartLines(p.header, p.body, p.ruleType, added);
    PartIndices& span = installed.try_emplace(p.ruleType, added).first->second;
    span.next = std::max(span.next, added.next);
    if (status != 0) break;
  }
  g_count = nullptr;
  if (status != 0)
    for (const auto& [type, span] : installed) UndoPart(type, span);
  return status;
}

// The pattern's macros and its GSS rules above the exception limit (the process forgets the
// macros the driver forgets), the stream filters once no GSS filter is left: the status of the
// first failing step.
std::int32_t RemovePatternRules() {
  std::uint32_t limit = 0;
  std::int32_t status = AskGssExceptLimit(&limit);
  if (status == 0) status = DeletePatternRules(1, kLastRuleIndex, QZ_CFW_RULE_TYPE_MACRO_GSS);
  if (status == 0 && limit < kLastRuleIndex) status = DeletePatternRules(limit + 1, kLastRuleIndex, QZ_CFW_RULE_TYPE_GSS);
  if (wfp::isGSSFlowEstablishedFilterExist() == 0) wfp::DeleteGssStreamFilters();
  return status;
}

std::int32_t LoadPatternFile(const char* path) {
  std::uint32_t loaded = 0;
  if (std::int32_t status = LoadedVersion(&loaded)) return status;
  if (loaded != 0) return kPatternLoaded;
  std::uint32_t version = 0;
  {
    RulePatternImage file(path);
    if (file.status() != 0) return file.status();
    std::vector<RulePart> parts;
    if (std::int32_t status = OpenRuleParts(file, parts)) return status;
    version = file.header().versionWord & QZ_CFW_PATTERN_VERSION_MASK;
    // The driver takes version 0 for "none loaded": such a pattern could never be unloaded.
    if (version == 0) return QZ_CFW_E_PATTERN_FORMAT;
    if (std::int32_t status = InstallParts(parts)) return status;
  }
  std::int32_t status = ReportVersion(version);
  // A pattern the driver does not know as loaded could never be unloaded: take it back.
  if (status != 0) RemovePatternRules();
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwLoadPatternFile] Ret=%d (0x%X))", status, static_cast<unsigned>(status));
  return status;
}

std::int32_t UnloadPatternFile() {
  std::uint32_t loaded = 0;
  if (std::int32_t status = LoadedVersion(&loaded)) return status;
  if (loaded == 0) return kPatternNotLoaded;
  std::int32_t status = RemovePatternRules();
  if (status == 0) status = ReportVersion(0);
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwLoadPatternFile] Ret=%d (0x%X))", status, static_cast<unsigned>(status));
  return status;
}

}  // namespace

void SetLoadProgress(LoadProgress progress, void* context) {
  g_progress = progress;
  g_progressContext = context;
}

std::int32_t addPatterns(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::uint16_t ruleType) {
  PartIndices added;
  std::int32_t status = AddPartLines(header, body, ruleType, added);
  if (status != 0) UndoPart(ruleType, added);
  return status;
}

}  // namespace pattern

using namespace pattern;

extern "C" QZ_API std::int32_t QZ_CALL qzCfwLoadPatternFile(const char* path) {
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwLoadPatternFile] called (%s)", path != nullptr ? path : "Unloading");
  return path != nullptr ? LoadPatternFile(path) : UnloadPatternFile();
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetPatternVersion(std::uint32_t* version, const char* path) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetPatternVersion] enter");
  if (version == nullptr) return channel::kInvalidArgument;
  *version = 0;
  if (path != nullptr) return ReadPatternVersion(path, QZ_CFW_PATTERN_FORMAT_1, version);
  return LoadedVersion(version);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetLastPatternFile(const char* directory, const char* filePattern,
                                                               char* path, std::uint32_t pathSize) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetLastPatternFile] enter");
  return FindNewestPatternFile(directory, filePattern, path, pathSize, &qzCfwGetPatternVersion);
}
