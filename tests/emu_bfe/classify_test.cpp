// Classify: filter arbitration across sublayers and the match types per data type.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "emu/bfe/classify.h"
#include "engine_fixture.h"

namespace bfetest {
namespace {

using emu::bfe::CalloutReply;
using emu::bfe::ClassifyResult;
using emu::bfe::Decision;
using emu::bfe::Incoming;
using emu::bfe::IncomingValues;
using emu::bfe::LayerView;

// The fields used in the condition tests below must exist at this layer, or adding their filters
// would fail.
const GUID kLayer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
// Callouts answering permit, block and continue; the fourth has no driver.
const GUID kCalloutPermit = key(1, 0xca11), kCalloutBlock = key(2, 0xca11), kCalloutContinue = key(3, 0xca11),
           kCalloutUnregistered = key(4, 0xca11);

// The filter variants a case can ask for. add() turns each into an action type, a callout key and
// flags.
enum Kind { kPermit, kBlock, kHardPermit, kCallPermit, kCallBlock, kCallContinue, kInspectBlock, kUnregistered,
            kUnregisteredPermit, kContinue, kDisabledBlock };

// Shorthand for one filter of a case, without conditions, so it applies to any incoming values.
struct F {
  int sublayer;  // 0, 1, 2: sublayer weights 300, 200, 100
  UINT64 weight;
  Kind kind;
};

// One arbitration scenario: the filters to install together and the outcome expected from them.
struct ArbitrationCase {
  const char* what;
  std::vector<F> filters;
  Decision verdict;
  // Filter ids are known after adding, so a case names its decider by position and the test looks
  // up the id.
  int deciding;  // index into filters, -1 for none
  // Set when a callout's block defeats a hard permit. An ordinary override of a soft permit does
  // not count as a veto.
  bool veto;
};

class ArbitrationTest : public EngineTest {
 protected:
  // Prepares what the cases share: three sublayers, four callout objects and drivers for three of
  // them. Filters are left to each test.
  void SetUp() override {
    h = c.open();
    // Keys 100, 101 and 102 get weights 300, 200 and 100, so a lower index in F::sublayer is
    // evaluated earlier.
    for (int i = 0; i < 3; ++i) {
      const FWPM_SUBLAYER0 s = sublayer(key(100 + i), static_cast<UINT16>(300 - 100 * i));
      ASSERT_EQ(engine.FwpmSubLayerAdd0(h, &s, nullptr), 0u);
    }
    for (const GUID& k : {kCalloutPermit, kCalloutBlock, kCalloutContinue, kCalloutUnregistered}) {
      const FWPM_CALLOUT0 co = callout(k, kLayer);
      ASSERT_EQ(engine.FwpmCalloutAdd0(h, &co, nullptr, nullptr), 0u);
    }
    // The fourth callout exists in the engine but gets no driver, which is the state the
    // kUnregistered kinds need. The drivers themselves do nothing, because the replies come from
    // answer().
    for (const GUID& k : {kCalloutPermit, kCalloutBlock, kCalloutContinue})
      ASSERT_EQ(engine.registerCalloutDriver(k, [](auto, auto, auto&) {}), 0u);
  }
  // Withdraws the three driver registrations made in SetUp. The fourth callout never had one.
  void TearDown() override {
    for (const GUID& k : {kCalloutPermit, kCalloutBlock, kCalloutContinue}) engine.unregisterCalloutDriver(k);
  }

