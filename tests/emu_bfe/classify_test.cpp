// Classify: filter arbitration across sublayers and the match types per data type.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "emu/bfe/classify.h"
#include "engine_fixture.h"

namespace bfetest {
namespace {

using emu::bfe::CalloutFn;
using emu::bfe::CalloutReply;
using emu::bfe::ClassifyOut;
using emu::bfe::ClassifyResult;
using emu::bfe::Decision;
using emu::bfe::Incoming;
using emu::bfe::IncomingValues;
using emu::bfe::LayerView;

// The arbitration, condition and security-descriptor cases all build their filters and views on
// this one layer, so its field table must contain the protocol, port, address, flags, interface,
// application and user fields they use.
const GUID kLayer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
// One callout with a driver, answering per filter as the case scripts; one without.
const GUID kCalloutKey = key(1, 0xca11), kUnregistered = key(4, 0xca11);

// The pages the cases follow, by the names the citations use.
//   FA: "Filter Arbitration" (desktop-src/FWP/filter-arbitration.md)
//   CR: FwpsCalloutRegister0, remarks (windows-driver-docs-ddi fwpsk/nf-fwpsk-fwpscalloutregister0.md)
//   CO: FWPS_CLASSIFY_OUT0 (sdk-api fwpstypes/ns-fwpstypes-fwps_classify_out0.md)
//   AC: FWPM_ACTION0, type (sdk-api fwpmtypes/ns-fwpmtypes-fwpm_action0.md)
//   FL: FWPM_FILTER0, flags (sdk-api fwpmtypes/ns-fwpmtypes-fwpm_filter0.md)

enum Kind {
  // The first row holds filters that carry their own action, so the callout script plays no part
  // for them. add() turns each kind into an action type, flags and, where needed, a callout key. A
  // new kind needs a case there, or it becomes a plain permit.
  kPermit, kHardPermit, kBlock, kContinue, kDisabledBlock,
  kCallout, kTerminating, kInspection,  // registered: answer as scripted
  // These name the callout that is added to the engine but gets no driver. The last two also carry
  // the flag that makes such a filter count as a permit instead of a block.
  kUnregTerminating, kUnregUnknown, kUnregInspection, kUnregTerminatingPermit, kUnregUnknownPermit,
};

// A scripted classify-out record: the action, whether the action right is cleared, absorb.
struct Out {
  // With Continue, answer() leaves the rights as they were handed in, so `hard` has no effect on
  // that answer.
  Decision action;
  bool hard;
  // Independent of the action: answer() raises the flag for a permit too, which is what lets
  // kPermitAbsorb check that a permit is not reported as absorbed.
  bool absorb;
};
// The answers a case can give to a registered callout. Soft answers return with the action right
// set and hard ones with it cleared, so the same Block can be lifted by a lower sublayer's permit
// in one case and hold in the other.
constexpr Out kCont{Decision::Continue, false, false}, kSoftBlock{Decision::Block, false, false},
    kHardBlock{Decision::Block, true, false}, kSoftPermit{Decision::Permit, false, false},
    kHardPermitOut{Decision::Permit, true, false}, kAbsorb{Decision::Block, true, true},
    kSoftAbsorb{Decision::Block, false, true}, kPermitAbsorb{Decision::Permit, false, true};

// An aggregate, so a row is written by position: {0, 20, kCallout, kSoftBlock} is a filter in the
// heaviest sublayer, of weight 20, whose callout answers with a soft block.
struct F {
  int sublayer;  // 0, 1, 2: sublayer weights 300, 200, 100
  // Orders filters within one sublayer. Between sublayers the sublayer's own weight decides: a
  // filter of weight 1 in sublayer 0 still comes before any filter in sublayer 1.
  UINT64 weight;
  Kind kind;
  Out out = kCont;  // what a registered callout answers
};

// The three flags default to false and are compared in each case, so a row that leaves them out
// asserts that the result is not hard, not a veto and not absorbed. A hard verdict must say so
// explicitly.
struct ArbitrationCase {
  const char* doc;  // the page and the sentence the case follows
  // The list is in the order of adding, not of evaluation. In {{0, 10, kBlock}, {0, 20, kPermit}}
  // the second entry is evaluated first, because its weight is higher.
  std::vector<F> filters;
  Decision verdict;
  int deciding;  // index into filters, -1 for none
  bool hard = false;
  bool veto = false;
  bool absorbed = false;
};

// Holds one engine session with three sublayers and two callouts. A test puts filters in with
// add(), which also stores the answer for each filter id, then builds a LayerView and classifies
// with `fn`. The view calls back into answer(), which looks the script up by filter id and notes
// the rights. clear() removes the filters and the notes, so that several scenarios can run one
// after another in a test.
class ArbitrationTest : public EngineTest {
 protected:
  // The session handle comes first because the additions below need it. The sublayers and callouts
  // must be in place before add() refers to them by key. A failed ASSERT in SetUp keeps the test
  // body from running on a half-built engine.
  void SetUp() override {
    h = c.open();
    for (int i = 0; i < 3; ++i) {
      // Index i maps to key(100 + i) and weight 300 - 100 * i, so i = 2 gives weight 100. add()
      // rebuilds the same key from F::sublayer, so the two formulas must stay in step.
      const FWPM_SUBLAYER0 s = sublayer(key(100 + i), static_cast<UINT16>(300 - 100 * i));
      ASSERT_EQ(engine.FwpmSubLayerAdd0(h, &s, nullptr), 0u);
    }
    // Both callouts are added as engine objects, so filters can name either one. What sets them
    // apart is the driver registration below, which is done for kCalloutKey alone.
    for (const GUID& k : {kCalloutKey, kUnregistered}) {
      const FWPM_CALLOUT0 co = callout(k, kLayer);
      ASSERT_EQ(engine.FwpmCalloutAdd0(h, &co, nullptr, nullptr), 0u);
    }
    // The driver function does nothing. Registering it makes the callout count as registered,
    // while the answers come from the `fn` that each test passes to classify().
    ASSERT_EQ(engine.registerCalloutDriver(kCalloutKey, [](auto, auto, auto&) {}), 0u);
  }
  void TearDown() override { engine.unregisterCalloutDriver(kCalloutKey); }

  // Turns a scripted filter into an engine filter and returns its id. The id is also the key under
  // which answer() later finds the script, and the value that a case compares with the deciding
  // filter.
  UINT64 add(const F& wanted) {
    // Starts out as a permit, which is why kPermit needs no further work in the switch below.
    FWPM_FILTER0 f = filter(kLayer, FWP_ACTION_PERMIT);
    f.subLayerKey = key(100 + wanted.sublayer);
    // The weight is passed by a non-const pointer and `wanted` is const, hence the copy. `f`
    // points at this local, so it must not be used after the function returns.
    UINT64 w = wanted.weight;
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &w;
    // Replaces type, key and flags together. Flags fall back to 0, so a callout kind that needs
    // one has to pass it in.
    const auto call = [&](FWP_ACTION_TYPE type, const GUID& k, UINT32 flags = 0) {
      f.action.type = type;
      f.action.calloutKey = k;
      f.flags = flags;
    };
    // Each of the enumerators has its own case and there is no default. A kind without a case
    // would keep the initial permit and quietly test something else.
    switch (wanted.kind) {
      case kPermit: break;
      // A permit needs this flag to become hard. A block filter is hard without it, as the cases
      // expect, so kBlock sets no flag.
      case kHardPermit: f.flags = FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT; break;
      case kBlock: f.action.type = FWP_ACTION_BLOCK; break;
      case kContinue: f.action.type = FWP_ACTION_CONTINUE; break;
      // A block that would win if it took part: its case gives it weight 2 over a permit of weight
      // 1 and still expects the permit to decide.
      case kDisabledBlock:
        f.action.type = FWP_ACTION_BLOCK;
        f.flags = FWPM_FILTER_FLAG_DISABLED;
        break;
      case kCallout: call(FWP_ACTION_CALLOUT_UNKNOWN, kCalloutKey); break;
      case kTerminating: call(FWP_ACTION_CALLOUT_TERMINATING, kCalloutKey); break;
      case kInspection: call(FWP_ACTION_CALLOUT_INSPECTION, kCalloutKey); break;
      case kUnregTerminating: call(FWP_ACTION_CALLOUT_TERMINATING, kUnregistered); break;
      case kUnregUnknown: call(FWP_ACTION_CALLOUT_UNKNOWN, kUnregistered); break;
      case kUnregInspection: call(FWP_ACTION_CALLOUT_INSPECTION, kUnregistered); break;
      // The flag changes what the absent driver means. The same filter without it blocks, and with
      // it permits, softly, so that a block in a lower sublayer still overrides it.
      case kUnregTerminatingPermit:
        call(FWP_ACTION_CALLOUT_TERMINATING, kUnregistered, FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED);
        break;
      case kUnregUnknownPermit:
        call(FWP_ACTION_CALLOUT_UNKNOWN, kUnregistered, FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED);
        break;
    }
    // The script can be stored only now, because the engine assigns the id while adding. Filters
    // that are not callouts get an entry as well, which goes unread as long as no callout is asked
    // for them.
    const UINT64 id = c.addFilter(h, f);
    scripted[id] = wanted.out;
    added.push_back(id);
    return id;
  }

