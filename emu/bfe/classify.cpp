#include "emu/bfe/classify.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "emu/security.h"

namespace emu::bfe {

using namespace os;

namespace {

bool isNumber(FWP_DATA_TYPE t) { return t >= FWP_UINT8 && t <= FWP_UINT64; }

// A number a condition or range end holds; nullopt for other types.
template <class V>
std::optional<std::uint64_t> numberOf(const V& v) {
  switch (v.type) {
    case FWP_UINT8: return v.uint8;
    case FWP_UINT16: return v.uint16;
    case FWP_UINT32: return v.uint32;
    case FWP_UINT64: if (v.uint64 != nullptr) return *v.uint64; return std::nullopt;
    default: return std::nullopt;
  }
}

bool compareOrdered(FWP_MATCH_TYPE m, int c) {
  switch (m) {
    case FWP_MATCH_EQUAL: return c == 0;
    case FWP_MATCH_NOT_EQUAL: return c != 0;
    case FWP_MATCH_GREATER: return c > 0;
    case FWP_MATCH_LESS: return c < 0;
    case FWP_MATCH_GREATER_OR_EQUAL: return c >= 0;
    case FWP_MATCH_LESS_OR_EQUAL: return c <= 0;
    default: return false;
  }
}

struct NumberTest {
  NumberOp op;
  std::uint64_t a, b;  // the value; the range's ends; the masked address and the mask
};

// nullopt for a condition holding no number: no incoming number matches it.
std::optional<NumberTest> numberTestOf(const FWPM_FILTER_CONDITION0& c) {
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  if (v.type == FWP_RANGE_TYPE) {
    if (c.matchType != FWP_MATCH_RANGE || v.rangeValue == nullptr) return NumberTest{NumberOp::Never, 0, 0};
    const auto low = numberOf(v.rangeValue->valueLow), high = numberOf(v.rangeValue->valueHigh);
    if (!low || !high) return std::nullopt;
    return NumberTest{NumberOp::Range, *low, *high};
  }
  if (v.type == FWP_V4_ADDR_MASK) {
    // The engine admits only FWP_MATCH_EQUAL on a mask: it is not a sortable type.
    if (v.v4AddrMask == nullptr || c.matchType != FWP_MATCH_EQUAL) return NumberTest{NumberOp::Never, 0, 0};
    const std::uint64_t mask = v.v4AddrMask->mask;
    return NumberTest{NumberOp::MaskEqual, v.v4AddrMask->addr & mask, mask};
  }
  const auto value = numberOf(v);
  if (!value) return std::nullopt;
  const auto test = [&](NumberOp op) { return NumberTest{op, *value, 0}; };
  switch (c.matchType) {
    case FWP_MATCH_EQUAL: return test(NumberOp::Equal);
    case FWP_MATCH_NOT_EQUAL: return test(NumberOp::NotEqual);
    case FWP_MATCH_GREATER: return test(NumberOp::Greater);
    case FWP_MATCH_LESS: return test(NumberOp::Less);
    case FWP_MATCH_GREATER_OR_EQUAL: return test(NumberOp::GreaterOrEqual);
    case FWP_MATCH_LESS_OR_EQUAL: return test(NumberOp::LessOrEqual);
    case FWP_MATCH_FLAGS_ALL_SET: return test(NumberOp::FlagsAllSet);
    case FWP_MATCH_FLAGS_ANY_SET: return test(NumberOp::FlagsAnySet);
    case FWP_MATCH_FLAGS_NONE_SET: return test(NumberOp::FlagsNoneSet);
    default: return test(NumberOp::Never);
  }
}

inline bool numberHolds(NumberOp op, std::uint64_t in, std::uint64_t a, std::uint64_t b) {
  switch (op) {
    case NumberOp::Equal: return in == a;
    case NumberOp::NotEqual: return in != a;
    case NumberOp::Greater: return in > a;
    case NumberOp::Less: return in < a;
    case NumberOp::GreaterOrEqual: return in >= a;
    case NumberOp::LessOrEqual: return in <= a;
    case NumberOp::FlagsAllSet: return (in & a) == a;
    case NumberOp::FlagsAnySet: return (in & a) != 0;
    case NumberOp::FlagsNoneSet: return (in & a) == 0;
    case NumberOp::Range: return a <= in && in <= b;
    case NumberOp::MaskEqual: return (in & b) == a;
    case NumberOp::Never: return false;
  }
  return false;
}

bool numberMatches(const FWPM_FILTER_CONDITION0& c, std::uint64_t in) {
  const std::optional<NumberTest> t = numberTestOf(c);
  return t && numberHolds(t->op, in, t->a, t->b);
}

bool prefixMatches(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
  const unsigned whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF00u >> rest);
  return (a[whole] & mask) == (b[whole] & mask);
}

int cmp16(const std::uint8_t* a, const FWP_BYTE_ARRAY16* b) { return std::memcmp(a, b->byteArray16, 16); }

bool array16Matches(const FWPM_FILTER_CONDITION0& c, const std::uint8_t* in) {
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  if (v.type == FWP_RANGE_TYPE) {
    if (c.matchType != FWP_MATCH_RANGE || v.rangeValue == nullptr) return false;
    const FWP_VALUE0 &low = v.rangeValue->valueLow, &high = v.rangeValue->valueHigh;
    if (low.type != FWP_BYTE_ARRAY16_TYPE || high.type != FWP_BYTE_ARRAY16_TYPE || low.byteArray16 == nullptr ||
        high.byteArray16 == nullptr)
      return false;
    return cmp16(in, low.byteArray16) >= 0 && cmp16(in, high.byteArray16) <= 0;
  }
  if (v.type == FWP_V6_ADDR_MASK) {
    if (v.v6AddrMask == nullptr || v.v6AddrMask->prefixLength > 128) return false;
    return c.matchType == FWP_MATCH_EQUAL && prefixMatches(in, v.v6AddrMask->addr, v.v6AddrMask->prefixLength);
  }
  if (v.type != FWP_BYTE_ARRAY16_TYPE || v.byteArray16 == nullptr) return false;
  return compareOrdered(c.matchType, cmp16(in, v.byteArray16));
}

// A blob a condition or range end holds, with the SID's bytes as a blob; nullopt for other types.
template <class V>
std::optional<std::vector<std::uint8_t>> blobOf(const V& v) {
  if (v.type == FWP_BYTE_BLOB_TYPE && v.byteBlob != nullptr) {
    if (v.byteBlob->size != 0 && v.byteBlob->data == nullptr) return std::nullopt;
    return std::vector<std::uint8_t>(v.byteBlob->data, v.byteBlob->data + v.byteBlob->size);
  }
  if (v.type == FWP_SID && v.sid != nullptr && v.sid->SubAuthorityCount <= SID_MAX_SUB_AUTHORITIES) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(v.sid);
    return std::vector<std::uint8_t>(p, p + SidLength(v.sid->SubAuthorityCount));
  }
  return std::nullopt;
}