  // Installs the wanted filter through the engine's API and returns its id, which the caller needs
  // to check the decider and to delete the filter.
  UINT64 add(const F& wanted) {
    FWPM_FILTER0 f = filter(kLayer, FWP_ACTION_PERMIT);
    f.subLayerKey = key(100 + wanted.sublayer);
    // The weight is passed by pointer, so this copy has to live until addFilter has returned.
    UINT64 w = wanted.weight;
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &w;
    const auto callout = [&](FWP_ACTION_TYPE type, const GUID& k) {
      f.action.type = type;
      f.action.calloutKey = k;
    };
    switch (wanted.kind) {
      // Nothing to change: the filter was built with a permit action, and without flags that
      // permit is a soft one.
      case kPermit: break;
      case kBlock: f.action.type = FWP_ACTION_BLOCK; break;
      // Clearing the action right is what makes a permit hard: a plain block in a lower sublayer
      // can no longer override it.
      case kHardPermit: f.flags = FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT; break;
      case kCallPermit: callout(FWP_ACTION_CALLOUT_UNKNOWN, kCalloutPermit); break;
      case kCallBlock: callout(FWP_ACTION_CALLOUT_UNKNOWN, kCalloutBlock); break;
      case kCallContinue: callout(FWP_ACTION_CALLOUT_UNKNOWN, kCalloutContinue); break;
      // Uses the callout that answers block, so the case shows that the inspection type, not the
      // reply, keeps it from deciding.
      case kInspectBlock: callout(FWP_ACTION_CALLOUT_INSPECTION, kCalloutBlock); break;
      case kUnregistered: callout(FWP_ACTION_CALLOUT_TERMINATING, kCalloutUnregistered); break;
      case kUnregisteredPermit:
        callout(FWP_ACTION_CALLOUT_TERMINATING, kCalloutUnregistered);
        f.flags = FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED;
        break;
      case kContinue: f.action.type = FWP_ACTION_CONTINUE; break;
      // Carries a block so that the verdict would change if the filter were not passed over.
      case kDisabledBlock:
        f.action.type = FWP_ACTION_BLOCK;
        f.flags = FWPM_FILTER_FLAG_DISABLED;
        break;
    }
    return c.addFilter(h, f);
  }

  // Stands in for the callout drivers during classify. A key other than the permit and block
  // callouts gets continue. So if the driverless callout were asked, the next filter would decide,
  // and its two cases would come out the other way round.
  static CalloutReply answer(const GUID&, const FWPM_FILTER0& f, const IncomingValues&) {
    const Decision d = f.action.calloutKey == kCalloutPermit  ? Decision::Permit
                       : f.action.calloutKey == kCalloutBlock ? Decision::Block
                                                              : Decision::Continue;
    return {d, "test", {}};
  }