  // Takes out the filters added so far, so that the next scenario is decided by its own filters
  // alone. The recorded rights go too; otherwise a lookup could succeed on a note from an earlier
  // scenario.
  void clear() {
    for (UINT64 id : added) EXPECT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
    added.clear();
    scripted.clear();
    rightsIn.clear();
  }

  // The callout answers as scripted for the filter, and notes the rights it was handed.
  CalloutReply answer(const FWPM_FILTER0& f, UINT32 rights) {
    // Noted before the script is consulted, so even a filter without an entry shows that it was
    // asked. A second classify over the same filters overwrites the value.
    rightsIn[f.filterId] = rights;
    const auto it = scripted.find(f.filterId);
    // A filter without a script answers Continue, which leaves the decision to the filters after
    // it.
    const Out o = it != scripted.end() ? it->second : kCont;
    // The reply starts with the rights exactly as handed in. A Continue returns them untouched, so
    // it can neither harden nor soften what was decided above.
    ClassifyOut out{o.action, rights, 0};
    // A decision states its rights explicitly: hard clears the write right and soft sets it, even
    // if it was handed in as cleared. A soft block below a hard permit therefore returns with the
    // right set, and the cases still expect a hard veto, so that hardness cannot come from the
    // callout's reply.
    if (o.action != Decision::Continue)
      out.rights = o.hard ? rights & ~emu::bfe::kRightActionWrite : rights | emu::bfe::kRightActionWrite;
    // Raised whatever the action is. Ignoring it for anything but a block is left to the
    // classification under test.
    if (o.absorb) out.flags |= emu::bfe::kClassifyOutFlagAbsorb;
    return {out, "test", {}};
  }

