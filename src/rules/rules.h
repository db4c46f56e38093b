// Rule text: GSS rule lines and macro definitions parsed into the driver's records, and the
// process-wide macro list that address and port fields may name.
//
// Field parsers take the text position and return the position after the field, or nullptr on
// failure. `field` is the line's field number used in error messages; 0 reports nothing.
// No lock: callers serialise parsing and macro changes (the service issues rule commands one at
// a time).
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qzwfpapi.h"

// One macro definition; kind 3 specs point at it. Items follow the record in the same block.
struct QZ_CFW_MACRO {
  QZ_CFW_MACRO* next;  // next in definition order
  char name[32];       // case-sensitive
  std::uint16_t mask;  // rule type it was defined under; lookups match it bitwise
  std::uint32_t kind;  // rules::kMacroAddressList or rules::kMacroPortList
  std::uint32_t count;
  // The rule it was given to the driver as; unknown for a definition read back from the driver.
  bool originKnown;
  std::uint16_t ruleSet, index;

  const QZ_CFW_ADDR_SPEC* addresses() const { return reinterpret_cast<const QZ_CFW_ADDR_SPEC*>(this + 1); }
  const QZ_CFW_PORT_SPEC* ports() const { return reinterpret_cast<const QZ_CFW_PORT_SPEC*>(this + 1); }
};

namespace rules {

inline constexpr std::uint32_t kMacroAddressList = 0;
inline constexpr std::uint32_t kMacroPortList = 3;
inline constexpr std::uint16_t kGssMacroMask = 2;  // GSS rules see the macros of rule type 2

// ParseGSScanRule's results besides the skip statuses QZ_CFW_RULE_COMMENT_LINE / _EMPTY_LINE.
inline constexpr std::int32_t kGssRuleValid = 1;
inline constexpr std::int32_t kGssRuleInvalid = 0;

inline constexpr std::size_t kMaxContentLength = 2047;

// `rule` must be zero-filled; on failure it is partly filled and must not be used.
// isException: 1 when the line has no content field (or an empty one), 0 when it has content.
std::int32_t ParseGSScanRule(const char* line, QZ_CFW_GSS_RULE* rule, std::uint32_t* isException);

// The rules a deletion request addresses: one rule set, the indices first to last.
struct RuleScope {
  std::uint16_t ruleSet, first, last;
  bool coversEveryIndex() const { return first <= 1 && last == 0xFFFF; }
};

// Appends one macro to the list: 0, QZ_CFW_RULE_SYNTAX_ERROR, _COMMENT_LINE, _EMPTY_LINE or
// QZ_CFW_RULE_NO_MEMORY (list unchanged). `ruleSet` and `index` name the driver's rule it came
// with; without them its origin is unknown.
std::int32_t ParseMacroDefinition(const char* line, std::uint16_t mask);
std::int32_t ParseMacroDefinition(const char* line, std::uint16_t mask, std::uint16_t ruleSet, std::uint16_t index);

// Removes every macro whose mask shares a bit with `mask`, and every macro whose items name a
// removed one, so that no macro is left pointing at freed memory.
void DeleteMacros(std::uint16_t mask);
// The same, only for the macros of the rules in `scope`, as the driver forgets them; a macro of
// unknown origin goes when the scope covers every index of a set.
void DeleteMacros(std::uint16_t mask, const RuleScope& scope);

// The line with its action field replaced by ACCEPT and CR LF appended, from malloc (release
// with free); nullptr when there is nothing to replace.
char* RuleReplaceAction(const char* line);

// The oldest macro visible under `mask` with the name at `text`.
const char* FindMacro(const char* text, QZ_CFW_MACRO** out, std::uint16_t mask);
// First characters of the names in the list: most address and port fields are numbers, and a
// test of their first character in line spares them the look-up.
extern std::bitset<256> g_MacroNameStarts;

// Head of the macro list, oldest first (follow `next`).
const QZ_CFW_MACRO* FirstMacro();

// Field parsers.
struct KeywordTable {
  static constexpr int kMaxEntries = 16;
  const char* const* entries;  // upper case letters and digits
  int count;
  const char* message;
  // By a word's first character (either case): the first entry starting with it, and after
  // each entry the next one with the same first character; 1-based, 0 ends.
  unsigned char byFirst[256] = {};
  unsigned char nextSameFirst[kMaxEntries] = {};