// Blobs sort byte by byte, a blob before every longer one it begins.
int compareBlobs(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const auto c = std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool blobMatches(const FWPM_FILTER_CONDITION0& c, const std::vector<std::uint8_t>& in) {
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  if (v.type == FWP_RANGE_TYPE) {
    if (c.matchType != FWP_MATCH_RANGE || v.rangeValue == nullptr) return false;
    const auto low = blobOf(v.rangeValue->valueLow), high = blobOf(v.rangeValue->valueHigh);
    return low && high && compareBlobs(in, *low) >= 0 && compareBlobs(in, *high) <= 0;
  }
  const auto value = blobOf(v);
  return value && compareOrdered(c.matchType, compareBlobs(in, *value));
}

// "When evaluating SECURITY_DESCRIPTOR conditions, the filter engine checks for
// FWP_ACTRL_MATCH_FILTER access. If the DACL grants access, ... the condition evaluates to true."
// ("Permitting and Blocking Applications and Users"). The engine admits only FWP_MATCH_EQUAL on a
// descriptor, which is no sortable type.
bool descriptorMatches(const FWPM_FILTER_CONDITION0& c, const std::vector<std::string>& sids) {
  constexpr std::uint32_t FWP_ACTRL_MATCH_FILTER = 0x00000001;
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  if (c.matchType != FWP_MATCH_EQUAL || v.type != FWP_SECURITY_DESCRIPTOR_TYPE || v.sd == nullptr ||
      (v.sd->size != 0 && v.sd->data == nullptr))
    return false;
  const std::vector<std::uint8_t> descriptor(v.sd->data, v.sd->data + v.sd->size);
  return emu::accessGranted(descriptor, sids, FWP_ACTRL_MATCH_FILTER).value_or(false);
}

const char* fieldName(const GUID& layer, const GUID& field) {
  const LayerField* f = layerField(layer, field);
  return f != nullptr ? f->name : "an unknown field";
}

std::string narrow(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s < 0x80 ? *s : '?');
  return out;
}

