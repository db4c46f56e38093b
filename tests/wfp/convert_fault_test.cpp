// A conversion is all or nothing: whichever engine call fails, the engine is left exactly as it
// was, except for a listen filter, whose failure the conversion survives. Bad records never make
// it read past a field.
#include "emu/bfe/snapshot.h"
#include "tests/wfp/convert_support.h"

namespace {

using namespace convtest;
using emu::bfe::Op;

// TCP both ways and both families, two local ports: 8 main filters, 4 listen filters.
QZ_CFW_ACL_RULE sweepRule() {
  QZ_CFW_ACL_RULE r = anyRule();
  r.localPort.kind = QZ_CFW_ACL_PORT_LIST;
  r.localPort.list.count = 2;
  r.localPort.list.items[0] = {1, 80, 80};
  r.localPort.list.items[1] = {2, 443, 443};
  setPath(r, "C:\\Srv\\Web.exe");
  return r;
}

TEST_F(ConvertTest, EveryFailingEngineCallLeavesTheEngineAsItWas) {
  // A clean run first: which calls the conversion makes, and which of its additions are listen filters.
  const auto before = engine().counters().calls;
  ASSERT_TRUE(convert(sweepRule()));
  const auto after = engine().counters().calls;
  std::vector<bool> listenAdd;
  for (UINT64 id : ids) listenAdd.push_back(engine().filter(id)->record->layerKey == FWPM_LAYER_ALE_AUTH_LISTEN_V4 ||
                                            engine().filter(id)->record->layerKey == FWPM_LAYER_ALE_AUTH_LISTEN_V6);
  ASSERT_EQ(listenAdd.size(), 12u);
  const std::size_t all = ids.size();

  const Op ops[] = {Op::EngineOpen, Op::TransactionBegin, Op::FilterAdd, Op::TransactionCommit, Op::EngineClose};
  std::size_t tried = 0;
  for (Op op : ops) {
    const auto made = after[static_cast<std::size_t>(op)] - before[static_cast<std::size_t>(op)];
    ASSERT_GT(made, 0u) << emu::bfe::opName(op);
    for (unsigned n = 1; n <= made; ++n) {
      SCOPED_TRACE(std::string(emu::bfe::opName(op)) + " call " + std::to_string(n));
      reset();
      const std::string image = emu::bfe::snapshot(engine());
      engine().failCall(op, n, ERROR_NOT_ENOUGH_MEMORY);
      const bool ok = convert(sweepRule());
      engine().clearFailures();
      ++tried;
      if (op == Op::FilterAdd && listenAdd[n - 1]) {
        EXPECT_TRUE(ok) << "a listen filter's failure is only logged";
        EXPECT_EQ(filters().size(), all - 1);
        EXPECT_EQ(ids.size(), all - 1);
      } else if (op == Op::EngineClose) {
        EXPECT_TRUE(ok) << "committed before the close";
        EXPECT_EQ(filters().size(), all);
      } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(emu::bfe::snapshot(engine()), image);
        EXPECT_TRUE(ids.empty()) << "no identifier of a filter the abort took back";
      }
      if (op == Op::FilterAdd && !listenAdd[n - 1]) {
        EXPECT_TRUE(logged("ConvertAndAdd2WFP()- FwpmFilterAdd0() failed - error = 8 (0x8)"));
        EXPECT_TRUE(logged("ERROR: ConvertAndAdd2WFP() aborted, some filters are not added"));
      }
    }
  }
  EXPECT_EQ(tried, 16u);
  EXPECT_EQ(engine().counters().openSessions, 1u) << "only the session whose close failed stays open";
}

TEST_F(ConvertTest, TheThirdMainFilterFailing) {
  QZ_CFW_ACL_RULE r = anyRule();
  r.protocol = 17;  // no listen filters: every addition is a main filter
  const std::string image = emu::bfe::snapshot(engine());
  engine().failCall(Op::FilterAdd, 3, FWP_E_INVALID_PARAMETER);
  EXPECT_FALSE(convert(r));
  EXPECT_EQ(engine().counters().calls[static_cast<std::size_t>(Op::FilterAdd)], 3u) << "the loops stop";
  EXPECT_EQ(emu::bfe::snapshot(engine()), image);
  EXPECT_EQ(count("Add filter("), 2u);
}

// ---- Bad records ----

TEST_F(ConvertTest, AnUnterminatedPathIsRefusedBeforeTheEngine) {
  QZ_CFW_ACL_RULE r = anyRule();
  setPath(r, "C:\\" + std::string(QZ_CFW_ACL_PATH_CHARS - 3, 'a'));  // 261 characters, no NUL
  const std::string image = emu::bfe::snapshot(engine());
  const auto opens = engine().counters().calls[static_cast<std::size_t>(Op::EngineOpen)];
  EXPECT_FALSE(convert(r));
  EXPECT_EQ(engine().counters().calls[static_cast<std::size_t>(Op::EngineOpen)], opens);
  EXPECT_EQ(emu::bfe::snapshot(engine()), image);
  EXPECT_TRUE(logged("ConvertAndAdd2WFP: application path is not terminated"));

  QZ_CFW_TEREDO_REQUEST request{};
  UINT8 ok = 1;
  wfp::ConversionInput in{};
  in.ruleSet = 1;
  in.ruleIndex = 2;
  in.filterIds = &ids;
  std::memset(&in.rule.teredo, 'x', sizeof in.rule.teredo);  // every byte set: no terminator anywhere
  wfp::ConvertAndAdd2WFP(in, &request, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(+request.ruleSet, 1);
  EXPECT_EQ(emu::bfe::snapshot(engine()), image);
}

// Records of every kind and family value, in and out of range, on both sides: no filters where
// a field is unusable, never a failure, never a read past a field (the asan build checks that).
TEST_F(ConvertTest, KindsAndFamiliesOutOfRange) {
  const UINT32 values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 23, 0x10000, 0xFFFFFFFF};
  std::size_t converted = 0;
  for (UINT32 kind : values)
    for (UINT32 family : values) {
      SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(family));
      reset();
      QZ_CFW_ACL_RULE r = anyRule();
      r.family = family;
      r.protocol = 17;
      r.direction = family;  // out of range too, most of the time
      r.localAddress.kind = kind;
      r.localAddress.family = family;
      std::memset(r.localAddress.address, 0xFF, 16);
      std::memset(r.localAddress.extra, 0xFF, 16);
      r.remoteAddress = r.localAddress;
      r.localPort.kind = kind;
      std::memset(reinterpret_cast<unsigned char*>(&r.localPort) + 4, 0xFF, sizeof r.localPort - 4);
      r.remotePort = r.localPort;
      ASSERT_TRUE(convert(r));
      converted += !filters().empty();
    }
  EXPECT_GT(converted, 0u);
}

}  // namespace