  constexpr KeywordTable(const char* const* entries_, int count_, const char* message_)
      : entries(entries_), count(count_), message(message_) {
    if (count < 0 || count > kMaxEntries) throw std::length_error("keyword table too large");
    for (int i = count - 1; i >= 0; --i) {
      const auto first = static_cast<unsigned char>(entries[i][0]);
      const auto lower = static_cast<unsigned char>(first >= 'A' && first <= 'Z' ? first + 32 : first);
      nextSameFirst[i] = byFirst[first];
      byFirst[first] = byFirst[lower] = static_cast<unsigned char>(i + 1);
    }
  }
};
const char* ParseKeyword(const char* text, std::uint32_t* out, const KeywordTable& table, int field);
const char* ParseNumber(const char* text, std::int32_t* out, bool required, bool noNegative);
const char* ParseIPv4Address(const char* text, std::uint32_t* out);
const char* ParseAddressSpec(const char* text, QZ_CFW_ADDR_SPEC* spec, int field, std::uint16_t mask);
const char* ParsePortSpec(const char* text, QZ_CFW_PORT_SPEC* spec, int field, std::uint16_t mask);
const char* ParseEventSpec(const char* text, QZ_CFW_EVENT_SPEC* event, int field);

// Logs "rule parse error : <text>" at the error level.
void ReportRuleParseError(const char* message, int field);
// The text that ReportRuleParseError logs, e.g. "Invalid protocol name at 3rd field.".
std::string RuleParseErrorText(const char* message, int field);
inline constexpr const char* kDelimiterMessage = "Delimiter error after %s field.";

// While one lives on a thread, it receives the first parse error text reported there (it is
// logged all the same). For callers that show errors themselves, such as the tool's lint.
class ParseErrorCapture {
 public:
  ParseErrorCapture();
  ~ParseErrorCapture();
  ParseErrorCapture(const ParseErrorCapture&) = delete;
  ParseErrorCapture& operator=(const ParseErrorCapture&) = delete;
  const std::string& text() const { return text_; }  // empty when nothing was reported
  void clear() { text_.clear(); }

 private:
  friend void ReportRuleParseError(const char*, int);
  std::string text_;
  ParseErrorCapture* outer_;
};

// Sets an empty macro list aside the live one for its lifetime, then frees its own macros and
// puts the live list back. Lets the tool lint a rule text beside an attached library.
class ScopedMacroList {
 public:
  ScopedMacroList();
  ~ScopedMacroList();
  ScopedMacroList(const ScopedMacroList&) = delete;
  ScopedMacroList& operator=(const ScopedMacroList&) = delete;

 private:
  QZ_CFW_MACRO* savedHead_;
  QZ_CFW_MACRO* savedTail_;
};

// Rule sets in the order of their declaration, duplicates kept; filter weights follow it.
extern std::vector<std::uint16_t> g_RuleSetOrder;

// True from the first rule-set declaration of a batch until a rule of the batch was converted.
extern bool g_RuleSetDeclPending;
// Latched once the registry said that ACL rules are not to be converted.
extern bool g_DisableAcl;

// ---- GSS exception rules ----

// By rule index: the identifiers of the rule's filters in the order added, and its text.
extern std::map<std::uint16_t, std::vector<std::uint64_t>> g_GssExcptRuleFilterId;
extern std::map<std::uint16_t, std::string> g_GssExcptRuleStr;

// Stores a converted exception rule; an index already present keeps its old entries.
void InsertGssExceptRule(std::uint16_t index, const std::vector<std::uint64_t>& filterIds, const char* text);
// Deletes the exception rules first to last, inclusive: 0.
std::int32_t _gss_except_rule_filter_delete(std::uint16_t first, std::uint16_t last);

// Filters of rules the driver forgot in answering a range or set deletion whose deletion the
// engine refused: nothing else names them, so every later deletion command tries again.
extern std::set<std::uint64_t> g_UndeletedFilterIds;

// The work of qzCfwInternalDelRuleRangeEx: the status of the first driver request that failed
// (its filters and macros are then kept), or -5 when the driver never stopped naming filters.
std::int32_t DeleteRuleRange(std::uint16_t ruleSet, std::uint16_t start, std::uint16_t end, std::uint16_t type);

// Frees the macro list, forgets the declared rule sets and the exception rules, and puts the
// flags back: the load-time state of the subsystem.
void ResetState();

}  // namespace rules