UINT64 effectiveWeight(const FWPM_FILTER0& f) {
  return f.effectiveWeight.type == FWP_UINT64 && f.effectiveWeight.uint64 != nullptr ? *f.effectiveWeight.uint64 : 0;
}

}  // namespace

Incoming Incoming::num(FWP_DATA_TYPE type, std::uint64_t value) {
  Incoming in;
  in.type = type;
  in.number = value;
  return in;
}
Incoming Incoming::array16(const std::uint8_t* bytes) {
  Incoming in;
  in.type = FWP_BYTE_ARRAY16_TYPE;
  std::memcpy(in.bytes.data(), bytes, 16);
  return in;
}
Incoming Incoming::byteBlob(std::vector<std::uint8_t> data) {
  Incoming in;
  in.type = FWP_BYTE_BLOB_TYPE;
  in.blob = std::move(data);
  return in;
}
Incoming Incoming::token(std::vector<std::string> sids) {
  Incoming in;
  in.type = FWP_TOKEN_ACCESS_INFORMATION_TYPE;
  in.sids = std::move(sids);
  return in;
}

void IncomingValues::set(const GUID& field, Incoming value) {
  for (auto& [key, v] : values_)
    if (key == field) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(field, std::move(value));
}

const Incoming* IncomingValues::find(const GUID& field) const {
  for (const auto& [key, v] : values_)
    if (key == field) return &v;
  return nullptr;
}

DWORD checkIncoming(const GUID& layer, const IncomingValues& values, const GUID** field) {
  if (layerFields(layer).empty()) return FWP_E_LAYER_NOT_FOUND;
  for (const auto& [key, v] : values.all()) {
    if (field != nullptr) *field = &key;
    const LayerField* f = layerField(layer, key);
    if (f == nullptr) return FWP_E_CONDITION_NOT_FOUND;
    if (f->incomingType == FWP_EMPTY || v.type != f->incomingType) return FWP_E_TYPE_MISMATCH;
  }
  return 0;
}

bool conditionMatches(const FWPM_FILTER_CONDITION0& condition, const Incoming& value) {
  if (isNumber(value.type)) return numberMatches(condition, value.number);
  if (value.type == FWP_BYTE_ARRAY16_TYPE) return array16Matches(condition, value.bytes.data());
  if (value.type == FWP_BYTE_BLOB_TYPE || value.type == FWP_SID) return blobMatches(condition, value.blob);
  if (value.type == FWP_TOKEN_ACCESS_INFORMATION_TYPE) return descriptorMatches(condition, value.sids);
  return false;
}

const char* decisionName(Decision d) {
  switch (d) {
    case Decision::Permit: return "permit";
    case Decision::Block: return "block";
    case Decision::Continue: return "continue";
    default: return "none";
  }
}

