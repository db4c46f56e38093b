// The process-wide macro list: definitions in definition order, looked up by name and mask.
#include <bitset>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rules/rules.h"
#include "rules/text.h"

namespace rules {
using namespace text;

namespace {

QZ_CFW_MACRO* g_macroHead = nullptr;
QZ_CFW_MACRO* g_macroTail = nullptr;
// The macros of each name in definition order, so that a rule naming one of many thousands of
// macros need not walk the list. Names are short (at most 31 characters): a look-up hashes the
// name (FNV-1a) while it measures it, then probes a power-of-two table kept at most half full;
// a general map's byte hash, bucket division and call to memcmp showed in the rule parser's
// profile.
constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
std::uint64_t fnvStep(std::uint64_t hash, char c) { return (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull; }

struct NameSlot {
  std::string_view name;  // views the name inside the first macro; empty: the slot is free
  std::uint64_t hash = 0;
  std::vector<QZ_CFW_MACRO*> macros;
};
std::vector<NameSlot> g_byName;  // empty or a power of two in size
std::size_t g_nameCount = 0;

std::uint64_t nameHash(std::string_view name) {
  std::uint64_t h = kFnvBasis;
  for (const char c : name) h = fnvStep(h, c);
  return h;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The slot holding `name`, or the free slot where it would go; the table must not be full.
NameSlot& slotOf(std::vector<NameSlot>& slots, std::string_view name, std::uint64_t hash) {
  const std::size_t mask = slots.size() - 1;
  // The low bits of FNV-1a come from the low bits of the characters alone: fold the high in.
  for (std::size_t i = (hash ^ hash >> 32) & mask;; i = (i + 1) & mask) {
    NameSlot& slot = slots[i];
    if (slot.name.empty() || (slot.hash == hash && sameName(slot.name, name))) return slot;
  }
}

void indexMacro(QZ_CFW_MACRO* m) {
  if (2 * (g_nameCount + 1) > g_byName.size()) {
    std::vector<NameSlot> larger(g_byName.empty() ? 16 : 2 * g_byName.size());
    for (NameSlot& slot : g_byName)
      if (!slot.name.empty()) slotOf(larger, slot.name, slot.hash) = std::move(slot);
    g_byName.swap(larger);
  }
  const std::string_view name(m->name);
  const std::uint64_t hash = nameHash(name);
  NameSlot& slot = slotOf(g_byName, name, hash);
  if (slot.name.empty()) {
    slot.name = name;
    slot.hash = hash;
    ++g_nameCount;
  }
  slot.macros.push_back(m);
  g_MacroNameStarts.set(static_cast<unsigned char>(m->name[0]));
}

void clearIndex() {
  g_MacroNameStarts.reset();
  g_byName.clear();
  g_nameCount = 0;
}

void reindex() {
  clearIndex();
  for (QZ_CFW_MACRO* m = g_macroHead; m != nullptr; m = m->next) indexMacro(m);
}

void freeList(QZ_CFW_MACRO* m) {
  while (m != nullptr) {
    QZ_CFW_MACRO* next = m->next;
    std::free(m);
    m = next;
  }
}

// Parses comma-separated items from rhs into `items` (nullptr: only count them). Stops at the
// first item that fails or is not followed by a comma; *end is where parsing stopped.
std::uint32_t parseItems(const char* rhs, std::uint16_t mask, bool ports, unsigned char* items, const char** end) {
  std::uint32_t count = 0;
  const char* p = rhs;
  for (;;) {
    QZ_CFW_ADDR_SPEC address{};
    QZ_CFW_PORT_SPEC port{};
    const char* q = ports ? ParsePortSpec(p, &port, 0, mask) : ParseAddressSpec(p, &address, 0, mask);
    if (q == nullptr) break;
    if (items != nullptr) {
      if (ports) std::memcpy(items + count * sizeof port, &port, sizeof port);
      else std::memcpy(items + count * sizeof address, &address, sizeof address);
    }
    ++count;
    q = skipSpaces(q);
    if (*q != ',') {
      p = q;
      break;
    }
    p = q + 1;
  }
  *end = p;
  return count;
}

bool refersTo(const QZ_CFW_MACRO* m, const std::unordered_set<const QZ_CFW_MACRO*>& removed) {
  for (std::uint32_t i = 0; i < m->count; ++i) {
    const QZ_CFW_MACRO* target = nullptr;
    if (m->kind == kMacroPortList) {
      if (m->ports()[i].kind == QZ_CFW_PORT_KIND_MACRO) target = m->ports()[i].macro;
    } else if (m->addresses()[i].kind == QZ_CFW_ADDR_KIND_MACRO) {
      target = m->addresses()[i].macro;
    }
    if (target != nullptr && removed.count(target) != 0) return true;
  }
  return false;
}

std::int32_t define(const char* line, std::uint16_t mask, bool originKnown, std::uint16_t ruleSet,
                    std::uint16_t index) {
  if (line == nullptr) return QZ_CFW_RULE_SYNTAX_ERROR;
  const char* p = skipSpaces(line);
  if (*p == '#') return QZ_CFW_RULE_COMMENT_LINE;
  if (isEnd(*p)) return QZ_CFW_RULE_EMPTY_LINE;

  const char* name = p;
  const int nameLength = runLength(p, INT_MAX, isWord);
  if (nameLength == 0) return QZ_CFW_RULE_SYNTAX_ERROR;
  p = skipSpaces(p + nameLength);
  if (*p != '=') return QZ_CFW_RULE_SYNTAX_ERROR;
  const char* rhs = skipSpaces(p + 1);

  const char* end = nullptr;
  bool ports = false;
  std::uint32_t count = parseItems(rhs, mask, false, nullptr, &end);
  if (!isEnd(*skipSpaces(end))) {
    ports = true;
    count = parseItems(rhs, mask, true, nullptr, &end);
    if (!isEnd(*skipSpaces(end))) return QZ_CFW_RULE_SYNTAX_ERROR;
  }

  const std::size_t itemSize = ports ? sizeof(QZ_CFW_PORT_SPEC) : sizeof(QZ_CFW_ADDR_SPEC);
  auto* macro = static_cast<QZ_CFW_MACRO*>(std::calloc(1, sizeof(QZ_CFW_MACRO) + count * itemSize));
  if (macro == nullptr) return QZ_CFW_RULE_NO_MEMORY;
  macro->mask = mask;
  macro->kind = ports ? kMacroPortList : kMacroAddressList;
  macro->count = count;
  macro->originKnown = originKnown;
  macro->ruleSet = ruleSet;
  macro->index = index;
  std::memcpy(macro->name, name, static_cast<std::size_t>(nameLength < 31 ? nameLength : 31));
  // Items are parsed before the macro joins the list, so an item can never name the macro itself.
  parseItems(rhs, mask, ports, reinterpret_cast<unsigned char*>(macro + 1), &end);

  if (g_macroTail != nullptr) g_macroTail->next = macro;
  else g_macroHead = macro;
  g_macroTail = macro;
  indexMacro(macro);
  return 0;
}

template <typename Addressed>
void removeMacros(Addressed addressed) {
  // Items name only older macros, so a single pass from the head finds every dependant.
  QZ_CFW_MACRO* removed = nullptr;
  std::unordered_set<const QZ_CFW_MACRO*> removedSet;
  QZ_CFW_MACRO* prev = nullptr;
  for (QZ_CFW_MACRO* m = g_macroHead; m != nullptr;) {
    QZ_CFW_MACRO* next = m->next;
    if (addressed(*m) || refersTo(m, removedSet)) {
      if (prev != nullptr) prev->next = next;
      else g_macroHead = next;
      if (g_macroTail == m) g_macroTail = prev;
      m->next = removed;
      removed = m;
      removedSet.insert(m);
    } else {
      prev = m;
    }
    m = next;
  }
  if (removed == nullptr) return;
  freeList(removed);
  reindex();
}

}  // namespace

const char* FindMacro(const char* text, QZ_CFW_MACRO** out, std::uint16_t mask) {
  const char* p = skipSpaces(text);
  if (!g_MacroNameStarts.test(static_cast<unsigned char>(*p))) return nullptr;  // also the empty token
  std::uint64_t hash = kFnvBasis;
  int n = 0;
  for (; n < 31 && isWord(p[n]); ++n) hash = fnvStep(hash, p[n]);
  if (n == 0 || g_byName.empty()) return nullptr;
  const NameSlot& named = slotOf(g_byName, std::string_view(p, static_cast<std::size_t>(n)), hash);
  for (QZ_CFW_MACRO* m : named.macros) {
    if ((m->mask & mask) != 0) {
      *out = m;
      return p + n;
    }
  }
  return nullptr;
}

const QZ_CFW_MACRO* FirstMacro() { return g_macroHead; }

std::int32_t ParseMacroDefinition(const char* line, std::uint16_t mask) {
  return define(line, mask, false, 0, 0);
}

std::int32_t ParseMacroDefinition(const char* line, std::uint16_t mask, std::uint16_t ruleSet, std::uint16_t index) {
  return define(line, mask, true, ruleSet, index);
}

void DeleteMacros(std::uint16_t mask) {
  removeMacros([mask](const QZ_CFW_MACRO& m) { return (m.mask & mask) != 0; });
}

void DeleteMacros(std::uint16_t mask, const RuleScope& scope) {
  removeMacros([&](const QZ_CFW_MACRO& m) {
    if ((m.mask & mask) == 0) return false;
    if (!m.originKnown) return scope.coversEveryIndex();
    return m.ruleSet == scope.ruleSet && m.index >= scope.first && m.index <= scope.last;
  });
}

std::bitset<256> g_MacroNameStarts;
std::vector<std::uint16_t> g_RuleSetOrder;
bool g_RuleSetDeclPending = true;
bool g_DisableAcl = false;

void ResetState() {
  g_RuleSetOrder.clear();
  g_RuleSetDeclPending = true;
  g_DisableAcl = false;
  g_GssExcptRuleFilterId.clear();
  g_GssExcptRuleStr.clear();
  g_UndeletedFilterIds.clear();
  freeList(g_macroHead);
  g_macroHead = g_macroTail = nullptr;
  clearIndex();
}

ScopedMacroList::ScopedMacroList() : savedHead_(g_macroHead), savedTail_(g_macroTail) {
  g_macroHead = g_macroTail = nullptr;
  clearIndex();
}

ScopedMacroList::~ScopedMacroList() {
  freeList(g_macroHead);  // only the macros: the rest of the rule state is the live one
  g_macroHead = savedHead_;
  g_macroTail = savedTail_;
  reindex();
}

}  // namespace rules
