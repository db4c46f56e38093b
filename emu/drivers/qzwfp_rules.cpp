#include "emu/drivers/qzwfp_rules.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <unordered_map>

#include "qzwfp_keys.h"

namespace emu::drivers {

using namespace os;

namespace {


// The rule request (2848 bytes).
constexpr std::size_t kRqRuleSet = 4, kRqIndex = 6, kRqRangeStart = 8, kRqRangeEnd = 10, kRqType = 12, kRqText = 14,
                      kRqCursor = 2318, kRqSize = 2848;
constexpr std::size_t kTextSize = 2304;
// The filter-id reply (65544 bytes).
constexpr std::size_t kIdsCount = 0, kIdsMore = 4, kIds = 8;
// Provider data: the filter context of ACL and Teredo filters (749 bytes, set and index as u16
// at 0 and 2) and the GSS request record (2544 bytes, set, index and type as u32 at 0, 4 and 8,
// the text at 12).
constexpr std::size_t kContextSize = 749, kGssRecordSize = 2544, kGssText = 12;
// The Teredo request (1758 bytes): set and index at 754 and 756.
constexpr std::size_t kTeredoRuleSet = 754, kTeredoIndex = 756;
constexpr std::size_t kHelperSize = 64;

// Cursors of a show-rule walk: the three starting values the library seeds, and continuations,
// which carry the position of the next rule under the top bit.
constexpr std::uint32_t kCursorAll = 0xFFFFFFFF, kCursorAnySet = 0xFFFF0000, kCursorAnyIndex = 0x0000FFFF;
constexpr std::uint32_t kCursorContinue = 0x80000000;

constexpr std::uint16_t kTypeMacroGss = 2, kTypeAcl = 4, kTypeGss = 8, kTypeTeredo = 12;


// Text up to its NUL within the field.
std::string text(const char* p, std::size_t size) { return std::string(p, strnlen(p, size)); }

bool isContextCallout(const GUID& key) {
  const GUID* contextCallouts[] = {
      &wfp::KPL_CALLOUT_ALE_ACL_CONNECT_V4,  &wfp::KPL_CALLOUT_ALE_ACL_CONNECT_V6,  &wfp::KPL_CALLOUT_ALE_APF_CONNECT_V4,
      &wfp::KPL_CALLOUT_ALE_APF_CONNECT_V6,  &wfp::KPL_CALLOUT_ALE_ACL_LISTEN_V4,   &wfp::KPL_CALLOUT_ALE_ACL_LISTEN_V6,
      &wfp::KPL_CALLOUT_ALE_APF_LISTEN_V4,   &wfp::KPL_CALLOUT_ALE_APF_LISTEN_V6,   &wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V4,
      &wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V6, &wfp::KPL_CALLOUT_ALE_APF_RESASSIGN_V4, &wfp::KPL_CALLOUT_ALE_APF_RESASSIGN_V6,
      &wfp::KPL_CALLOUT_ALE_ACL_RECV_V4,     &wfp::KPL_CALLOUT_ALE_ACL_RECV_V6,     &wfp::KPL_CALLOUT_ALE_APF_RECV_V4,
      &wfp::KPL_CALLOUT_ALE_APF_RECV_V6,
  };
  return std::any_of(std::begin(contextCallouts), std::end(contextCallouts), [&](const GUID* g) { return *g == key; });
}
bool isGssCallout(const GUID& key) {
  return key == wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V4 || key == wfp::KPL_GSS_FLOW_ESTABLISHED_CALLOUT_V6;
}

// Rule types 4 and 12 both name context filters: the context carries no type, so an ACL and a
// Teredo rule of the same set and index are one rule to the driver.
bool typeHasContexts(std::uint16_t type) { return type == kTypeTeredo || ((type & kTypeAcl) && !(type & kTypeGss)); }
bool typeHasGss(std::uint16_t type) { return (type & kTypeGss) && type != kTypeTeredo; }
bool macroMatches(std::uint16_t macroType, std::uint16_t type) { return type == 0 || (macroType & type & 3) != 0; }

Qzwfp::Reply status(std::int32_t s) { return {s, {}, {}, {}}; }

}  // namespace

QzwfpRules::QzwfpRules(Qzwfp& driver, QzwfpCallouts& callouts, const QzwfpInfo& info) : driver_(driver), info_(info) {
  callouts.listen([this](bfe::NotifyType type, UINT64 id, const FWPM_FILTER0& f) { heard(type, id, f); });
  driver.on(IOCTRL_CFW_ADD_RULE, [this](const Qzwfp::Request& r) { return addRule(r); });
  driver.on(IOCTRL_CFW_GET_RULE_FILTERS, [this](const Qzwfp::Request& r) { return getRuleFilters(r); });
  driver.on(IOCTRL_CFW_SHOW_RULE, [this](const Qzwfp::Request& r) { return showRule(r); });
  driver.on(IOCTRL_CFW_DEL_RULE_RANGE, [this](const Qzwfp::Request& r) {
    return deleteRules({u16(r.payload, kRqRuleSet), u16(r.payload, kRqRangeStart), u16(r.payload, kRqRangeEnd),
                        u16(r.payload, kRqType)});
  });
  driver.on(IOCTRL_CFW_DEL_RULE_SET, [this](const Qzwfp::Request& r) {
    return deleteRules({u16(r.payload, kRqRuleSet), 0, 0xFFFF, u16(r.payload, kRqType)});
  });
  driver.on(IOCTRL_CFW_CHECK_GSS_RULE, [this](const Qzwfp::Request& r) { return checkGssRule(r); });
  driver.on(IOCTRL_CFW_ADD_TEREDO_RULE, [this](const Qzwfp::Request& r) { return addTeredoRule(r); });
  driver.on(IOCTRL_CFW_DEL_TEREDO_RULE, [this](const Qzwfp::Request& r) { return deleteTeredoRule(r); });
  driver.on(IOCTRL_CFW_ENABLE_HELPER, [this](const Qzwfp::Request& r) { return helper(r, true); });
  driver.on(IOCTRL_CFW_DISABLE_HELPER, [this](const Qzwfp::Request& r) { return helper(r, false); });
}

// Filters whose provider data is not a rule's are not the rule side's business.
void QzwfpRules::heard(bfe::NotifyType type, UINT64 id, const FWPM_FILTER0& f) {
  std::lock_guard lock(mutex_);
  if (type == bfe::NotifyType::DeleteFilter) {
    auto it = owners_.find(id);
    if (it == owners_.end()) return;
    auto rule = filters_.find(it->second);
    rule->second.ids.erase(id);
    if (rule->second.ids.empty()) filters_.erase(rule);
    owners_.erase(it);
    return;
  }
  const UINT8* data = f.providerData.data;
  const UINT32 size = data == nullptr ? 0 : f.providerData.size;
  const GUID& callout = f.action.calloutKey;
  Key key;
  Filters* rule = nullptr;
  if (isContextCallout(callout) && size == kContextSize) {
    key = {static_cast<std::uint16_t>(le(data, 2)), static_cast<std::uint16_t>(le(data + 2, 2)), Kind::Context};
    rule = &filters_[key];
    rule->type = kTypeAcl;
  } else if (isGssCallout(callout) && size == kGssRecordSize) {
    key = {static_cast<std::uint16_t>(le(data, 4)), static_cast<std::uint16_t>(le(data + 4, 4)), Kind::Gss};
    rule = &filters_[key];
    rule->type = static_cast<std::uint16_t>(le(data + 8, 4));
    rule->text = text(reinterpret_cast<const char*>(data + kGssText), kTextSize);
  } else {
    return;
  }
  rule->ids.insert(id);
  owners_[id] = key;
}

Qzwfp::Reply QzwfpRules::addRule(const Qzwfp::Request& r) {
  const std::uint16_t type = u16(r.payload, kRqType);
  if ((type & 3) == 0) return status(STATUS_INVALID_PARAMETER_);
  Macro m{u16(r.payload, kRqRuleSet), u16(r.payload, kRqIndex), type, text(r.payload.data() + kRqText, kTextSize)};
  std::lock_guard lock(mutex_);
  if (!macroKeys_.insert(m.key()).second) return status(kStatusRuleExists);
  macros_.push_back(m);
  if (type & kTypeMacroGss) driver_.addGssMacro(m.text);
  return status(0);
}

Qzwfp::Reply QzwfpRules::getRuleFilters(const Qzwfp::Request& r) {
  const std::uint16_t type = u16(r.payload, kRqType);
  if (!typeHasContexts(type) && !typeHasGss(type)) return status(kStatusNoRuleFilters);
  const Key key{u16(r.payload, kRqRuleSet), u16(r.payload, kRqIndex), typeHasGss(type) ? Kind::Gss : Kind::Context};
  std::lock_guard lock(mutex_);
  auto it = filters_.find(key);
  if (it == filters_.end()) return status(kStatusNoRuleFilters);
  std::string reply(kIds + 8 * kFilterIdsPerReply, '\0');
  std::size_t n = 0;
  for (UINT64 id : it->second.ids) {
    if (n == kFilterIdsPerReply) break;
    put(reply, kIds + 8 * n++, id, 8);
  }
  put(reply, kIdsCount, n, 4);
  reply[kIdsMore] = it->second.ids.size() > n ? 1 : 0;
  return {0, reply, {}, {}};
}

// The driver forgets the addressed rules and reports their filters, at most one reply's worth
// at a time: what it has not reported yet it still holds, with the more flag set.
Qzwfp::Reply QzwfpRules::deleteRules(const Scope& s) {
  auto inScope = [&](std::uint16_t ruleSet, std::uint16_t index) {
    return ruleSet == s.ruleSet && index >= s.first && index <= s.last;
  };
  std::string reply(kIds + 8 * kFilterIdsPerReply, '\0');
  std::size_t n = 0;
  bool more = false;
  std::lock_guard lock(mutex_);
  for (auto it = filters_.begin(); it != filters_.end();) {
    const bool addressed = inScope(it->first.ruleSet, it->first.index) &&
                           (s.type == 0 || (it->first.kind == Kind::Gss ? typeHasGss(s.type) : typeHasContexts(s.type)));
    if (!addressed) {
      ++it;
      continue;
    }
    auto& ids = it->second.ids;
    while (!ids.empty() && n < kFilterIdsPerReply) {
      put(reply, kIds + 8 * n++, *ids.begin(), 8);
      owners_.erase(*ids.begin());
      ids.erase(ids.begin());
    }
    if (!ids.empty()) {
      more = true;
      break;
    }
    it = filters_.erase(it);
  }
  std::vector<std::string> forgotten;
  std::erase_if(macros_, [&](const Macro& m) {
    if (!inScope(m.ruleSet, m.index) || !macroMatches(m.type, s.type)) return false;
    if (m.type & kTypeMacroGss) forgotten.push_back(m.text);
    macroKeys_.erase(m.key());
    return true;
  });
  if (!forgotten.empty()) forgetGssMacros(forgotten);
  if (s.type == 0 || s.type == kTypeTeredo)
    std::erase_if(teredo_, [&](const auto& t) { return inScope(t.first.first, t.first.second); });
  put(reply, kIdsCount, n, 4);
  reply[kIdsMore] = more ? 1 : 0;
  return {0, reply, {}, {}};
}

void QzwfpRules::forgetGssMacros(const std::vector<std::string>& macroTexts) {
  std::unordered_map<std::string, std::size_t> due;
  for (const std::string& t : macroTexts) ++due[t];
  std::vector<std::string> kept;
  for (std::string& t : driver_.gssMacros()) {
    auto it = due.find(t);
    if (it != due.end() && it->second != 0) {
      --it->second;
      continue;
    }
    kept.push_back(std::move(t));
  }
  driver_.setGssMacros(std::move(kept));
}

// The rules of the request's scope (rule set 0: every set; index 0: every index; type 0: every
// type) in the order of rules(); the cursor picks one, and the reply's cursor names the next.
Qzwfp::Reply QzwfpRules::showRule(const Qzwfp::Request& r) {
  const std::uint16_t ruleSet = u16(r.payload, kRqRuleSet), index = u16(r.payload, kRqIndex),
                      type = u16(r.payload, kRqType);
  const std::uint32_t cursor = le(r.payload, kRqCursor, 4);
  std::size_t position = 0;
  if (cursor != 0 && cursor != kCursorAll && cursor != kCursorAnySet && cursor != kCursorAnyIndex) {
    if ((cursor & kCursorContinue) == 0) return status(STATUS_INVALID_PARAMETER_);
    position = cursor & ~kCursorContinue;
  }
  std::vector<Rule> scope;
  {
    std::lock_guard lock(mutex_);
    for (Rule& rule : rulesLocked())
      if ((ruleSet == 0 || rule.ruleSet == ruleSet) && (index == 0 || rule.index == index) &&
          (type == 0 || rule.type == type))
        scope.push_back(std::move(rule));
  }
  if (position >= scope.size()) return status(kStatusNoRuleFilters);
  const Rule& rule = scope[position];
  std::string reply(kRqSize, '\0');
  put(reply, kRqRuleSet, rule.ruleSet, 2);
  put(reply, kRqIndex, rule.index, 2);
  put(reply, kRqType, rule.type, 2);
  std::memcpy(reply.data() + kRqText, rule.text.data(), std::min(rule.text.size(), kTextSize - 1));
  const std::size_t next = position + 1;
  put(reply, kRqCursor, next < scope.size() ? (kCursorContinue | next) : 0, 4);
  return {0, reply, {}, {}};
}

Qzwfp::Reply QzwfpRules::checkGssRule(const Qzwfp::Request& r) {
  std::lock_guard lock(mutex_);
  gssChecked_.push_back(text(r.payload.data() + kGssText, kTextSize));
  return status(gssCheckStatus_);
}

bool QzwfpRules::handlesTeredo() const {
  const auto state = info_.received(IOCTRL_CFW_SET_TEREDO_ENABLE);
  return state && state->size() >= 4 && le32(state->data()) == 1;
}

Qzwfp::Reply QzwfpRules::addTeredoRule(const Qzwfp::Request& r) {
  if (!handlesTeredo()) return status(0);
  std::lock_guard lock(mutex_);
  teredo_[{u16(r.payload, kTeredoRuleSet), u16(r.payload, kTeredoIndex)}] = r.payload;
  return status(0);
}

Qzwfp::Reply QzwfpRules::deleteTeredoRule(const Qzwfp::Request& r) {
  std::lock_guard lock(mutex_);
  teredo_.erase({u16(r.payload, kRqRuleSet), u16(r.payload, kRqIndex)});
  return status(0);
}

Qzwfp::Reply QzwfpRules::helper(const Qzwfp::Request& r, bool enable) {
  const std::string name = text(r.payload.data(), kHelperSize);
  if (name != "FTP") return status(STATUS_INVALID_PARAMETER_);
  std::lock_guard lock(mutex_);
  if (enable) helpers_.insert(name);
  else helpers_.erase(name);
  return status(0);
}

std::vector<QzwfpRules::Rule> QzwfpRules::rulesLocked() const {
  std::vector<Rule> out;
  for (const Macro& m : macros_) out.push_back({m.ruleSet, m.index, m.type, m.text, {}});
  for (const auto& [key, f] : filters_) {
    const bool teredo = key.kind == Kind::Context && teredo_.count({key.ruleSet, key.index}) != 0;
    out.push_back({key.ruleSet, key.index, teredo ? kTypeTeredo : f.type, f.text,
                   std::vector<UINT64>(f.ids.begin(), f.ids.end())});
  }
  for (const auto& [key, record] : teredo_)
    if (filters_.count({key.first, key.second, Kind::Context}) == 0)
      out.push_back({key.first, key.second, kTypeTeredo, {}, {}});
  std::stable_sort(out.begin(), out.end(), [](const Rule& a, const Rule& b) {
    return std::tie(a.ruleSet, a.index, a.type) < std::tie(b.ruleSet, b.index, b.type);
  });
  return out;
}

std::vector<QzwfpRules::Rule> QzwfpRules::rules() const {
  std::lock_guard lock(mutex_);
  return rulesLocked();
}

std::vector<UINT64> QzwfpRules::filtersOf(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) const {
  std::lock_guard lock(mutex_);
  auto it = filters_.find({ruleSet, index, typeHasGss(type) ? Kind::Gss : Kind::Context});
  if (it == filters_.end()) return {};
  return {it->second.ids.begin(), it->second.ids.end()};
}

std::size_t QzwfpRules::filterCount() const {
  std::lock_guard lock(mutex_);
  return owners_.size();
}

void QzwfpRules::setGssCheckStatus(std::int32_t s) {
  std::lock_guard lock(mutex_);
  gssCheckStatus_ = s;
}

std::vector<std::string> QzwfpRules::checkedGssRules() const {
  std::lock_guard lock(mutex_);
  return gssChecked_;
}

std::optional<std::string> QzwfpRules::teredoRule(std::uint16_t ruleSet, std::uint16_t index) const {
  std::lock_guard lock(mutex_);
  auto it = teredo_.find({ruleSet, index});
  if (it == teredo_.end()) return std::nullopt;
  return it->second;
}

bool QzwfpRules::helperEnabled(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return helpers_.count(name) != 0;
}

QzwfpRules::Kept QzwfpRules::kept() const {
  std::lock_guard lock(mutex_);
  Kept k{{}, teredo_, helpers_};
  for (const Macro& m : macros_) k.macros.push_back({m.ruleSet, m.index, m.type, m.text});
  return k;
}

void QzwfpRules::restore(Kept kept) {
  std::lock_guard lock(mutex_);
  macros_.clear();
  macroKeys_.clear();
  for (KeptMacro& m : kept.macros) {
    macros_.push_back({m.ruleSet, m.index, m.type, std::move(m.text)});
    macroKeys_.insert(macros_.back().key());
  }
  teredo_ = std::move(kept.teredo);
  helpers_ = std::move(kept.helpers);
}

}  // namespace emu::drivers