LayerView::LayerView(const Engine& engine, const GUID& layer) : layer_(layer) {
  for (const SublayerInfo& s : engine.sublayers())
    subs_.push_back({s.record->subLayerKey, narrow(s.record->displayData.name), s.record->weight, {}, {}, {}});
  std::stable_sort(subs_.begin(), subs_.end(), [](const Sub& a, const Sub& b) { return a.weight > b.weight; });
  for (FilterInfo& f : engine.filters(&layer)) {
    const GUID key = IsZeroGuid(f.record->subLayerKey) ? FWPM_SUBLAYER_UNIVERSAL : f.record->subLayerKey;
    auto sub = std::find_if(subs_.begin(), subs_.end(), [&](const Sub& s) { return s.key == key; });
    if (sub == subs_.end()) continue;  // the engine admits no filter without its sublayer
    if ((f.record->action.type & FWP_ACTION_FLAG_CALLOUT) != 0 && engine.calloutRegistered(f.record->action.calloutKey))
      registered_.push_back(f.record->action.calloutKey);
    sub->filters.push_back(std::move(f));
  }
  std::sort(registered_.begin(), registered_.end());
  registered_.erase(std::unique(registered_.begin(), registered_.end()), registered_.end());
  for (Sub& s : subs_) {
    std::stable_sort(s.filters.begin(), s.filters.end(), [](const FilterInfo& a, const FilterInfo& b) {
      return effectiveWeight(*a.record) > effectiveWeight(*b.record);
    });
    compile(s);
  }
}

std::size_t LayerView::filterCount() const {
  std::size_t n = 0;
  for (const Sub& s : subs_) n += s.filters.size();
  return n;
}

// ---- The compiled form ----

// The engine admits conditions only on fields the layer offers, so the slots stay few.
std::uint16_t LayerView::slotOf(const GUID& field) {
  const auto at = std::find(slots_.begin(), slots_.end(), field);
  if (at != slots_.end()) return static_cast<std::uint16_t>(at - slots_.begin());
  slots_.push_back(field);
  return static_cast<std::uint16_t>(slots_.size() - 1);
}

// Numbers of up to 32 bits go inline; every other condition is read from the record.
LayerView::Test LayerView::compileTest(const FWPM_FILTER_CONDITION0& c, UINT32 index) {
  const std::optional<NumberTest> n = numberTestOf(c);
  if (!n || n->a > UINT32_MAX || n->b > UINT32_MAX) return {index, 0, 0, NumberOp::Never, 1, 0};
  return {static_cast<std::uint32_t>(n->a), static_cast<std::uint32_t>(n->b), 0, n->op, 0, 0};
}

void LayerView::compile(Sub& sub) {
  sub.entries.reserve(sub.filters.size() + 1);
  for (const FilterInfo& info : sub.filters) {
    const FWPM_FILTER0& f = *info.record;
    Kind kind = Kind::Continue;
    if ((f.flags & FWPM_FILTER_FLAG_DISABLED) != 0) kind = Kind::Disabled;
    else if (f.numFilterConditions != 0 && f.filterCondition == nullptr) kind = Kind::ConditionsMissing;
    else if (f.action.type == FWP_ACTION_PERMIT) kind = Kind::Permit;
    else if (f.action.type == FWP_ACTION_BLOCK) kind = Kind::Block;
    else if (f.action.type == FWP_ACTION_CALLOUT_TERMINATING || f.action.type == FWP_ACTION_CALLOUT_INSPECTION ||
             f.action.type == FWP_ACTION_CALLOUT_UNKNOWN)
      kind = Kind::Callout;
    sub.entries.push_back({static_cast<std::uint32_t>(sub.tests.size()), kind});
    if (!canMatch(kind)) continue;
    // Conditions on one field are ORed: each field's tests go together, in the order the fields
    // first appear, so that the first field failing is the one the trace names.
    for (UINT32 i = 0; i < f.numFilterConditions; ++i) {
      const GUID& key = f.filterCondition[i].fieldKey;
      bool seen = false;
      for (UINT32 j = 0; j < i && !seen; ++j) seen = f.filterCondition[j].fieldKey == key;
      if (seen) continue;
      const std::uint16_t slot = slotOf(key);
      for (UINT32 j = i; j < f.numFilterConditions; ++j) {
        if (f.filterCondition[j].fieldKey != key) continue;
        Test t = compileTest(f.filterCondition[j], j);
        t.slot = slot;
        sub.tests.push_back(t);
      }
      sub.tests.back().lastOfField = 1;
    }
  }
  sub.entries.push_back({static_cast<std::uint32_t>(sub.tests.size()), Kind::Disabled});
}