  HANDLE h = nullptr;
  // Ids in the order of adding; clear() walks this list to delete them.
  std::vector<UINT64> added;
  // Keyed by filter id and not by callout, because one registered callout serves several filters
  // in a case and must answer differently for each.
  std::map<UINT64, Out> scripted;
  // An absent entry means that the callout was never asked for that filter. The tests use this:
  // count() of 0 proves that evaluation stopped before it, while at() throws if an expected call
  // did not happen.
  std::map<UINT64, UINT32> rightsIn;
  // Ignores the callout key and the incoming values, as the filter id alone selects the answer. It
  // captures `this`, so it must not outlive the fixture.
  const CalloutFn fn = [this](const GUID&, const FWPM_FILTER0& f, const IncomingValues&, UINT32 rights) {
    return answer(f, rights);
  };
};

// Runs each row with a trace and without one and expects the same result from both. The rows share
// one engine, so each must begin without filters from the row before.
TEST_F(ArbitrationTest, DocumentedCases) {
  // A row reads: source, filters, verdict, index of the deciding filter, then hard, veto and
  // absorbed. Take {0, 1, kHardPermit}, {1, 1, kCallout, kSoftBlock}: the permit clears the right,
  // yet a block from a callout may still veto it, so the row ends Block, 1, true, true. With
  // kBlock in place of the callout there is no veto, and the row ends Permit, 0, true.
  const ArbitrationCase cases[] = {
      // Inside one sublayer.
      {"FA: within a sub-layer, evaluate matching filters [from highest weight] in order until a Permit or a Block",
       {{0, 10, kBlock}, {0, 20, kPermit}}, Decision::Permit, 1},
      {"FA: filters can also return Continue", {{0, 20, kContinue}, {0, 10, kBlock}}, Decision::Block, 1, true},
      {"FA: filters can also return Continue (a callout's)", {{0, 20, kCallout, kCont}, {0, 10, kPermit}},
       Decision::Permit, 1},
      {"FA: skip the remaining filters and return the action from the last evaluated filter",
       {{0, 20, kCallout, kSoftBlock}, {0, 10, kPermit}}, Decision::Block, 0},
      {"AC: an inspection callout never returns block or permit", {{0, 20, kInspection, kHardBlock}, {0, 10, kPermit}},
       Decision::Permit, 1},
      {"AC: a terminating callout always returns block or permit (a continue is read as block)",
       {{0, 20, kTerminating, kCont}, {0, 10, kPermit}}, Decision::Block, 0},
      {"FL: a disabled filter takes no part", {{0, 2, kDisabledBlock}, {0, 1, kPermit}}, Decision::Permit, 1},
      {"FA: the list is exhausted", {{0, 2, kContinue}, {1, 1, kCallout, kCont}}, Decision::None, -1},

      // Two sublayers: the default rights of a filter's own actions.
      {"FA: Block overrides Permit (filter permit: soft permit)", {{0, 1, kPermit}, {1, 1, kBlock}}, Decision::Block, 1,
       true},
      {"FA: hard block: the traffic cannot be permitted at another sub-layer", {{0, 1, kBlock}, {1, 1, kHardPermit}},
       Decision::Block, 0, true},
      {"FA: hard block, a soft permit below", {{0, 1, kBlock}, {1, 1, kPermit}}, Decision::Block, 0, true},
      {"FA: hard permit: can be blocked at another sub-layer only by a callout Veto", {{0, 1, kHardPermit}, {1, 1, kBlock}},
       Decision::Permit, 0, true},
      {"FA: evaluate all sub-layers; a second soft permit changes nothing", {{0, 1, kPermit}, {1, 1, kPermit}},
       Decision::Permit, 0},
      {"FA: a soft permit lets a lower sub-layer harden it", {{0, 1, kPermit}, {1, 1, kHardPermit}}, Decision::Permit, 1,
       true},

      // Two sublayers: a callout's answer, with and without its action right.
      {"FA: callout block: soft block; can be permitted at another sub-layer", {{0, 1, kCallout, kSoftBlock}, {1, 1, kPermit}},
       Decision::Permit, 1},
      {"FA: soft block, then a hard permit", {{0, 1, kCallout, kSoftBlock}, {1, 1, kHardPermit}}, Decision::Permit, 1, true},
      {"CO: a callout that clears FWPS_RIGHT_ACTION_WRITE makes its block hard", {{0, 1, kCallout, kHardBlock}, {1, 1, kPermit}},
       Decision::Block, 0, true},
      {"FA: callout permit: soft permit", {{0, 1, kCallout, kSoftPermit}, {1, 1, kBlock}}, Decision::Block, 1, true},
      {"CO: a callout's permit with the right cleared is a hard permit", {{0, 1, kCallout, kHardPermitOut}, {1, 1, kBlock}},
       Decision::Permit, 0, true},
      {"FA: a Veto will block traffic that was permitted with a hard permit", {{0, 1, kHardPermit}, {1, 1, kCallout, kSoftBlock}},
       Decision::Block, 1, true, true},
      {"FA: a Veto, the callout clearing the right too", {{0, 1, kHardPermit}, {1, 1, kCallout, kHardBlock}},
       Decision::Block, 1, true, true},
      {"FA: a callout's hard permit is vetoed as well", {{0, 1, kCallout, kHardPermitOut}, {1, 1, kCallout, kSoftBlock}},
       Decision::Block, 1, true, true},
      {"CO: without the right a callout writes only to veto a permit: its permit changes nothing",
       {{0, 1, kHardPermit}, {1, 1, kCallout, kSoftPermit}}, Decision::Permit, 0, true},
      {"FA: a soft block yields to a lower callout's permit", {{0, 1, kCallout, kSoftBlock}, {1, 1, kCallout, kSoftPermit}},
       Decision::Permit, 1},
      {"FA: a hard block is no veto's to lift: a callout block below agrees", {{0, 1, kBlock}, {1, 1, kCallout, kSoftBlock}},
       Decision::Block, 0, true},

      // Three sublayers.
      {"FA: soft permit, soft block, permit: each lower sub-layer overrides",
       {{0, 1, kPermit}, {1, 1, kCallout, kSoftBlock}, {2, 1, kPermit}}, Decision::Permit, 2},
      {"FA: soft permit, hard permit, block: the hard permit holds", {{0, 1, kPermit}, {1, 1, kHardPermit}, {2, 1, kBlock}},
       Decision::Permit, 1, true},
      {"FA: the traffic is blocked [by the Veto]: a permit below it changes nothing",
       {{0, 1, kHardPermit}, {1, 1, kCallout, kSoftBlock}, {2, 1, kHardPermit}}, Decision::Block, 1, true, true},
      {"FA: a soft block hardened by a filter block below, then a permit", {{0, 1, kCallout, kSoftBlock}, {1, 1, kBlock}, {2, 1, kPermit}},
       Decision::Block, 1, true},
      {"FA: soft permit, soft block, hard permit", {{0, 1, kPermit}, {1, 1, kCallout, kSoftBlock}, {2, 1, kHardPermit}},
       Decision::Permit, 2, true},
      {"FA: two soft permits, then a block in the lowest sub-layer", {{0, 1, kPermit}, {1, 1, kCallout, kSoftPermit}, {2, 1, kBlock}},
       Decision::Block, 2, true},

      // Callouts that are not registered.
      {"CR: FWP_ACTION_CALLOUT_TERMINATING ... treated as FWP_ACTION_BLOCK", {{0, 2, kUnregTerminating}, {0, 1, kPermit}},
       Decision::Block, 0, true},
      {"CR: FWP_ACTION_CALLOUT_UNKNOWN ... treated as FWP_ACTION_BLOCK", {{0, 2, kUnregUnknown}, {0, 1, kPermit}},
       Decision::Block, 0, true},
      {"CR: FWP_ACTION_CALLOUT_INSPECTION ... ignored until the callout is registered",
       {{0, 2, kUnregInspection}, {0, 1, kPermit}}, Decision::Permit, 1},
      {"CR: an ignored inspection filter decides nothing", {{0, 2, kUnregInspection}}, Decision::None, -1},
      {"FL: PERMIT_IF_CALLOUT_UNREGISTERED: treated as a permit filter (terminating)",
       {{0, 2, kUnregTerminatingPermit}, {0, 1, kBlock}}, Decision::Permit, 0},
      {"FL: PERMIT_IF_CALLOUT_UNREGISTERED: treated as a permit filter (unknown)", {{0, 2, kUnregUnknownPermit}, {0, 1, kBlock}},
       Decision::Permit, 0},
      {"FA: the stand-in is a filter block, hard", {{0, 1, kUnregTerminating}, {1, 1, kHardPermit}}, Decision::Block, 0, true},
      {"FA: a Veto is a Block returned by a callout: the stand-in block does not veto",
       {{0, 1, kHardPermit}, {1, 1, kUnregTerminating}}, Decision::Permit, 0, true},
      {"FA: the stand-in permit is a filter permit, soft", {{0, 1, kUnregTerminatingPermit}, {1, 1, kBlock}}, Decision::Block, 1,
       true},

      // Absorb.
      {"CO: FWPS_CLASSIFY_OUT_FLAG_ABSORB: the blocked data is silently dropped", {{0, 1, kCallout, kAbsorb}, {1, 1, kPermit}},
       Decision::Block, 0, true, false, true},
      {"CO: absorb with the right kept: a permit below lifts the block, and the drop", {{0, 1, kCallout, kSoftAbsorb}, {1, 1, kPermit}},
       Decision::Permit, 1},
      {"CO: absorb on a veto", {{0, 1, kHardPermit}, {1, 1, kCallout, kAbsorb}}, Decision::Block, 1, true, true, true},
      {"CO: absorb applies when the action is FWP_ACTION_BLOCK", {{0, 1, kCallout, kPermitAbsorb}}, Decision::Permit, 0},
      {"CO: a later block without absorb is logged", {{0, 1, kCallout, kSoftAbsorb}, {1, 1, kBlock}}, Decision::Block, 1, true},
  };
  for (const ArbitrationCase& k : cases) {
    SCOPED_TRACE(k.doc);
    // Filled in the order of k.filters, so that `deciding` can index both lists alike.
    std::vector<UINT64> ids;
    for (const F& f : k.filters) ids.push_back(add(f));
    // Built once this row's filters have been added, and anew for each row, so that the view is of
    // exactly those filters.
    const LayerView view(engine, kLayer);
    // No values are needed because add() puts no conditions on its filters; what is left to test
    // is arbitration alone.
    const ClassifyResult traced = view.classify(IncomingValues{}, fn);
    EXPECT_EQ(traced.verdict, k.verdict);
    // Without a decision the result carries filter id 0. A row with deciding = -1 expects this 0,
    // and any other row expects the id that the engine gave to that entry.
    EXPECT_EQ(traced.decidingFilter, k.deciding < 0 ? 0 : ids[static_cast<std::size_t>(k.deciding)]);
    EXPECT_EQ(traced.hard, k.hard);
    EXPECT_EQ(traced.veto, k.veto);
    EXPECT_EQ(traced.absorbed, k.absorbed);
    // The last argument turns the trace off. Collecting a trace must not change the outcome, so
    // the five result fields are compared with those of the traced run.
    const ClassifyResult plain = view.classify(IncomingValues{}, fn, false);
    EXPECT_EQ(plain.verdict, traced.verdict);
    EXPECT_EQ(plain.decidingFilter, traced.decidingFilter);
    EXPECT_EQ(plain.hard, traced.hard);
    EXPECT_EQ(plain.veto, traced.veto);
    EXPECT_EQ(plain.absorbed, traced.absorbed);
    // An ASSERT, because the loop below indexes both lists by the same position.
    ASSERT_EQ(plain.sublayers.size(), traced.sublayers.size());
    for (std::size_t i = 0; i < plain.sublayers.size(); ++i) {
      // Without a trace the filters are not compared one by one. The count of filters considered
      // stands in for them and must equal the length of the traced list.
      EXPECT_EQ(plain.sublayers[i].considered, traced.sublayers[i].filters.size());
      EXPECT_EQ(plain.sublayers[i].effect, traced.sublayers[i].effect);
    }
    // Must stay the last step of the loop: the ids in `traced` and `ids` belong to this row's
    // filters, and the next row needs an engine without them.
    clear();
  }
}

// CO: without FWPS_RIGHT_ACTION_WRITE a callout may only veto; the engine hands the right in
// until a decision clears it.
TEST_F(ArbitrationTest, CalloutsAreHandedTheActionRightUntilADecisionClearsIt) {
  // Answers Continue, so sublayer 0 makes no decision and the right passes on to the sublayers
  // below unchanged.
  const UINT64 top = add({0, 1, kCallout, kCont});
  // The comma operator adds the permit first and drops its id; the variable receives the id of the
  // callout filter. The permit has weight 2 against 1, so it ends the sublayer before the
  // callout's turn.
  const UINT64 afterSoft = (add({1, 2, kPermit}), add({1, 1, kCallout, kCont}));  // same sublayer: never asked
  const UINT64 belowSoft = add({2, 1, kCallout, kCont});
  // The result is dropped on purpose: what counts here is which rights answer() noted on the way.
  LayerView(engine, kLayer).classify(IncomingValues{}, fn);
  EXPECT_EQ(rightsIn.at(top), emu::bfe::kRightActionWrite);
  // Looked up with count() and not at(), since the missing entry is the expected outcome.
  EXPECT_EQ(rightsIn.count(afterSoft), 0u);
  EXPECT_EQ(rightsIn.at(belowSoft), emu::bfe::kRightActionWrite);  // the permit above is soft
  // Needed before the second half, or the soft permit and the callouts above would still take
  // part.
  clear();
  add({0, 1, kHardPermit});
  const UINT64 belowHard = add({1, 1, kCallout, kCont});
  LayerView(engine, kLayer).classify(IncomingValues{}, fn);
  // The whole mask is expected to be 0, not merely the write bit to be clear.
  EXPECT_EQ(rightsIn.at(belowHard), 0u);
  clear();
}

// The filters go in out of order, with the lightest sublayer first, so that a trace in order of
// adding would fail the weight checks below.
TEST_F(ArbitrationTest, TraceShowsSublayersInWeightOrderAndEachFilterConsidered) {
  add({2, 1, kBlock});
  add({0, 5, kCallout, kCont});
  add({0, 9, kPermit});
  add({1, 1, kUnregInspection});
  const ClassifyResult r = LayerView(engine, kLayer).classify(IncomingValues{}, fn);
  // An ASSERT, since the checks below index three entries. Sublayer 1 has to be listed even though
  // its one filter decides nothing.
  ASSERT_EQ(r.sublayers.size(), 3u);
  EXPECT_EQ(r.sublayers[0].weight, 300);
  // The permit at weight 9 decides its sublayer: the callout below it is never asked.
  ASSERT_EQ(r.sublayers[0].filters.size(), 1u);
  // The effect describes the sublayer against those above it. The first decision "decides", a
  // sublayer without one has "no decision", and a later one that replaces an earlier verdict
  // "overrides".
  EXPECT_EQ(r.sublayers[0].effect, "decides");
  EXPECT_FALSE(r.sublayers[0].filters[0].hard);
  // The ignored filter is still listed, with a note that says why it had no effect.
  ASSERT_EQ(r.sublayers[1].filters.size(), 1u);
  EXPECT_EQ(r.sublayers[1].filters[0].note, "callout not registered: ignored");
  EXPECT_EQ(r.sublayers[1].effect, "no decision");
  EXPECT_EQ(r.sublayers[2].weight, 100);
  // The permit of sublayer 0 is soft, so this block replaces it. The block filter is hard by
  // default, which the next check confirms.
  EXPECT_EQ(r.sublayers[2].effect, "overrides");
  EXPECT_TRUE(r.sublayers[2].filters[0].hard);
  EXPECT_EQ(r.verdict, Decision::Block);
}

// Conditions on one field are ORed, different fields ANDed.
TEST_F(ArbitrationTest, SameFieldConditionsOrDifferentFieldsAnd) {
  // Zeroed, which leaves matchType at 0, the value of FWP_MATCH_EQUAL; the three conditions are
  // therefore equality tests.
  FWPM_FILTER_CONDITION0 cond[3]{};
  cond[0].fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
  cond[0].conditionValue.type = FWP_UINT16;
  cond[0].conditionValue.uint16 = 80;
  // Copying keeps the same field key, and sharing that key is what makes the two ports
  // alternatives. The condition on the protocol has a different key and must hold in addition:
  // (port 80 or port 443) and protocol 6.
  cond[1] = cond[0];
  cond[1].conditionValue.uint16 = 443;
  cond[2].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
  cond[2].conditionValue.type = FWP_UINT8;
  cond[2].conditionValue.uint8 = 6;
  FWPM_FILTER0 f = filter(kLayer, FWP_ACTION_BLOCK);
  f.subLayerKey = key(100);
  f.numFilterConditions = 3;
  f.filterCondition = cond;
  c.addFilter(h, f);
  const LayerView view(engine, kLayer);
  // The layer's one filter here is a block, so Block means that its conditions held and None that
  // they did not.
  const auto verdict = [&](UINT8 protocol, UINT16 port) {
    IncomingValues v;
    v.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, protocol));
    v.set(FWPM_CONDITION_IP_REMOTE_PORT, Incoming::num(FWP_UINT16, port));
    return view.classify(v, fn).verdict;
  };
  EXPECT_EQ(verdict(6, 80), Decision::Block);
  EXPECT_EQ(verdict(6, 443), Decision::Block);
  // The protocol fits, but 8080 is neither 80 nor 443, so the port group fails. In the next check
  // the port fits and protocol 17 fails.
  EXPECT_EQ(verdict(6, 8080), Decision::None);
  EXPECT_EQ(verdict(17, 443), Decision::None);
  // Both fields are missing, and the reason given names the port, which is the field of the first
  // condition.
  const ClassifyResult none = view.classify(IncomingValues{}, fn);
  EXPECT_EQ(none.sublayers.at(0).filters.at(0).why, "FWPM_CONDITION_IP_REMOTE_PORT not supplied");
  IncomingValues udp;
  udp.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, 17));
  udp.set(FWPM_CONDITION_IP_REMOTE_PORT, Incoming::num(FWP_UINT16, 443));
  // Port 443 fails the first condition but satisfies the second, so the port group holds. The
  // reason must name the protocol, not the port comparison that failed on the way.
  EXPECT_EQ(view.classify(udp, fn).sublayers.at(0).filters.at(0).why, "FWPM_CONDITION_IP_PROTOCOL does not match");
}