  // The engine session opened in SetUp, through which sublayers, callouts and filters are added.
  HANDLE h = nullptr;
};

TEST_F(ArbitrationTest, DocumentedCases) {
  // Most cases differ from a neighbour in one property. With a hard permit at sublayer weight 300
  // and a plain block at 200, the permit stands and filter 0 decides. Make the block a callout's
  // and it wins: filter 1 decides and veto is set. With a soft permit the plain block wins without
  // a veto.
  const ArbitrationCase cases[] = {
      {"inside a sublayer the higher weight decides", {{0, 10, kBlock}, {0, 20, kPermit}}, Decision::Permit, 1, false},
      {"a continue passes on to the next filter", {{0, 20, kContinue}, {0, 10, kBlock}}, Decision::Block, 1, false},
      {"a callout's continue passes on", {{0, 20, kCallContinue}, {0, 10, kPermit}}, Decision::Permit, 1, false},
      {"a callout decides in its place", {{0, 20, kCallBlock}, {0, 10, kPermit}}, Decision::Block, 0, false},
      {"an inspection callout cannot block", {{0, 20, kInspectBlock}, {0, 10, kPermit}}, Decision::Permit, 1, false},
      {"every sublayer is evaluated: block overrides a soft permit", {{0, 1, kPermit}, {2, 1, kBlock}}, Decision::Block, 1, false},
      {"a block in a higher sublayer is final", {{0, 1, kBlock}, {1, 1, kHardPermit}}, Decision::Block, 0, false},
      {"a hard permit holds against a lower block", {{0, 1, kHardPermit}, {1, 1, kBlock}}, Decision::Permit, 0, false},
      {"a callout's block vetoes a hard permit", {{0, 1, kHardPermit}, {1, 1, kCallBlock}}, Decision::Block, 1, true},
      {"a soft permit then a hard one: the hard one holds", {{0, 1, kPermit}, {1, 1, kHardPermit}, {2, 1, kBlock}},
       Decision::Permit, 1, false},
      {"two soft permits: the first decides", {{0, 1, kPermit}, {1, 1, kCallPermit}}, Decision::Permit, 0, false},
      {"an unregistered callout blocks", {{0, 2, kUnregistered}, {0, 1, kPermit}}, Decision::Block, 0, false},
      {"unless the filter permits then", {{0, 2, kUnregisteredPermit}, {0, 1, kBlock}}, Decision::Permit, 0, false},
      {"a disabled filter is passed over", {{0, 2, kDisabledBlock}, {0, 1, kPermit}}, Decision::Permit, 1, false},
      {"nothing decides", {{0, 2, kContinue}, {1, 1, kCallContinue}}, Decision::None, -1, false},
  };
  for (const ArbitrationCase& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<UINT64> ids;
    for (const F& f : k.filters) ids.push_back(add(f));
    // Built after the filters of the case were added, so that it sees them.
    const LayerView view(engine, kLayer);
    const ClassifyResult traced = view.classify(IncomingValues{}, answer);
    EXPECT_EQ(traced.verdict, k.verdict);
    // An id of 0 stands for no deciding filter.
    EXPECT_EQ(traced.decidingFilter, k.deciding < 0 ? 0 : ids[static_cast<std::size_t>(k.deciding)]);
    EXPECT_EQ(traced.veto, k.veto);
    // The same question without a trace. Verdict, decider and veto must not depend on whether a
    // trace was asked for.
    const ClassifyResult plain = view.classify(IncomingValues{}, answer, false);
    EXPECT_EQ(plain.verdict, traced.verdict);
    EXPECT_EQ(plain.decidingFilter, traced.decidingFilter);
    EXPECT_EQ(plain.veto, traced.veto);
    // Fatal, because the loop below indexes both lists together.
    ASSERT_EQ(plain.sublayers.size(), traced.sublayers.size());
    for (std::size_t i = 0; i < plain.sublayers.size(); ++i) {
      // The untraced run keeps a count where the traced run lists the filters, and the two must
      // agree.
      EXPECT_EQ(plain.sublayers[i].considered, traced.sublayers[i].filters.size());
      EXPECT_EQ(plain.sublayers[i].effect, traced.sublayers[i].effect);
    }
    // The sublayers and callouts stay, but a filter left behind would take part in the next case.
    for (UINT64 id : ids) EXPECT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
  }
}

TEST_F(ArbitrationTest, TraceShowsSublayersInWeightOrderAndEachFilterConsidered) {
  // The lowest sublayer is filled first and weight 5 is added before weight 9, so the order in the
  // trace must come from the weights and not from insertion.
  add({2, 1, kBlock});
  add({0, 5, kCallContinue});
  add({0, 9, kPermit});
  const ClassifyResult r = LayerView(engine, kLayer).classify(IncomingValues{}, answer);
  // The middle sublayer, weight 200, has no filter and does not appear in the trace.
  ASSERT_EQ(r.sublayers.size(), 2u);
  EXPECT_EQ(r.sublayers[0].weight, 300);
  // The permit at weight 9 decides its sublayer: the callout below it is never asked.
  ASSERT_EQ(r.sublayers[0].filters.size(), 1u);
  EXPECT_EQ(r.sublayers[0].effect, "decides");
  EXPECT_EQ(r.sublayers[1].weight, 100);
  // The first sublayer decided with a soft permit, so the block found here replaces it.
  EXPECT_EQ(r.sublayers[1].effect, "overrides");
  EXPECT_EQ(r.verdict, Decision::Block);
}

// Conditions on one field are ORed, different fields ANDed.
TEST_F(ArbitrationTest, SameFieldConditionsOrDifferentFieldsAnd) {
  // Zeroing also sets the match type, since FWP_MATCH_EQUAL is 0. All three conditions are
  // therefore equality tests.
  FWPM_FILTER_CONDITION0 cond[3]{};
  cond[0].fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
  cond[0].conditionValue.type = FWP_UINT16;
  cond[0].conditionValue.uint16 = 80;
  // Copies field and type, so that the two port conditions form one group and differ just in the
  // number.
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
  // Asks the same view with another protocol and port. Protocol 6 with port 443 passes both
  // groups; port 8080 fails the port group, and protocol 17 fails the protocol group.
  const auto verdict = [&](UINT8 protocol, UINT16 port) {
    IncomingValues v;
    v.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, protocol));
    v.set(FWPM_CONDITION_IP_REMOTE_PORT, Incoming::num(FWP_UINT16, port));
    return view.classify(v, answer).verdict;
  };
  EXPECT_EQ(verdict(6, 80), Decision::Block);
  EXPECT_EQ(verdict(6, 443), Decision::Block);
  EXPECT_EQ(verdict(6, 8080), Decision::None);
  EXPECT_EQ(verdict(17, 443), Decision::None);
  // Both fields are missing, and the reason given names the port, whose conditions come first in
  // the filter.
  const ClassifyResult none = view.classify(IncomingValues{}, answer);
  EXPECT_EQ(none.sublayers.at(0).filters.at(0).why, "FWPM_CONDITION_IP_REMOTE_PORT not supplied");
  // The port matches the second of its two conditions, so the reason has to be the protocol.
  IncomingValues udp;
  udp.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, 17));
  udp.set(FWPM_CONDITION_IP_REMOTE_PORT, Incoming::num(FWP_UINT16, 443));
  EXPECT_EQ(view.classify(udp, answer).sublayers.at(0).filters.at(0).why, "FWPM_CONDITION_IP_PROTOCOL does not match");
}

