// Classify: what the engine's filters decide for one set of incoming values at one layer, by the
// platform's filter arbitration. Sublayers are evaluated from the highest weight down, every one
// of them; inside a sublayer the matching filters from the highest effective weight down until a
// permit or block. Each decision carries the action right: one that keeps it (soft) can be
// overridden by a lower sublayer, one that clears it (hard) cannot, except that a callout's block
// vetoes a hard permit. A filter's own permit is soft unless it has
// FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT, its own block hard; a callout's decision is as hard as the
// rights its classify-out record hands back. Callout filters ask a function the caller supplies,
// as the engine asks a callout driver's classify function.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emu/bfe/engine.h"
#include "emu/bfe/layer_fields.h"

namespace emu::bfe {

// One incoming value, of the type the layer's field supplies.
struct Incoming {
  os::FWP_DATA_TYPE type = os::FWP_EMPTY;
  std::uint64_t number = 0;            // FWP_UINT8 to FWP_UINT64
  std::array<std::uint8_t, 16> bytes{};  // FWP_BYTE_ARRAY16 (an IPv6 address)
  std::vector<std::uint8_t> blob;      // FWP_BYTE_BLOB, FWP_SID
  std::vector<std::string> sids;       // FWP_TOKEN_ACCESS_INFORMATION_TYPE: the token's user and groups

  static Incoming num(os::FWP_DATA_TYPE type, std::uint64_t value);
  static Incoming array16(const std::uint8_t* bytes);
  static Incoming byteBlob(std::vector<std::uint8_t> data);
  static Incoming token(std::vector<std::string> sids);  // "S-1-5-18", ...
};

// The incoming values of one classify, by field key.
class IncomingValues {
 public:
  void set(const os::GUID& field, Incoming value);
  const Incoming* find(const os::GUID& field) const;
  const std::vector<std::pair<os::GUID, Incoming>>& all() const { return values_; }

 private:
  std::vector<std::pair<os::GUID, Incoming>> values_;
};

// 0, or why the values cannot be classified at the layer: FWP_E_LAYER_NOT_FOUND for an unknown
// layer, FWP_E_CONDITION_NOT_FOUND for a field the layer does not offer, FWP_E_TYPE_MISMATCH
// for a value not of the field's incoming type. *field names the offending field.
os::DWORD checkIncoming(const os::GUID& layer, const IncomingValues& values, const os::GUID** field = nullptr);

// Whether one condition holds for an incoming value; false for a value the condition's type
// cannot test.
bool conditionMatches(const os::FWPM_FILTER_CONDITION0& condition, const Incoming& value);

// How a condition holding a number tests an incoming one.
enum class NumberOp : std::uint8_t {
  Equal, NotEqual, Greater, Less, GreaterOrEqual, LessOrEqual,
  FlagsAllSet, FlagsAnySet, FlagsNoneSet,
  Range, MaskEqual,
  Never,
};

enum class Decision : std::uint8_t { None, Permit, Block, Continue };
const char* decisionName(Decision d);  // "none", "permit", "block", "continue"

// FWPS_CLASSIFY_OUT0's rights and flags.
inline constexpr os::UINT32 kRightActionWrite = 0x1;       // FWPS_RIGHT_ACTION_WRITE
inline constexpr os::UINT32 kClassifyOutFlagAbsorb = 0x1;  // FWPS_CLASSIFY_OUT_FLAG_ABSORB

// What a callout's classify function hands back, as FWPS_CLASSIFY_OUT0 holds it: the action, the
// rights (the action right kept or cleared) and the flags (absorb: a block drops the data
// silently).
struct ClassifyOut {
  Decision action = Decision::Continue;  // Permit, Block or Continue
  os::UINT32 rights = kRightActionWrite;
  os::UINT32 flags = 0;
  bool hard() const { return (rights & kRightActionWrite) == 0; }
  bool absorb() const { return (flags & kClassifyOutFlagAbsorb) != 0; }
};

// A callout's answer to one filter.
struct CalloutReply {
  ClassifyOut out;
  std::string source;                  // which policy gave it
  std::optional<std::string> context;  // what the callout was handed, decoded (JSON text)
};
// Asked for every matching callout filter whose callout is registered. `rights` are those the
// engine hands in: without the action right while a hard decision holds, so that a block then is
// a veto.
using CalloutFn = std::function<CalloutReply(const os::GUID& layer, const os::FWPM_FILTER0& filter,
                                             const IncomingValues& values, os::UINT32 rights)>;

// One entry per filter considered: a long trace holds many, so the entry is kept small (the
// callout's answer, which few filters have, lies apart; the notes are fixed texts).
struct FilterTrace {
  os::UINT64 id = 0;
  os::UINT64 weight = 0;
  std::string name;
  std::string why;  // which condition failed, or "matched"
  std::shared_ptr<const CalloutReply> callout;  // set when the callout was asked
  std::string_view note;  // how the engine read the outcome, when it is not plain
  os::FWP_ACTION_TYPE action = 0;
  bool matched = false;
  Decision outcome = Decision::None;  // None when not matched
  bool hard = false;                  // the outcome cleared the action right
};

struct SublayerTrace {
  os::GUID key{};
  std::string name;
  os::UINT16 weight = 0;
  std::vector<FilterTrace> filters;  // those considered, in order; filled only with tracing on
  std::size_t considered = 0;        // filters looked at
  Decision decision = Decision::None;  // Permit or Block, or None when no filter decided
  bool hard = false;                   // the decision cleared the action right
  bool fromCallout = false;            // a callout's answer decided (not its filter standing in)
  bool absorb = false;                 // a callout's block set the absorb flag
  os::UINT64 decidingFilter = 0;
  std::string effect;  // what the decision did to the layer's verdict
};

struct ClassifyResult {
  os::GUID layer{};
  Decision verdict = Decision::None;  // None: no filter decided (the layer's default applies)
  os::UINT64 decidingFilter = 0;
  bool hard = false;
  bool veto = false;      // a callout's block overrode a hard permit
  bool absorbed = false;  // the block is a silent drop: no event, no audit
  std::vector<SublayerTrace> sublayers;
};

// One layer's filters as the engine holds them at construction, ordered for arbitration. The
// view is a copy: classify as often as wanted, the engine's lock is not held.
//
// A classify scans every filter of a sublayer until one decides, so the view also keeps each
// filter in a compiled form, built once at construction: a small entry per filter in arbitration
// order and its conditions as tests on numbered fields (slots), numeric ones inline. The scan
// reads only those dense arrays; a filter's record is read for what it hands on (a trace, a
// callout's question, the deciding filter) and for conditions not compiled inline.
class LayerView {
 public:
  LayerView(const Engine& engine, const os::GUID& layer);
  const os::GUID& layer() const { return layer_; }
  std::size_t filterCount() const;
  // `callout` may be empty: callout filters then answer continue.
  ClassifyResult classify(const IncomingValues& values, const CalloutFn& callout, bool trace = true) const;