// The view's compiled tests (numbers inline, other values from the record) decide as the
// conditions themselves do, with and without a trace.
TEST_F(ArbitrationTest, CompiledConditionsMatchAsTheRecordsDo) {
  // Fills the union member that belongs to the type. It handles the three inline widths only; any
  // other type would leave the value zeroed, which is why the pointer-based conditions below are
  // built by hand.
  const auto number = [](const GUID& field, FWP_MATCH_TYPE match, FWP_DATA_TYPE type, UINT32 value) {
    FWPM_FILTER_CONDITION0 c{};
    c.fieldKey = field;
    c.matchType = match;
    c.conditionValue.type = type;
    if (type == FWP_UINT8) c.conditionValue.uint8 = static_cast<UINT8>(value);
    if (type == FWP_UINT16) c.conditionValue.uint16 = static_cast<UINT16>(value);
    if (type == FWP_UINT32) c.conditionValue.uint32 = value;
    return c;
  };
  // Finds the key through the layer's own field table. An unknown name is reported as a failure
  // and yields a zero GUID, so the test goes on but cannot pass.
  const auto fieldNamed = [](std::string_view name) {
    for (const emu::bfe::LayerField& f : emu::bfe::layerFields(kLayer))
      if (f.name == name) return f.key;
    ADD_FAILURE() << name;
    return GUID{};
  };
  const GUID &protocol = FWPM_CONDITION_IP_PROTOCOL, &port = FWPM_CONDITION_IP_REMOTE_PORT,
             &address = FWPM_CONDITION_IP_REMOTE_ADDRESS, &flags = FWPM_CONDITION_FLAGS,
             &app = FWPM_CONDITION_ALE_APP_ID;
  const GUID interface = fieldNamed("FWPM_CONDITION_IP_LOCAL_INTERFACE");  // a UINT64 field
  const auto tcp = number(protocol, FWP_MATCH_EQUAL, FWP_UINT8, 6);
  const auto http = number(port, FWP_MATCH_EQUAL, FWP_UINT16, 80), https = number(port, FWP_MATCH_EQUAL, FWP_UINT16, 443);

  // Both ends carry a type of their own, while the condition itself says FWP_RANGE_TYPE and points
  // here. Like the mask, number and blob below, this local has to live as long as the cases that
  // refer to it.
  FWP_RANGE0 ports{};
  ports.valueLow.type = ports.valueHigh.type = FWP_UINT16;
  ports.valueLow.uint16 = 1000;
  ports.valueHigh.uint16 = 2000;
  FWPM_FILTER_CONDITION0 portRange{};
  portRange.fieldKey = port;
  portRange.matchType = FWP_MATCH_RANGE;
  portRange.conditionValue.type = FWP_RANGE_TYPE;
  portRange.conditionValue.rangeValue = &ports;

  // Addresses are plain numbers with the first octet highest. 0x0AFFFFFF & 0xFF000000 gives
  // 0x0A000000 and matches; 0x0B000000 keeps 0x0B under the mask and does not.
  FWP_V4_ADDR_AND_MASK net{0x0A000000, 0xFF000000};  // 10.0.0.0/8
  FWPM_FILTER_CONDITION0 inNet{};
  inNet.fieldKey = address;
  inNet.matchType = FWP_MATCH_EQUAL;
  inNet.conditionValue.type = FWP_V4_ADDR_MASK;
  inNet.conditionValue.v4AddrMask = &net;

  // The low 32 bits alone are 5. A test that cut the number to 32 bits would wrongly accept an
  // incoming 5, which one of the cases rules out.
  UINT64 luid = 0x100000005;  // wider than an inline test holds
  FWPM_FILTER_CONDITION0 onInterface{};
  onInterface.fieldKey = interface;
  onInterface.matchType = FWP_MATCH_EQUAL;
  onInterface.conditionValue.type = FWP_UINT64;
  onInterface.conditionValue.uint64 = &luid;

  // "tool" in little-endian UTF-16 with its terminator, 10 bytes in all. The terminator counts in
  // the blob's size, so both sides of the comparison must include it.
  std::uint8_t tool[] = {'t', 0, 'o', 0, 'o', 0, 'l', 0, 0, 0};
  FWP_BYTE_BLOB toolBlob{sizeof tool, tool};
  FWPM_FILTER_CONDITION0 fromTool{};
  fromTool.fieldKey = app;
  fromTool.matchType = FWP_MATCH_EQUAL;
  fromTool.conditionValue.type = FWP_BYTE_BLOB_TYPE;
  fromTool.conditionValue.byteBlob = &toolBlob;

  const auto in = [](std::initializer_list<std::pair<GUID, Incoming>> list) {
    IncomingValues v;
    for (const auto& [field, value] : list) v.set(field, value);
    return v;
  };
  // These take a 64-bit number and attach the type separately, and a case may supply a wider type
  // than the condition has: the port is offered as 0x100000000, whose low 16 bits are 0.
  const auto u8 = [](UINT64 n) { return Incoming::num(FWP_UINT8, n); };
  const auto u16 = [](UINT64 n) { return Incoming::num(FWP_UINT16, n); };
  const auto u32 = [](UINT64 n) { return Incoming::num(FWP_UINT32, n); };
  const auto u64 = [](UINT64 n) { return Incoming::num(FWP_UINT64, n); };
  const Incoming toolApp = Incoming::byteBlob({tool, tool + sizeof tool});
  const std::uint8_t v6[16] = {0x20, 0x01};

  struct Case {
    const char* what;
    // The condition structs are copied into the vector, but the range, mask, number and blob
    // pointers inside them still refer to the locals above.
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    IncomingValues values;
    bool matches;
  };
  // In the flag cases the condition is 5, bits 0 and 2. An incoming 7 has both, 6 lacks bit 0, and
  // 4 has bit 2, which is enough for "any set". The last rows mix fields, so that alternatives on
  // one field are still grouped when a condition on another field stands between them, as in
  // {http, fromTool, https}.
  const Case cases[] = {
      {"u8 equal", {tcp}, in({{protocol, u8(6)}}), true},
      {"u8 equal, other value", {tcp}, in({{protocol, u8(17)}}), false},
      {"u16 not equal", {number(port, FWP_MATCH_NOT_EQUAL, FWP_UINT16, 80)}, in({{port, u16(80)}}), false},
      {"u16 greater", {number(port, FWP_MATCH_GREATER, FWP_UINT16, 1024)}, in({{port, u16(1025)}}), true},
      {"u16 less or equal", {number(port, FWP_MATCH_LESS_OR_EQUAL, FWP_UINT16, 1024)}, in({{port, u16(1024)}}), true},
      // The incoming number is compared whole, not cut to the condition's width.
      {"u16 less, wider incoming", {number(port, FWP_MATCH_LESS, FWP_UINT16, 1024)}, in({{port, u64(0x100000000)}}), false},
      {"u16 greater or equal, wider incoming", {number(port, FWP_MATCH_GREATER_OR_EQUAL, FWP_UINT16, 1024)},
       in({{port, u64(0x100000000)}}), true},
      {"u32 greatest value", {number(address, FWP_MATCH_GREATER_OR_EQUAL, FWP_UINT32, 0xFFFFFFFF)},
       in({{address, u32(0xFFFFFFFF)}}), true},
      {"range low end", {portRange}, in({{port, u16(1000)}}), true},
      {"range high end", {portRange}, in({{port, u16(2000)}}), true},
      {"below the range", {portRange}, in({{port, u16(999)}}), false},
      {"above the range", {portRange}, in({{port, u16(2001)}}), false},
      {"flags all set", {number(flags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32, 5)}, in({{flags, u32(7)}}), true},
      {"flags all set, one missing", {number(flags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32, 5)}, in({{flags, u32(6)}}), false},
      {"flags any set", {number(flags, FWP_MATCH_FLAGS_ANY_SET, FWP_UINT32, 5)}, in({{flags, u32(4)}}), true},
      {"flags none set", {number(flags, FWP_MATCH_FLAGS_NONE_SET, FWP_UINT32, 1)}, in({{flags, u32(3)}}), false},
      {"inside the mask", {inNet}, in({{address, u32(0x0AFFFFFF)}}), true},
      {"outside the mask", {inNet}, in({{address, u32(0x0B000000)}}), false},
      {"u64 from the record", {onInterface}, in({{interface, u64(0x100000005)}}), true},
      {"u64 from the record, low half only", {onInterface}, in({{interface, u64(5)}}), false},
      {"blob from the record", {fromTool}, in({{app, toolApp}}), true},
      {"a number against an address array", {tcp}, in({{protocol, Incoming::array16(v6)}}), false},
      {"not supplied", {tcp}, IncomingValues{}, false},
      {"one field ORed", {http, https, tcp}, in({{port, u16(443)}, {protocol, u8(6)}}), true},
      {"fields ANDed", {http, https, tcp}, in({{port, u16(443)}, {protocol, u8(17)}}), false},
      {"inline and record tests together", {http, fromTool, https}, in({{port, u16(443)}, {app, toolApp}}), true},
      {"the record test fails", {http, fromTool, https},
       in({{port, u16(443)}, {app, Incoming::byteBlob({'x', 0, 0, 0})}}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // conditionMatches() judges one condition against one value and knows nothing of combining
    // them, so rows with several conditions are checked through the view alone.
    if (k.conditions.size() == 1) {
      // A field that was not supplied gives a null pointer here, and the row then counts as not
      // matching.
      const Incoming* value = k.values.find(k.conditions[0].fieldKey);
      EXPECT_EQ(value != nullptr && emu::bfe::conditionMatches(k.conditions[0], *value), k.matches);
    }
    FWPM_FILTER0 f = filter(kLayer, FWP_ACTION_BLOCK);
    f.subLayerKey = key(100);
    f.numFilterConditions = static_cast<UINT32>(k.conditions.size());
    // The filter struct wants a non-const pointer, while the case is const.
    f.filterCondition = const_cast<FWPM_FILTER_CONDITION0*>(k.conditions.data());
    const UINT64 id = c.addFilter(h, f);
    // An id of 0 means the filter was not added. Going on would make every row that expects no
    // match pass for the wrong reason.
    ASSERT_NE(id, 0u);
    const LayerView view(engine, kLayer);
    // Each row is judged along both paths. The filter is a block and alone in the layer, so None
    // can only mean that its conditions failed.
    for (bool trace : {true, false})
      EXPECT_EQ(view.classify(k.values, fn, trace).verdict, k.matches ? Decision::Block : Decision::None)
          << (trace ? "traced" : "untraced");
    // The next row's verdict must not come from this filter.
    EXPECT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
  }
}

// Needs no engine: checkIncoming() is given a layer key and the values. It tells three errors
// apart, namely an unknown layer, a field that the layer lacks, and a field given with the wrong
// type.
TEST(ClassifyInput, LayerAndFieldsChecked) {
  IncomingValues v;
  v.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, 6));
  EXPECT_EQ(emu::bfe::checkIncoming(kLayer, v), 0u);
  EXPECT_EQ(emu::bfe::checkIncoming(key(9), v), FWP_E_LAYER_NOT_FOUND);
  // The listen layer has no protocol field.
  EXPECT_EQ(emu::bfe::checkIncoming(FWPM_LAYER_ALE_AUTH_LISTEN_V4, v), FWP_E_CONDITION_NOT_FOUND);
  // The same number 6 in a wider type. It is the type that is rejected, not the value.
  v.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT16, 6));
  EXPECT_EQ(emu::bfe::checkIncoming(kLayer, v), FWP_E_TYPE_MISMATCH);
}