// The view's compiled tests (numbers inline, other values from the record) decide as the
// conditions themselves do, with and without a trace.
TEST_F(ArbitrationTest, CompiledConditionsMatchAsTheRecordsDo) {
  // Builds a condition on a single number. It fills the value for the three types listed and
  // leaves any other type at zero.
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
  // Finds a field's key by its name in the layer's own table. An unknown name records a failure
  // and gives a zero key; ADD_FAILURE does not return, so the lambda can still yield a value.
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

  // Conditions refer to ranges, masks, wide numbers and blobs by pointer, so these locals must
  // outlive all the cases that use them.
  FWP_RANGE0 ports{};
  ports.valueLow.type = ports.valueHigh.type = FWP_UINT16;
  ports.valueLow.uint16 = 1000;
  ports.valueHigh.uint16 = 2000;
  FWPM_FILTER_CONDITION0 portRange{};
  portRange.fieldKey = port;
  portRange.matchType = FWP_MATCH_RANGE;
  portRange.conditionValue.type = FWP_RANGE_TYPE;
  portRange.conditionValue.rangeValue = &ports;

  FWP_V4_ADDR_AND_MASK net{0x0A000000, 0xFF000000};  // 10.0.0.0/8
  FWPM_FILTER_CONDITION0 inNet{}, outsideNet{};
  inNet.fieldKey = address;
  inNet.matchType = FWP_MATCH_EQUAL;
  inNet.conditionValue.type = FWP_V4_ADDR_MASK;
  inNet.conditionValue.v4AddrMask = &net;
  // Copies the pointer too: both conditions test the same network, with opposite match types.
  outsideNet = inNet;
  outsideNet.matchType = FWP_MATCH_NOT_EQUAL;

  // The low 32 bits are 5. The case with an incoming 5 would match if the value were cut to 32
  // bits.
  UINT64 luid = 0x100000005;  // wider than an inline test holds
  FWPM_FILTER_CONDITION0 onInterface{};
  onInterface.fieldKey = interface;
  onInterface.matchType = FWP_MATCH_EQUAL;
  onInterface.conditionValue.type = FWP_UINT64;
  onInterface.conditionValue.uint64 = &luid;

  // The word in little-endian UTF-16 with its terminator, 10 bytes in all.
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
  // These take 64 bits whatever the type, so a case can supply a number wider than the condition
  // it meets.
  const auto u8 = [](UINT64 n) { return Incoming::num(FWP_UINT8, n); };
  const auto u16 = [](UINT64 n) { return Incoming::num(FWP_UINT16, n); };
  const auto u32 = [](UINT64 n) { return Incoming::num(FWP_UINT32, n); };
  const auto u64 = [](UINT64 n) { return Incoming::num(FWP_UINT64, n); };
  const Incoming toolApp = Incoming::byteBlob({tool, tool + sizeof tool});
  const std::uint8_t v6[16] = {0x20, 0x01};

  // One filter's conditions, the values offered to it and whether the filter should apply.
  struct Case {
    const char* what;
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    IncomingValues values;
    bool matches;
  };
  // The wide port is 0x100000000, whose low 16 bits are 0. Cut to the condition's width it would
  // be less than 1024, while compared whole it is greater. For the flags, 7 & 5 is 5, so all are
  // set; 6 & 5 is 4, so one is missing but any-set would hold. For the network, 0x0AFFFFFF &
  // 0xFF000000 gives 0x0A000000, a match.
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
      {"not equal to the mask", {outsideNet}, in({{address, u32(0x0B000000)}}), true},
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
    // A lone condition is also tested directly, which ties the compiled form to conditionMatches.
    // With several conditions the grouping by field matters, and conditionMatches looks at one
    // condition alone.
    if (k.conditions.size() == 1) {
      const Incoming* value = k.values.find(k.conditions[0].fieldKey);
      // An absent value counts as no match, and the null check keeps it from being dereferenced.
      EXPECT_EQ(value != nullptr && emu::bfe::conditionMatches(k.conditions[0], *value), k.matches);
    }
    FWPM_FILTER0 f = filter(kLayer, FWP_ACTION_BLOCK);
    f.subLayerKey = key(100);
    f.numFilterConditions = static_cast<UINT32>(k.conditions.size());
    // The API structure has a non-const pointer, while the cases are const.
    f.filterCondition = const_cast<FWPM_FILTER_CONDITION0*>(k.conditions.data());
    const UINT64 id = c.addFilter(h, f);
    // Stops here if the filter was refused. Otherwise the cases that expect no match would pass
    // without a filter.
    ASSERT_NE(id, 0u);
    const LayerView view(engine, kLayer);
    // The block filter is the layer's sole filter at this point, so the verdict is Block when it
    // applies and None when it does not.
    for (bool trace : {true, false})
      EXPECT_EQ(view.classify(k.values, answer, trace).verdict, k.matches ? Decision::Block : Decision::None)
          << (trace ? "traced" : "untraced");
    // Removed before the next case, whose verdict this block could otherwise decide.
    EXPECT_EQ(engine.FwpmFilterDeleteById0(h, id), 0u);
  }
}

