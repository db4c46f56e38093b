#include "pattern/rule_pattern.h"

#include "pattern/container.h"
#include "rules/rules.h"

namespace pattern {

RulePatternImage::RulePatternImage(const char* path) : status_(ReadFormat1Container(path, &image_, &size_)) {}

namespace {

// The rule type of an entry type, or 0 for one no rule loader takes.
std::uint16_t RuleTypeOf(std::uint16_t entryType) {
  if (entryType == QZ_CFW_PATTERN_ENTRY_GSS_MACROS) return QZ_CFW_RULE_TYPE_MACRO_GSS;
  if (entryType == QZ_CFW_PATTERN_ENTRY_GSS_RULES) return QZ_CFW_RULE_TYPE_GSS;
  return 0;
}

}  // namespace

std::int32_t OpenRuleParts(const RulePatternImage& file, std::vector<RulePart>& parts) {
  parts.clear();
  const std::uint32_t count = file.header().count;
  for (std::uint16_t pass : {QZ_CFW_PATTERN_ENTRY_GSS_MACROS, QZ_CFW_PATTERN_ENTRY_GSS_RULES}) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const QZ_CFW_PATTERN_ENTRY& entry = *PatternEntry(file.image(), kHeader1Size, i);
      if (entry.type != pass || !EntryReservedClear(entry)) continue;
      RulePart part{nullptr, nullptr, RuleTypeOf(pass)};
      if (std::int32_t status = OpenPatternPart(file.image(), file.size(), entry, &part.header, &part.body))
        return status;
      parts.push_back(part);
    }
  }
  return 0;
}

std::int32_t AddRuleLine(std::uint32_t index, std::uint16_t type, const char* line) {
  const auto n = static_cast<std::uint16_t>(index);
  std::int32_t status = qzCfwAddRule(kPatternRuleSet, n, type, line, nullptr, 0);
  if (status != QZ_CFW_RULE_EXISTS) return status;
  status = qzCfwDelRule(kPatternRuleSet, n, type);
  if (status != 0) return status;
  return qzCfwAddRule(kPatternRuleSet, n, type, line, nullptr, 0);
}

std::int32_t DeletePatternRules(std::uint32_t first, std::uint32_t last, std::uint16_t type) {
  return rules::DeleteRuleRange(kPatternRuleSet, static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last),
                                type);
}

}  // namespace pattern