// Every layer of the table takes a filter on an address (the local one, or a forwarded packet's
// source), enumerates it by layer, and classifies with it: the transport, IP-packet and forward
// layers as the ALE ones.
TEST_F(EngineTest, EveryLayerAddsEnumeratesAndClassifies) {
  const HANDLE h = c.open();
  // A lower bound, so that a table which came out empty or short cannot let the loop below pass
  // without testing much.
  ASSERT_GE(emu::bfe::knownLayers().size(), 28u);
  for (const emu::bfe::LayerDef& layer : emu::bfe::knownLayers()) {
    SCOPED_TRACE(layer.name);
    const emu::bfe::LayerField* local = nullptr;
    // The local address wins wherever it stands in the field list, because it overwrites an
    // earlier choice. The source address is taken only while nothing has been found, so it serves
    // the layers without a local address.
    for (const emu::bfe::LayerField& f : emu::bfe::layerFields(layer.key))
      if (std::string_view(f.name) == "FWPM_CONDITION_IP_LOCAL_ADDRESS" ||
          (local == nullptr && std::string_view(f.name) == "FWPM_CONDITION_IP_SOURCE_ADDRESS"))
        local = &f;
    ASSERT_NE(local, nullptr);
    // The field's declared type, not the layer's name, decides between the IPv6 and the IPv4 form
    // of the value.
    const bool v6 = local->incomingType == FWP_BYTE_ARRAY16_TYPE;
    std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8};
    FWP_BYTE_ARRAY16 array{};
    std::memcpy(array.byteArray16, address, 16);
    FWPM_FILTER_CONDITION0 cond{};
    cond.fieldKey = local->key;
    cond.conditionValue.type = local->incomingType;
    // The union holds a pointer for the 16-byte address, so `array` must stay alive until the
    // filter is added. The IPv4 address fits inline: 0x0A000001 is 10.0.0.1.
    if (v6) cond.conditionValue.byteArray16 = &array;
    else cond.conditionValue.uint32 = 0x0A000001;
    FWPM_FILTER0 f = filter(layer.key, FWP_ACTION_BLOCK);
    f.numFilterConditions = 1;
    f.filterCondition = &cond;
    const UINT64 id = c.addFilter(h, f);
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    t.layerKey = layer.key;
    // With all bits set, no filter is left out of the enumeration because of its action.
    t.actionMask = 0xFFFFFFFF;
    // Expects exactly this one id, so a filter that leaked in from another layer would fail the
    // check as well.
    EXPECT_EQ(c.enumerate(h, &t), std::vector<UINT64>{id});
    IncomingValues in;
    in.set(local->key, v6 ? Incoming::array16(address) : Incoming::num(FWP_UINT32, 0x0A000001));
    ASSERT_EQ(emu::bfe::checkIncoming(layer.key, in), 0u);
    // An empty callout function is enough, because the layer's filter blocks by its own action.
    const ClassifyResult r = LayerView(engine, layer.key).classify(in, {});
    EXPECT_EQ(r.verdict, Decision::Block);
    EXPECT_EQ(r.decidingFilter, id);
    EXPECT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
  }
}