// checkIncoming tells three mistakes apart: a layer that does not exist, a field the layer lacks
// and a value of the wrong type for the field.
TEST(ClassifyInput, LayerAndFieldsChecked) {
  IncomingValues v;
  v.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, 6));
  EXPECT_EQ(emu::bfe::checkIncoming(kLayer, v), 0u);
  EXPECT_EQ(emu::bfe::checkIncoming(key(9), v), FWP_E_LAYER_NOT_FOUND);
  // The listen layer has no protocol field.
  EXPECT_EQ(emu::bfe::checkIncoming(FWPM_LAYER_ALE_AUTH_LISTEN_V4, v), FWP_E_CONDITION_NOT_FOUND);
  // Sets the same field again with the same number but a wider type. The error shows that the new
  // value replaced the old one and that the type has to fit exactly, even though 6 fits in 8 bits.
  v.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT16, 6));
  EXPECT_EQ(emu::bfe::checkIncoming(kLayer, v), FWP_E_TYPE_MISMATCH);
}

// ---- Match types per data type ----

struct MatchCase {
  // Names the case in the failure message, since the loop at the end sets no trace scope.
  const char* what;
  FWP_MATCH_TYPE match;
  // May hold a pointer to a local of the test, so the table must not outlive those locals.
  FWP_CONDITION_VALUE0 value;
  Incoming in;
  bool expected;
};

// These build condition values for the table. The structure is zeroed first, and type and member
// are set together because the type tells which member is read.
FWP_CONDITION_VALUE0 u8(UINT8 v) { FWP_CONDITION_VALUE0 c{}; c.type = FWP_UINT8; c.uint8 = v; return c; }
FWP_CONDITION_VALUE0 u16(UINT16 v) { FWP_CONDITION_VALUE0 c{}; c.type = FWP_UINT16; c.uint16 = v; return c; }
FWP_CONDITION_VALUE0 u32(UINT32 v) { FWP_CONDITION_VALUE0 c{}; c.type = FWP_UINT32; c.uint32 = v; return c; }