 private:
  // What a filter does when its conditions hold; Disabled and ConditionsMissing never match.
  enum class Kind : std::uint8_t { Disabled, ConditionsMissing, Permit, Block, Callout, Continue };
  // A matching filter's outcome, with what arbitration reads of it.
  struct Outcome {
    Decision decision = Decision::Continue;
    bool hard = false;
    bool fromCallout = false;
    bool absorb = false;
  };
  static bool canMatch(Kind k) { return k != Kind::Disabled && k != Kind::ConditionsMissing; }
  // A condition compiled: a number test with its operands inline, or (inRecord) the condition
  // at index a of the filter's record.
  struct Test {
    std::uint32_t a, b;
    std::uint16_t slot;  // index into slots_
    NumberOp op;
    std::uint8_t inRecord : 1;
    std::uint8_t lastOfField : 1;  // ends the run of tests on one field
  };
  static_assert(sizeof(Test) == 12);
  struct Entry {
    std::uint32_t firstTest;  // its tests run up to the next entry's firstTest
    Kind kind;
  };
  struct Sub {
    os::GUID key;
    std::string name;
    os::UINT16 weight;
    std::vector<FilterInfo> filters;  // highest effective weight first
    std::vector<Entry> entries;       // one per filter, and one past the last
    std::vector<Test> tests;          // each filter's tests grouped by field, in the order the fields first appear
  };
  using Slots = std::vector<const Incoming*>;  // the incoming value per slot, nullptr when not supplied

  void compile(Sub& sub);
  std::uint16_t slotOf(const os::GUID& field);
  static Test compileTest(const os::FWPM_FILTER_CONDITION0& c, os::UINT32 index);
  static bool holds(const Test& t, const Incoming* in, const FilterInfo& filter);
  static const Test* failingField(const Sub& sub, std::size_t i, const Slots& in);

  // The question every filter of one sublayer is asked with.
  struct Ask {
    const Slots& in;
    const IncomingValues& values;
    const CalloutFn& callout;
    os::UINT32 rights;  // handed to callouts
  };
  SublayerTrace arbitrate(const Sub& sub, const Ask& ask, bool trace) const;
  static std::size_t nextMatch(const Sub& sub, std::size_t i, const Slots& in);
  Outcome decide(const Sub& sub, std::size_t i, const Ask& ask) const;
  FilterTrace evaluate(const Sub& sub, std::size_t i, const Ask& ask, Outcome& outcome) const;
  // What a matching filter decides: by its action, or by asking its callout (noted in t).
  static Outcome actionOutcome(Kind kind, const os::FWPM_FILTER0& f);
  Outcome calloutOutcome(const os::FWPM_FILTER0& f, const Ask& ask, FilterTrace& t) const;
  static const char* combine(ClassifyResult& r, const SublayerTrace& st);

  os::GUID layer_;
  std::vector<Sub> subs_;  // highest weight first
  std::vector<os::GUID> registered_;
  std::vector<os::GUID> slots_;  // the fields the filters' conditions name
};

}  // namespace emu::bfe