// ---- Security-descriptor conditions ----

// "When evaluating SECURITY_DESCRIPTOR conditions, the filter engine checks for
// FWP_ACTRL_MATCH_FILTER access. If the DACL grants access, ... the condition evaluates to true.
// Likewise if it denies access, the condition evaluates to false." (desktop-src/FWP/
// permitting-and-blocking-applications-and-users.md)
struct TestAce {
  // Written as is into the first byte of the entry. The order of the entries in a list matters
  // too, since descriptor() keeps it and the first entry that settles the right wins.
  std::uint8_t type;  // 0 allow, 1 deny
  // Written as is into the entry; 0x08 marks it inherit-only, so that it does not apply to the
  // object itself.
  std::uint8_t flags;
  std::uint32_t mask;
  const char* sid;
};

// Turns the text form into the binary one. "S-1-5-32-544" gives the parts 1, 5, 32, 544 and then
// 16 bytes: revision 1, count 2, six authority bytes ending in 5, and 32 and 544 as little-endian
// words, the latter 20 02 00 00 in hex. The text must start with "S-" and hold at least a revision
// and an authority.
std::vector<std::uint8_t> sidBytes(const std::string& text) {  // "S-1-5-32-544"
  std::vector<std::uint32_t> parts;
  for (std::size_t at = 2; at < text.size();) {
    // For the last part find() returns npos, which min() turns into the end of the text; `at` then
    // moves past the end and the loop stops.
    const std::size_t dash = std::min(text.find('-', at), text.size());
    parts.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(at, dash - at))));
    at = dash + 1;
  }
  // The authority is six bytes with the highest first. Only the last is filled in, so it must be
  // below 256. The sub-authority count leaves out the revision and the authority, hence the minus
  // 2.
  std::vector<std::uint8_t> b{static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts.size() - 2), 0, 0, 0, 0,
                              0, static_cast<std::uint8_t>(parts[1])};
  // The sub-authorities are little-endian, unlike the authority before them.
  for (std::size_t i = 2; i < parts.size(); ++i)
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(parts[i] >> (8 * k)));
  return b;
}