// Calls conditionMatches directly, with neither engine nor layer, to cover the pairs of data type
// and match type.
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

  // A prefix of 33 bits takes in the first four bytes and the top bit of the fifth, here 0x80.
  FWP_V6_ADDR_AND_MASK net6{{0x20, 0x01, 0x0d, 0xb8, 0x80}, 33};  // 2001:db8:8000::/33
  FWP_CONDITION_VALUE0 v6Mask{};
  v6Mask.type = FWP_V6_ADDR_MASK;
  v6Mask.v6AddrMask = &net6;
  // Both addresses share the first 32 bits, so bit 33 decides. It is set in 0xff, which is inside,
  // and clear in 0x7f, which is outside. The remaining bytes are not compared.
  std::uint8_t inside6[16] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff}, outside6[16] = {0x20, 0x01, 0x0d, 0xb8, 0x7f};

  FWP_BYTE_ARRAY16 a16{};
  // The array condition holds the inside address. The outside one has 0x7f where this has 0xff, so
  // it is not greater.
  std::memcpy(a16.byteArray16, inside6, 16);
  FWP_CONDITION_VALUE0 array{};
  array.type = FWP_BYTE_ARRAY16_TYPE;
  array.byteArray16 = &a16;

  // Widens each character to two bytes, low byte first, which is right for ASCII text such as
  // these paths.
  const auto utf16 = [](const char* s, bool terminator) {
    std::vector<std::uint8_t> b;
    for (; *s != 0; ++s) b.insert(b.end(), {static_cast<std::uint8_t>(*s), 0});
    if (terminator) b.insert(b.end(), {0, 0});
    return b;
  };
  // The directory is 8 characters and a terminator, 18 bytes, and the program path 34. Bytes 16
  // and 17 are zero in the first but hold a letter in the second, so the prefix case can match
  // just if the terminator is left out of the comparison.
  std::vector<std::uint8_t> appBytes = utf16("c:\\apps\\tool.exe", true), dirBytes = utf16("c:\\apps\\", true);
  // The blobs point into the vectors, which must not be resized or destroyed while the conditions
  // are in use.
  FWP_BYTE_BLOB app{static_cast<UINT32>(appBytes.size()), appBytes.data()};
  FWP_BYTE_BLOB dir{static_cast<UINT32>(dirBytes.size()), dirBytes.data()};
  FWP_CONDITION_VALUE0 appValue{}, dirValue{};
  appValue.type = dirValue.type = FWP_BYTE_BLOB_TYPE;
  appValue.byteBlob = &app;
  dirValue.byteBlob = &dir;

  // The range includes both ends: 1000 and 2000 match, 999 and 2001 do not. None-set against 1
  // passes for 2, as 2 & 1 is 0, and fails for 3. When the condition cannot test the incoming
  // type, the result is no match and not an error.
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
      {"blob case-insensitive", FWP_MATCH_EQUAL_CASE_INSENSITIVE, appValue,
       Incoming::byteBlob(utf16("C:\\Apps\\Tool.exe", true)), true},
      {"blob prefix", emu::bfe::kMatchPrefix, dirValue, Incoming::byteBlob(appBytes), true},
      {"blob not prefix", emu::bfe::kMatchNotPrefix, dirValue, Incoming::byteBlob(appBytes), false},
      {"blob prefix longer than the value", emu::bfe::kMatchPrefix, appValue, Incoming::byteBlob(dirBytes), false},
      {"a type the condition cannot test", FWP_MATCH_EQUAL, u8(6), Incoming::array16(inside6), false},
  };
  for (const MatchCase& k : cases) {
    // The field key stays zero. The value is handed over directly, so no lookup by field takes
    // place.
    FWPM_FILTER_CONDITION0 cond{};
    cond.matchType = k.match;
    cond.conditionValue = k.value;
    EXPECT_EQ(emu::bfe::conditionMatches(cond, k.in), k.expected) << k.what;
  }
}

}  // namespace
}  // namespace bfetest