inline bool LayerView::holds(const Test& t, const Incoming* in, const FilterInfo& filter) {
  if (in == nullptr) return false;
  if (t.inRecord) return conditionMatches(filter.record->filterCondition[t.a], *in);
  // A condition holding a number matches numbers only.
  return isNumber(in->type) && numberHolds(t.op, in->number, t.a, t.b);
}

// The last test of the first field whose tests all fail; nullptr when the filter's conditions
// hold.
inline const LayerView::Test* LayerView::failingField(const Sub& sub, std::size_t i, const Slots& in) {
  bool any = false;
  for (std::uint32_t k = sub.entries[i].firstTest, end = sub.entries[i + 1].firstTest; k < end; ++k) {
    const Test& t = sub.tests[k];
    any = any || holds(t, in[t.slot], sub.filters[i]);
    if (t.lastOfField == 0) continue;
    if (!any) return &t;
    any = false;
  }
  return nullptr;
}

// ---- Arbitration ----

// A filter's own permit keeps the action right unless the filter clears it; its block clears it
// ("Filter Arbitration": filter permit soft, filter block hard).
LayerView::Outcome LayerView::actionOutcome(Kind kind, const FWPM_FILTER0& f) {
  switch (kind) {
    case Kind::Permit: return {Decision::Permit, (f.flags & FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) != 0, false, false};
    case Kind::Block: return {Decision::Block, true, false, false};
    default: return {};
  }
}

LayerView::Outcome LayerView::calloutOutcome(const FWPM_FILTER0& f, const Ask& ask, FilterTrace& t) const {
  const bool inspection = f.action.type == FWP_ACTION_CALLOUT_INSPECTION;
  if (!std::binary_search(registered_.begin(), registered_.end(), f.action.calloutKey)) {
    // Until its callout registers, an inspection filter is ignored and any other callout filter
    // stands in as a plain block, or as a permit by its flag: the filter decides, not a callout.
    if (inspection) {
      t.note = "callout not registered: ignored";
      return {};
    }
    const bool permit = (f.flags & FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED) != 0;
    t.note = permit ? "callout not registered: permit by the filter's flag" : "callout not registered: block";
    return actionOutcome(permit ? Kind::Permit : Kind::Block, f);
  }
  t.callout = std::make_shared<const CalloutReply>(
      ask.callout ? ask.callout(layer_, f, ask.values, ask.rights)
                  : CalloutReply{ClassifyOut{Decision::Continue, ask.rights, 0}, "no callout function", {}});
  const ClassifyOut& out = t.callout->out;
  if (inspection && out.action != Decision::Continue) {
    t.note = "an inspection callout cannot decide: continue";
    return {};
  }
  Decision d = out.action;
  if (f.action.type == FWP_ACTION_CALLOUT_TERMINATING && d == Decision::Continue) {
    t.note = "a terminating callout must decide: continue taken as block";
    d = Decision::Block;
  }
  if (d == Decision::Continue) return {};
  return {d, out.hard(), true, d == Decision::Block && out.absorb()};
}

// The first filter from i on that can match and whose conditions hold; the filter count when none.
std::size_t LayerView::nextMatch(const Sub& sub, std::size_t i, const Slots& in) {
  for (; i < sub.filters.size(); ++i)
    if (canMatch(sub.entries[i].kind) && failingField(sub, i, in) == nullptr) return i;
  return i;
}

// What a filter whose conditions hold decides, when no trace is kept.
LayerView::Outcome LayerView::decide(const Sub& sub, std::size_t i, const Ask& ask) const {
  const Kind kind = sub.entries[i].kind;
  const FWPM_FILTER0& f = *sub.filters[i].record;
  if (kind != Kind::Callout) return actionOutcome(kind, f);
  FilterTrace unused;
  return calloutOutcome(f, ask, unused);
}