// A self-relative descriptor with no owner and group and this DACL (none: SE_DACL_PRESENT clear).
std::vector<std::uint8_t> descriptor(const std::optional<std::vector<TestAce>>& dacl) {
  // Keeps the low 16 bits only, so the sizes built here have to stay below 65536.
  const auto le16 = [](std::vector<std::uint8_t>& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  std::vector<std::uint8_t> sd{1, 0};
  le16(sd, dacl ? 0x8004 : 0x8000);  // SE_SELF_RELATIVE, SE_DACL_PRESENT
  // Pads the header to its 20 bytes. The owner, group, SACL and DACL offsets all become 0, which
  // means absent; the DACL's is filled in below if there is one.
  sd.resize(20, 0);
  // Without a DACL the header is the whole descriptor. This differs from an empty list, which goes
  // on and writes an ACL with no entries.
  if (!dacl) return sd;
  // Sets the low byte of the 32-bit offset at bytes 16 to 19. The ACL follows the header directly,
  // so the offset equals the header's size.
  sd[16] = 20;  // the DACL's offset
  std::vector<std::uint8_t> aces;
  for (const TestAce& a : *dacl) {
    const std::vector<std::uint8_t> sid = sidBytes(a.sid);
    aces.insert(aces.end(), {a.type, a.flags});
    // The entry's size covers its 4-byte header, the 4-byte mask and the SID. For the 16-byte
    // administrators SID that is 24.
    le16(aces, 8 + sid.size());
    for (int k = 0; k < 4; ++k) aces.push_back(static_cast<std::uint8_t>(a.mask >> (8 * k)));
    aces.insert(aces.end(), sid.begin(), sid.end());
  }
  // The ACL header: revision 2, a padding byte, the total size, the entry count and two reserved
  // bytes. Its 8 bytes count in the size, so a single 24-byte entry gives 32, and the whole
  // descriptor is 52 bytes long.
  sd.insert(sd.end(), {2, 0});
  le16(sd, 8 + aces.size());
  le16(sd, dacl->size());
  le16(sd, 0);
  sd.insert(sd.end(), aces.begin(), aces.end());
  return sd;
}

TEST_F(EngineTest, ASecurityDescriptorConditionMatchesTheTokenItGrantsMatchAccess) {
  const char *user = "S-1-5-21-1-2-3-1001", *admins = "S-1-5-32-544";
  // The two tokens differ in the administrators group alone, so a row that flips its result
  // between them does so because of that membership.
  const std::vector<std::string> adminToken{user, admins, "S-1-1-0"}, userToken{user, "S-1-1-0"};
  constexpr std::uint32_t kMatch = 0x1, kOther = 0x2, kGenericAll = 0x10000000;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> sd;
    std::vector<std::string> token;
    bool matches;
  };
  std::vector<std::uint8_t> broken = descriptor(std::vector<TestAce>{{0, 0, kMatch, admins}});
  // Cuts off the last sub-authority of the SID while the ACL and entry sizes still claim the full
  // length: 48 bytes remain of 52. A descriptor whose sizes run past its end must not match.
  broken.resize(broken.size() - 4);
  // Entries are read in order until the right is settled, so a deny blocks the grant after it but
  // not the one before it. An empty DACL grants nothing, while a descriptor without a DACL
  // restricts nobody, even the token that lacks the group.
  const Case cases[] = {
      {"granted to a group of the token", descriptor({{{0, 0, kMatch, admins}}}), adminToken, true},
      {"granted to a group the token lacks", descriptor({{{0, 0, kMatch, admins}}}), userToken, false},
      {"a deny before the grant", descriptor({{{1, 0, kMatch, user}, {0, 0, kMatch, admins}}}), adminToken, false},
      {"a deny after the grant", descriptor({{{0, 0, kMatch, admins}, {1, 0, kMatch, user}}}), adminToken, true},
      {"another right granted", descriptor({{{0, 0, kOther, admins}}}), adminToken, false},
      {"GENERIC_ALL granted", descriptor({{{0, 0, kGenericAll, admins}}}), adminToken, true},
      {"an inherit-only grant", descriptor({{{0, 0x08, kMatch, admins}}}), adminToken, false},
      {"an empty DACL", descriptor(std::vector<TestAce>{}), adminToken, false},
      {"no DACL", descriptor(std::nullopt), userToken, true},
      {"a descriptor cut short", broken, adminToken, false},
  };
  const HANDLE h = c.open();
  const GUID& userId = FWPM_CONDITION_ALE_USER_ID;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Points into the case's own bytes without copying them. The cast is there because the blob's
    // member is a non-const pointer.
    FWP_BYTE_BLOB blob{static_cast<UINT32>(k.sd.size()), const_cast<std::uint8_t*>(k.sd.data())};
    FWPM_FILTER_CONDITION0 cond{};
    cond.fieldKey = userId;
    cond.matchType = FWP_MATCH_EQUAL;
    cond.conditionValue.type = FWP_SECURITY_DESCRIPTOR_TYPE;
    cond.conditionValue.sd = &blob;
    // Checked on the bare condition first and then through a filter and a view, so a failure shows
    // which of the two is at fault.
    EXPECT_EQ(emu::bfe::conditionMatches(cond, Incoming::token(k.token)), k.matches);
    FWPM_FILTER0 f = filter(kLayer, FWP_ACTION_BLOCK);
    f.numFilterConditions = 1;
    f.filterCondition = &cond;
    const UINT64 id = c.addFilter(h, f);
    IncomingValues in;
    in.set(userId, Incoming::token(k.token));
    ASSERT_EQ(emu::bfe::checkIncoming(kLayer, in), 0u);
    const LayerView view(engine, kLayer);
    for (bool trace : {true, false})
      EXPECT_EQ(view.classify(in, {}, trace).verdict, k.matches ? Decision::Block : Decision::None);
    // Without a token the filter does not match whatever the descriptor says, and the trace names
    // the missing field. This holds even for the row without a DACL.
    EXPECT_EQ(view.classify(IncomingValues{}, {}).sublayers.at(0).filters.at(0).why, "FWPM_CONDITION_ALE_USER_ID not supplied");
    EXPECT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
  }
}

// ---- Match types per data type ----

struct MatchCase {
  const char* what;
  FWP_MATCH_TYPE match;
  // May hold a pointer to a range, mask, blob or SID; those are locals of the test and must live
  // until its loop has finished.
  FWP_CONDITION_VALUE0 value;
  Incoming in;
  bool expected;
};

// These build the condition's side of a case, while Incoming::num builds the traffic's side. The
// union starts zeroed and the type must name the member that is set.
FWP_CONDITION_VALUE0 u8(UINT8 v) { FWP_CONDITION_VALUE0 c{}; c.type = FWP_UINT8; c.uint8 = v; return c; }
FWP_CONDITION_VALUE0 u16(UINT16 v) { FWP_CONDITION_VALUE0 c{}; c.type = FWP_UINT16; c.uint16 = v; return c; }
FWP_CONDITION_VALUE0 u32(UINT32 v) { FWP_CONDITION_VALUE0 c{}; c.type = FWP_UINT32; c.uint32 = v; return c; }

