/*
 * Cross-checks the rule state that an emulated machine holds in three places: the engine's
 * filters, the driver's lists and the library's globals. RuleStateProblems sorts the engine's
 * filters once into an EngineView, and the driver, exception and lock checks compare their lists
 * with that view in both directions. The macro check instead replays the driver's definitions
 * through the library's parser and compares the two lists. Every disagreement goes as text to one
 * shared stream, so an empty result means that none was found.
 */
#include "support/consistency.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <vector>

#include "channel/channel.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace qztest {
namespace {

using namespace os;

// Part of the key so that an ACL rule and a GSS rule with the same set and index stay apart. ACL
// and Teredo rules share Context.
enum class Kind { Context, Gss };
using RuleKey = std::tuple<std::uint16_t, std::uint16_t, Kind>;

bool isFlowEstablished(const GUID& layer) {
  return layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 || layer == FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6;
}

// The rule a filter of the engine carries in its provider data, as the driver reads it.
bool ruleOf(const FWPM_FILTER0& f, RuleKey* key) {
  if (!(f.action.type & FWP_ACTION_FLAG_CALLOUT) || f.providerData.data == nullptr) return false;
  // The exact size is checked before anything is copied, which keeps the reads below inside the
  // provider data.
  if (f.subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_ACL && f.providerData.size == sizeof(QZ_CFW_FILTER_CONTEXT)) {
    std::uint16_t s = 0, i = 0;
    std::memcpy(&s, f.providerData.data, 2);
    std::memcpy(&i, f.providerData.data + 2, 2);
    *key = {s, i, Kind::Context};
    return true;
  }
  if (f.subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_GSS && isFlowEstablished(f.layerKey) &&
      f.providerData.size == sizeof(QZ_CFW_GSS_REQUEST)) {
    // A GSS request starts with set and index as 32-bit words, a filter context with 16-bit ones.
    // Both end up as 16 bits so that one key type fits the two.
    std::uint32_t s = 0, i = 0;
    std::memcpy(&s, f.providerData.data, 4);
    std::memcpy(&i, f.providerData.data + 4, 4);
    *key = {static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(i), Kind::Gss};
    return true;
  }
  return false;
}

// The exact action is compared, and it has no callout flag, so a filter accepted here is never one
// that ruleOf accepts.
bool isExceptionPermit(const FWPM_FILTER0& f) {
  return f.subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_GSS && isFlowEstablished(f.layerKey) &&
         f.action.type == FWP_ACTION_PERMIT;
}

bool callsOneOf(const FWPM_FILTER0& f, std::initializer_list<GUID> callouts) {
  if (!(f.action.type & FWP_ACTION_FLAG_CALLOUT)) return false;
  for (const GUID& c : callouts)
    if (f.action.calloutKey == c) return true;
  return false;
}

bool isEmergencyLock(const FWPM_FILTER0& f) {
  return callsOneOf(f, {wfp::KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V4, wfp::KPL_EMERGENCY_LOCK_STREAM_CALLOUT_V6});
}

// The engine's filters of the library's provider, sorted by what names them.
struct EngineView {
  std::map<UINT64, RuleKey> ruleFilters;
  std::set<UINT64> permits, locks;
};

EngineView viewOf(emu::Machine& m) {
  EngineView v;
  for (const auto& info : m.bfe().filters()) {
    const FWPM_FILTER0& f = *info.record;
    if (f.providerKey == nullptr || *f.providerKey != wfp::VESTRIX_KPL_PROVIDER) continue;
    RuleKey key;
    // A filter that passes none of the three tests is dropped without a report, such as a GSS
    // sublayer filter with a callout action on a layer other than flow-established.
    if (ruleOf(f, &key)) v.ruleFilters[f.filterId] = key;
    else if (isExceptionPermit(f)) v.permits.insert(f.filterId);
    else if (isEmergencyLock(f)) v.locks.insert(f.filterId);
  }
  return v;
}

void checkDriverLists(emu::Machine& m, const EngineView& v, std::ostream& out) {
  std::map<UINT64, RuleKey> named;
  for (const auto& rule : m.qzwfpRules().rules()) {
    const Kind kind = rule.type == QZ_CFW_RULE_TYPE_ACL || rule.type == QZ_CFW_RULE_TYPE_TEREDO ? Kind::Context : Kind::Gss;
    // Should two rules list the same id, the later one replaces the earlier, and the filter is
    // judged by the later rule alone.
    for (UINT64 id : rule.filterIds) named[id] = {rule.ruleSet, rule.index, kind};
  }
  for (const auto& [id, key] : named) {
    auto it = v.ruleFilters.find(id);
    if (it == v.ruleFilters.end())
      out << "the driver names filter " << id << " of rule " << std::get<0>(key) << "/" << std::get<1>(key)
          << ", which the engine does not hold\n";
    else if (it->second != key)
      out << "filter " << id << " belongs to another rule than the driver says\n";
  }
  // Filters waiting for another deletion attempt count as named. They take the engine's own key,
  // and try_emplace leaves a key the driver already gave, so the last loop reports only filters
  // that neither list holds.
  for (UINT64 id : rules::g_UndeletedFilterIds) {
    if (v.ruleFilters.count(id) == 0) out << "filter " << id << " is kept for deletion, but not in the engine\n";
    else named.try_emplace(id, v.ruleFilters.at(id));
  }
  for (const auto& [id, key] : v.ruleFilters)
    if (named.count(id) == 0)
      out << "filter " << id << " of rule " << std::get<0>(key) << "/" << std::get<1>(key)
          << (std::get<2>(key) == Kind::Gss ? " (GSS)" : "") << " is in the engine, named by no driver list\n";
}

void checkExceptionStore(const EngineView& v, std::ostream& out) {
  std::set<UINT64> stored;
  for (const auto& [index, ids] : rules::g_GssExcptRuleFilterId) {
    if (index < 1 || index > channel::g_GssExceptLimit) out << "exception rule " << index << " is outside 1 to the limit\n";
    if (rules::g_GssExcptRuleStr.count(index) == 0) out << "exception rule " << index << " has filters but no text\n";
    for (UINT64 id : ids) {
      // insert gives false for an id seen before, under another index or repeated within this one.
      if (!stored.insert(id).second) out << "filter " << id << " is stored for two exception rules\n";
      if (v.permits.count(id) == 0) out << "exception rule " << index << " names filter " << id << ", not in the engine\n";
    }
  }
  for (UINT64 id : v.permits)
    if (stored.count(id) == 0) out << "exception filter " << id << " is in the engine, named by no stored rule\n";
  for (const auto& [index, text] : rules::g_GssExcptRuleStr) {
    if (rules::g_GssExcptRuleFilterId.count(index) == 0) out << "exception rule " << index << " has a text but no filters\n";
    if (text.find_first_of("\r\n") != std::string::npos) out << "exception rule " << index << " text holds a line end\n";
  }
}

void checkEmergencyLock(const EngineView& v, std::ostream& out) {
  std::set<UINT64> kept;
  // Zero stands for no filter. With both identifiers zero and no lock in the engine, two empty
  // sets are equal and nothing is reported.
  for (UINT64 id : {wfp::g_EmergencyLockFilterIdV4, wfp::g_EmergencyLockFilterIdV6})
    if (id != 0) kept.insert(id);
  if (kept != v.locks)
    out << "emergency lock: the engine holds " << v.locks.size() << " filters, the library keeps " << kept.size()
        << " identifiers, not the same\n";
}

struct MacroEntry {
  std::string name;
  std::uint16_t mask;
  std::uint32_t kind, count;
  bool operator==(const MacroEntry&) const = default;
};

std::vector<MacroEntry> liveMacros() {
  std::vector<MacroEntry> list;
  // strnlen stops at the end of the array, so a name that fills it without a terminating zero is
  // still read within bounds.
  for (const QZ_CFW_MACRO* mac = rules::FirstMacro(); mac != nullptr; mac = mac->next)
    list.push_back({std::string(mac->name, strnlen(mac->name, sizeof mac->name)), mac->mask, mac->kind, mac->count});
  return list;
}

void checkMacros(emu::Machine& m, std::ostream& out) {
  // Taken before the list is set aside, because liveMacros reads whichever list the library holds
  // at that moment.
  const std::vector<MacroEntry> live = liveMacros();
  std::vector<MacroEntry> replayed;
  {
    // Within this block the parser fills a separate list, so the replay leaves the library's own
    // macros alone. The copy into replayed has to be made before the closing brace ends the scope.
    rules::ScopedMacroList aside;
    for (const auto& mac : m.qzwfpRules().kept().macros) rules::ParseMacroDefinition(mac.text.c_str(), mac.type);
    replayed = liveMacros();
  }
  if (live == replayed) return;
  out << "macros: the library holds";
  for (const MacroEntry& e : live) out << " " << e.name << "/" << e.mask;
  out << "; the driver's give";
  for (const MacroEntry& e : replayed) out << " " << e.name << "/" << e.mask;
  out << "\n";
}

}  // namespace

std::string RuleStateProblems(emu::Machine& machine) {
  std::ostringstream out;
  const EngineView view = viewOf(machine);
  checkDriverLists(machine, view, out);
  checkExceptionStore(view, out);
  checkEmergencyLock(view, out);
  checkMacros(machine, out);
  return out.str();
}

}  // namespace qztest