FilterTrace LayerView::evaluate(const Sub& sub, std::size_t i, const Ask& ask, Outcome& outcome) const {
  const FWPM_FILTER0& f = *sub.filters[i].record;
  FilterTrace t;
  t.id = f.filterId;
  t.weight = effectiveWeight(f);
  t.name = narrow(f.displayData.name);
  t.action = f.action.type;
  outcome = {};
  const Kind kind = sub.entries[i].kind;
  if (!canMatch(kind)) {
    t.why = kind == Kind::Disabled ? "disabled" : "conditions missing";
    return t;
  }
  if (const Test* failing = failingField(sub, i, ask.in)) {
    const std::string_view field = fieldName(layer_, slots_[failing->slot]);
    const std::string_view what = ask.in[failing->slot] != nullptr ? " does not match" : " not supplied";
    t.why.reserve(field.size() + what.size());  // one block of its own size: a long trace holds many
    t.why.append(field).append(what);
    return t;
  }
  t.matched = true;
  t.why = "matched";
  outcome = kind == Kind::Callout ? calloutOutcome(f, ask, t) : actionOutcome(kind, f);
  t.outcome = outcome.decision;
  t.hard = outcome.hard;
  return t;
}

SublayerTrace LayerView::arbitrate(const Sub& sub, const Ask& ask, bool trace) const {
  SublayerTrace st;
  st.key = sub.key;
  st.name = sub.name;
  st.weight = sub.weight;
  const std::size_t n = sub.filters.size();
  if (trace) st.filters.reserve(n);
  std::size_t i = 0;
  for (; i < n; ++i) {
    Outcome outcome;
    if (trace) {
      st.filters.push_back(evaluate(sub, i, ask, outcome));
    } else {
      i = nextMatch(sub, i, ask.in);
      if (i == n) break;
      outcome = decide(sub, i, ask);
    }
    if (outcome.decision != Decision::Permit && outcome.decision != Decision::Block) continue;
    st.decision = outcome.decision;
    st.hard = outcome.hard;
    st.fromCallout = outcome.fromCallout;
    st.absorb = outcome.absorb;
    st.decidingFilter = sub.filters[i].record->filterId;
    break;
  }
  st.considered = std::min(i + 1, n);  // up to the deciding filter, or all
  return st;
}

// The layer's verdict so far meets one sublayer's decision ("Filter Arbitration", configurable
// override policy): a soft verdict yields to any later decision, a hard one only a hard permit to
// a callout's veto. Returns what the decision did.
const char* LayerView::combine(ClassifyResult& r, const SublayerTrace& st) {
  if (st.decision == Decision::None) return "no decision";
  const auto take = [&](bool veto) {
    r.verdict = st.decision;
    r.decidingFilter = st.decidingFilter;
    r.hard = st.hard || veto;
    r.veto = r.veto || veto;
    r.absorbed = st.absorb;
  };
  if (r.verdict == Decision::None) {
    take(false);
    return "decides";
  }
  if (!r.hard) {
    if (r.verdict != st.decision) {
      take(false);
      return "overrides";
    }
    if (!st.hard) return "agrees";
    take(false);
    return st.decision == Decision::Permit ? "hardens the permit" : "hardens the block";
  }
  if (r.verdict == Decision::Permit && st.decision == Decision::Block && st.fromCallout) {
    take(true);
    return "veto: overrides the hard permit";
  }
  return r.verdict == Decision::Block ? "ignored: the block is hard" : "ignored: the permit is hard";
}

ClassifyResult LayerView::classify(const IncomingValues& values, const CalloutFn& callout, bool trace) const {
  Slots in(slots_.size());
  for (std::size_t k = 0; k < slots_.size(); ++k) in[k] = values.find(slots_[k]);
  ClassifyResult r;
  r.layer = layer_;
  for (const Sub& sub : subs_) {
    if (sub.filters.empty()) continue;
    // While a hard decision holds, callouts are asked without the action right.
    const Ask ask{in, values, callout, r.verdict != Decision::None && r.hard ? 0u : kRightActionWrite};
    SublayerTrace st = arbitrate(sub, ask, trace);
    st.effect = combine(r, st);
    r.sublayers.push_back(std::move(st));
  }
  return r;
}

}  // namespace emu::bfe