TEST(MatchTypes, PerDataType) {
  FWP_RANGE0 ports{};
  ports.valueLow.type = ports.valueHigh.type = FWP_UINT16;
  ports.valueLow.uint16 = 1000;
  ports.valueHigh.uint16 = 2000;
  FWP_CONDITION_VALUE0 portRange{};
  portRange.type = FWP_RANGE_TYPE;
  portRange.rangeValue = &ports;

  FWP_V4_ADDR_AND_MASK net{0x0A000000, 0xFF000000};  // 10.0.0.0/8
  FWP_CONDITION_VALUE0 v4Mask{};
  v4Mask.type = FWP_V4_ADDR_MASK;
  v4Mask.v4AddrMask = &net;

  // A prefix that ends inside a byte: four whole bytes plus the top bit of the fifth, which is set
  // in 0x80.
  FWP_V6_ADDR_AND_MASK net6{{0x20, 0x01, 0x0d, 0xb8, 0x80}, 33};  // 2001:db8:8000::/33
  FWP_CONDITION_VALUE0 v6Mask{};
  v6Mask.type = FWP_V6_ADDR_MASK;
  v6Mask.v6AddrMask = &net6;
  // The fifth byte decides. 0xff has its top bit set and lies inside the /33; 0x7f has it clear
  // and lies outside, though the first four bytes agree.
  std::uint8_t inside6[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff}, outside6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x7f};

  FWP_BYTE_ARRAY16 a16{};
  std::memcpy(a16.byteArray16, inside6, 16);
  FWP_CONDITION_VALUE0 array{};
  array.type = FWP_BYTE_ARRAY16_TYPE;
  array.byteArray16 = &a16;

  // Widens each character with a zero high byte, which is right for ASCII text only.
  const auto utf16 = [](const char* s, bool terminator) {
    std::vector<std::uint8_t> b;
    for (; *s != 0; ++s) b.insert(b.end(), {static_cast<std::uint8_t>(*s), 0});
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
  };
  std::vector<std::uint8_t> appBytes = utf16("c:\\apps\\tool.exe", true), dirBytes = utf16("c:\\apps\\", true);
  // The blobs point into the vectors above, which must not grow or be reassigned from here on.
  FWP_BYTE_BLOB app{static_cast<UINT32>(appBytes.size()), appBytes.data()};
  FWP_BYTE_BLOB dir{static_cast<UINT32>(dirBytes.size()), dirBytes.data()};
  FWP_CONDITION_VALUE0 appValue{}, dirValue{};
  appValue.type = dirValue.type = FWP_BYTE_BLOB_TYPE;
  appValue.byteBlob = &app;
  dirValue.byteBlob = &dir;
  // Runs from the directory to the program as byte strings. "a.exe" falls between them because 'a'
  // is above the terminator's 0 and below 't'; "z.exe" lies beyond the upper end.
  FWP_RANGE0 blobs{};
  blobs.valueLow.type = blobs.valueHigh.type = FWP_BYTE_BLOB_TYPE;
  blobs.valueLow.byteBlob = &dir;
  blobs.valueHigh.byteBlob = &app;
  FWP_CONDITION_VALUE0 blobRange{};
  blobRange.type = FWP_RANGE_TYPE;
  blobRange.rangeValue = &blobs;
  FWP_BYTE_ARRAY16 low16{};
  // The lower end is the upper one with its fifth byte at 0x80 instead of 0xff. The outside
  // address has 0x7f there and falls just below the range, while the inside address is itself the
  // upper end.
  std::memcpy(low16.byteArray16, inside6, 16);
  low16.byteArray16[4] = 0x80;
  FWP_RANGE0 arrays{};
  arrays.valueLow.type = arrays.valueHigh.type = FWP_BYTE_ARRAY16_TYPE;
  arrays.valueLow.byteArray16 = &low16;
  arrays.valueHigh.byteArray16 = &a16;
  FWP_CONDITION_VALUE0 arrayRange{};
  arrayRange.type = FWP_RANGE_TYPE;
  arrayRange.rangeValue = &arrays;
  SID system{1, 1, {{0, 0, 0, 0, 0, 5}}, {18}};  // S-1-5-18
  FWP_CONDITION_VALUE0 sidValue{};
  sidValue.type = FWP_SID;
  sidValue.sid = &system;
  const auto* sidStart = reinterpret_cast<const std::uint8_t*>(&system);
  // Copies the SID's binary form, sized for one sub-authority, so it can be offered as an incoming
  // blob. Within this test the name hides the sidBytes() function above.
  const std::vector<std::uint8_t> sidBytes(sidStart, sidStart + SidLength(1));

  // Arrays and blobs are ordered from the first byte on: 0x7f against 0xff in the fifth byte makes
  // the outside address the lesser one. Equality of blobs is exact, so a path in other letter case
  // does not match. The last row pairs an 8-bit condition with a 16-byte address and expects
  // false, not an error.
  const MatchCase cases[] = {
      {"u8 equal", FWP_MATCH_EQUAL, u8(6), Incoming::num(FWP_UINT8, 6), true},
      {"u8 not equal", FWP_MATCH_NOT_EQUAL, u8(6), Incoming::num(FWP_UINT8, 6), false},
      {"u16 greater", FWP_MATCH_GREATER, u16(1024), Incoming::num(FWP_UINT16, 1025), true},
      {"u16 less or equal", FWP_MATCH_LESS_OR_EQUAL, u16(1024), Incoming::num(FWP_UINT16, 1025), false},
      {"u16 range low end", FWP_MATCH_RANGE, portRange, Incoming::num(FWP_UINT16, 1000), true},
      {"u16 range high end", FWP_MATCH_RANGE, portRange, Incoming::num(FWP_UINT16, 2000), true},
      {"u16 below the range", FWP_MATCH_RANGE, portRange, Incoming::num(FWP_UINT16, 999), false},
      {"u16 above the range", FWP_MATCH_RANGE, portRange, Incoming::num(FWP_UINT16, 2001), false},
      {"flags none set", FWP_MATCH_FLAGS_NONE_SET, u32(1), Incoming::num(FWP_UINT32, 2), true},
      {"flags none set, loopback", FWP_MATCH_FLAGS_NONE_SET, u32(1), Incoming::num(FWP_UINT32, 3), false},
      {"flags all set", FWP_MATCH_FLAGS_ALL_SET, u32(5), Incoming::num(FWP_UINT32, 7), true},
      {"flags all set, one missing", FWP_MATCH_FLAGS_ALL_SET, u32(5), Incoming::num(FWP_UINT32, 6), false},
      {"flags any set", FWP_MATCH_FLAGS_ANY_SET, u32(5), Incoming::num(FWP_UINT32, 4), true},
      {"v4 inside the mask", FWP_MATCH_EQUAL, v4Mask, Incoming::num(FWP_UINT32, 0x0AFFFFFF), true},
      {"v4 outside the mask", FWP_MATCH_EQUAL, v4Mask, Incoming::num(FWP_UINT32, 0x0B000000), false},
      {"v6 inside the prefix", FWP_MATCH_EQUAL, v6Mask, Incoming::array16(inside6), true},
      {"v6 outside the prefix", FWP_MATCH_EQUAL, v6Mask, Incoming::array16(outside6), false},
      {"array16 equal", FWP_MATCH_EQUAL, array, Incoming::array16(inside6), true},
      {"array16 greater", FWP_MATCH_GREATER, array, Incoming::array16(outside6), false},
      {"blob equal", FWP_MATCH_EQUAL, appValue, Incoming::byteBlob(appBytes), true},
      {"blob equal, case differs", FWP_MATCH_EQUAL, appValue, Incoming::byteBlob(utf16("C:\\Apps\\Tool.exe", true)), false},
      {"blob not equal", FWP_MATCH_NOT_EQUAL, appValue, Incoming::byteBlob(dirBytes), true},
      // Blobs sort byte by byte: "c:\apps\" sorts below "c:\apps\tool.exe" ('t' > 0).
      {"blob greater", FWP_MATCH_GREATER, dirValue, Incoming::byteBlob(appBytes), true},
      {"blob less", FWP_MATCH_LESS, dirValue, Incoming::byteBlob(appBytes), false},
      {"blob greater or equal, equal", FWP_MATCH_GREATER_OR_EQUAL, appValue, Incoming::byteBlob(appBytes), true},
      {"blob less or equal", FWP_MATCH_LESS_OR_EQUAL, appValue, Incoming::byteBlob(dirBytes), true},
      {"blob range", FWP_MATCH_RANGE, blobRange, Incoming::byteBlob(utf16("c:\\apps\\a.exe", true)), true},
      {"blob range high end", FWP_MATCH_RANGE, blobRange, Incoming::byteBlob(appBytes), true},
      {"above the blob range", FWP_MATCH_RANGE, blobRange, Incoming::byteBlob(utf16("c:\\apps\\z.exe", true)), false},
      {"array16 not equal", FWP_MATCH_NOT_EQUAL, array, Incoming::array16(outside6), true},
      {"array16 less or equal", FWP_MATCH_LESS_OR_EQUAL, array, Incoming::array16(outside6), true},
      {"array16 range", FWP_MATCH_RANGE, arrayRange, Incoming::array16(inside6), true},
      {"below the array16 range", FWP_MATCH_RANGE, arrayRange, Incoming::array16(outside6), false},
      {"u32 greater or equal", FWP_MATCH_GREATER_OR_EQUAL, u32(7), Incoming::num(FWP_UINT32, 7), true},
      {"u8 less", FWP_MATCH_LESS, u8(6), Incoming::num(FWP_UINT8, 6), false},
      {"sid equal", FWP_MATCH_EQUAL, sidValue, Incoming::byteBlob(sidBytes), true},
      {"sid equal, another sid", FWP_MATCH_EQUAL, sidValue, Incoming::byteBlob(appBytes), false},
      {"a type the condition cannot test", FWP_MATCH_EQUAL, u8(6), Incoming::array16(inside6), false},
  };
  for (const MatchCase& k : cases) {
    // The field key stays zeroed, since conditionMatches() is handed the value directly and no
    // lookup by field takes place.
    FWPM_FILTER_CONDITION0 cond{};
    cond.matchType = k.match;
    cond.conditionValue = k.value;
    EXPECT_EQ(emu::bfe::conditionMatches(cond, k.in), k.expected) << k.what;
  }
}

}  // namespace
}  // namespace bfetest
