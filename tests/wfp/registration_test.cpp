// Registration of the provider, sublayers and callouts at channel initialisation, and the GSS
// macro rules the driver hands back.
#include <algorithm>
#include <cstring>

#include "channel/channel.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "support/fixture.h"
#include "qzwfp_keys.h"
#include "wfp/wfp.h"

namespace {

using namespace os;
using emu::bfe::Lifetime;
using emu::bfe::Op;

std::string utf8(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

class Registration : public qztest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    engine().clearJournal();  // the driver's own calls at machine start
  }
  emu::bfe::Engine& engine() { return machine().bfe(); }

  std::size_t calls(Op op) const {
    std::size_t n = 0;
    for (auto& e : const_cast<Registration*>(this)->engine().journal()) n += e.op == op;
    return n;
  }
  std::size_t count(const std::string& text) const {
    auto messages = logMessages();
    return static_cast<std::size_t>(
        std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }));
  }
  std::size_t ourCallouts() {
    std::size_t n = 0;
    for (auto& c : engine().callouts())
      n += c.record->providerKey != nullptr && *c.record->providerKey == wfp::VESTRIX_KPL_PROVIDER;
    return n;
  }
  std::size_t ourSublayers() {
    std::size_t n = 0;
    for (auto& s : engine().sublayers())
      n += s.record->providerKey != nullptr && *s.record->providerKey == wfp::VESTRIX_KPL_PROVIDER;
    return n;
  }
  // The sub-command 17 requests the driver saw, by index.
  std::vector<std::uint32_t> macroRequests() {
    std::vector<std::uint32_t> indexes;
    for (auto& f : machine().qzwfp().frames(channel::IOCTRL_CFW_SETTING)) {
      std::uint32_t sub = 0, index = 0;
      std::memcpy(&sub, f.payload.data(), 4);
      std::memcpy(&index, f.payload.data() + 4, 4);
      if (sub == 17) {
        indexes.push_back(index);
        EXPECT_EQ(f.outSize, 2305u + 4u);
      }
    }
    return indexes;
  }
};

TEST_F(Registration, AFreshMachineGetsEveryObject) {
  wfp::g_EmergencyLockFilterIdV4 = 7;
  wfp::g_EmergencyLockFilterIdV6 = 8;
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(wfp::g_EmergencyLockFilterIdV4, 0u);
  EXPECT_EQ(wfp::g_EmergencyLockFilterIdV6, 0u);

  auto providers = engine().providers();
  ASSERT_EQ(providers.size(), 1u);
  const FWPM_PROVIDER0& p = *providers[0].record;
  EXPECT_EQ(p.providerKey, wfp::VESTRIX_KPL_PROVIDER);
  EXPECT_EQ(utf8(p.displayData.name), "Vestrix, Inc.");
  EXPECT_EQ(utf8(p.displayData.description), "Network Security Module");
  EXPECT_EQ(utf8(p.serviceName), "qzwfp");
  EXPECT_EQ(p.flags, FWPM_PROVIDER_FLAG_PERSISTENT);
  EXPECT_EQ(p.providerData.size, 0u);

  struct Expected {
    const GUID& key;
    const char* name;
    UINT16 weight;
  };
  const Expected sublayers[] = {{wfp::VESTRIX_KPL_SUBLAYER_ACL, "Vestrix KPL ACL Sublayer 1", 10},
                                {wfp::VESTRIX_KPL_SUBLAYER_GSS, "Vestrix KPL GSS Sublayer 1", 20},
                                {wfp::VESTRIX_KPL_SUBLAYER_MONITOR, "Vestrix KPL Monitor sublayer", 30}};
  for (const Expected& e : sublayers) {
    SCOPED_TRACE(e.name);
    auto all = engine().sublayers();
    auto it = std::find_if(all.begin(), all.end(), [&](auto& s) { return s.record->subLayerKey == e.key; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(utf8(it->record->displayData.name), e.name);
    EXPECT_EQ(utf8(it->record->displayData.description), e.name);
    EXPECT_EQ(it->record->weight, e.weight);
    EXPECT_EQ(it->record->flags, 0u);
    EXPECT_EQ(it->lifetime, Lifetime::Static);
  }

  ASSERT_EQ(ourCallouts(), 24u);
  std::size_t i = 0;
  for (const GUID& key : wfp::kDriverCallouts) {
    if (i++ == 24) break;  // the rest are the driver's own
    auto all = engine().callouts();
    auto it = std::find_if(all.begin(), all.end(), [&](auto& c) { return c.record->calloutKey == key; });
    ASSERT_NE(it, all.end()) << i;
    const FWPM_CALLOUT0& c = *it->record;
    EXPECT_EQ(c.flags, FWPM_CALLOUT_FLAG_PERSISTENT);
    EXPECT_EQ(utf8(c.displayData.name), utf8(c.displayData.description));
    EXPECT_TRUE(it->registered) << "the driver registered the same key";
  }
  auto byName = [&](const std::string& name) {
    for (auto& c : engine().callouts())
      if (utf8(c.record->displayData.name) == name) return c.record->applicableLayer;
    return GUID_NULL;
  };
  EXPECT_EQ(byName("Vestrix KPL ACL callout ACL connect V4"), FWPM_LAYER_ALE_AUTH_CONNECT_V4);
  EXPECT_EQ(byName("Vestrix KPL ACL callout APF resassign V6"), FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6);
  EXPECT_EQ(byName("Vestrix KPL GSS Datagram callout v6"), FWPM_LAYER_DATAGRAM_DATA_V6);
  EXPECT_EQ(byName("Vestrix KPL Emergency lock stream callout V6"), FWPM_LAYER_STREAM_V6);
  EXPECT_EQ(count("Add callout (index="), 24u);
  EXPECT_TRUE(logged("qzwfpapi.dll -  Add callout (index=23) success"));

  // Three sessions, each named, each committed and closed.
  auto sessions = engine().sessionRecords();
  std::size_t named = 0;
  for (auto& s : sessions) named += s.name == u"Vestrix KPL Session" && s.flags == 0 && !s.open;
  EXPECT_EQ(named, 3u);
  EXPECT_EQ(engine().counters().openSessions, 0u);
  EXPECT_EQ(engine().counters().outstandingAllocations, 0u);
}

TEST_F(Registration, ASecondInitialisationOnlySkips) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  ASSERT_EQ(qzCfwChannelFinalize(), 0);
  engine().clearJournal();
  const auto commitsBefore = engine().counters().commits;
  clearLog();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(calls(Op::ProviderAdd) + calls(Op::SubLayerAdd) + calls(Op::CalloutAdd), 0u);
  EXPECT_EQ(calls(Op::ProviderGetByKey), 1u);
  EXPECT_EQ(calls(Op::SubLayerGetByKey), 3u);
  EXPECT_EQ(calls(Op::CalloutGetByKey), 24u);
  EXPECT_EQ(calls(Op::TransactionAbort), 0u);
  EXPECT_EQ(engine().counters().commits - commitsBefore, 3u);  // three empty transactions
  EXPECT_EQ(count("skipped, it's alrady exist."), 24u);
  EXPECT_TRUE(logged("qzwfpapi.dll -  Add callout (index=0) skipped, it's alrady exist."));
  EXPECT_EQ(engine().counters().outstandingAllocations, 0u);
}

TEST_F(Registration, AfterAnEngineRestartOnlyTheSublayersAreAddedAgain) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  machine().restartBfe();
  EXPECT_EQ(ourSublayers(), 0u);
  EXPECT_EQ(ourCallouts(), 24u);
  engine().clearJournal();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(calls(Op::SubLayerAdd), 3u);
  EXPECT_EQ(calls(Op::ProviderAdd) + calls(Op::CalloutAdd), 0u);
  EXPECT_EQ(ourSublayers(), 3u);
}

TEST_F(Registration, ACalloutFailingRollsBackTheOthersAndFailsInitialisation) {
  const std::string seeded = "GSSHOSTS = 10.0.0.1, 10.1.0.0/16";
  machine().qzwfp().setGssMacros({seeded});
  engine().failCall(Op::CalloutAdd, 6, FWP_E_INVALID_PARAMETER);  // callout 5
  EXPECT_EQ(qzCfwChannelInitialize(), -22);
  EXPECT_EQ(ourCallouts(), 0u);                  // 0 to 4 aborted with the transaction
  EXPECT_EQ(calls(Op::CalloutAdd), 6u);          // 6 to 23 never tried
  EXPECT_TRUE(logged("qzwfpapi.dll - add callout (index=5) failed, FwpmCalloutAdd0() return -2144206795 (0x80320035)"));
  EXPECT_TRUE(logged("[qzCfwChannelInitialize] return -22"));
  EXPECT_EQ(ourSublayers(), 3u);  // the other steps stand
  ASSERT_NE(rules::FirstMacro(), nullptr);  // the macros were reloaded all the same
  EXPECT_STREQ(rules::FirstMacro()->name, "GSSHOSTS");
}

TEST_F(Registration, ASublayerFailingAbortsAllThreeButInitialisationSucceeds) {
  engine().failCall(Op::SubLayerAdd, 1, FWP_E_INVALID_PARAMETER);
  EXPECT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(calls(Op::SubLayerAdd), 3u);  // 1 and 2 still tried
  EXPECT_EQ(ourSublayers(), 0u);          // and rolled back
  EXPECT_TRUE(logged("Create sublayer (index=0) failed, return code 0x80320035"));
  EXPECT_EQ(ourCallouts(), 24u);
}

// The provider's failure is only logged, but the sublayers and callouts name it, so the engine
// refuses them too and the callout step fails initialisation.
TEST_F(Registration, WithoutTheProviderNothingCanNameIt) {
  engine().failCall(Op::ProviderAdd, 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(qzCfwChannelInitialize(), -22);
  EXPECT_TRUE(logged("Create provider failed, return code 0x5"));
  EXPECT_TRUE(logged("Create sublayer (index=2) failed, return code 0x80320005"));
  EXPECT_TRUE(logged("qzwfpapi.dll - add callout (index=0) failed, FwpmCalloutAdd0() return -2144206843 (0x80320005)"));
  EXPECT_TRUE(engine().providers().empty());
  EXPECT_EQ(calls(Op::TransactionAbort), 3u);
}

TEST_F(Registration, NoMacroHeldMeansExactlyOneRequest) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(macroRequests(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(rules::FirstMacro(), nullptr);
  EXPECT_FALSE(logged("GSS Rule type is QZ_CFW_RULE_TYPE_MACRO_GSS"));
}

TEST_F(Registration, HeldMacrosAreParsedUnderTheGssMaskAndBadOnesSkipped) {
  machine().qzwfp().setGssMacros({"ONE = 10.0.0.1", "not a macro", "TWO = 10.0.0.2"});
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  EXPECT_EQ(macroRequests(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(count("qzwfpapi.dll -> GSS Rule type is QZ_CFW_RULE_TYPE_MACRO_GSS"), 3u);
  std::vector<std::string> names;
  for (const QZ_CFW_MACRO* m = rules::FirstMacro(); m != nullptr; m = m->next) {
    names.push_back(m->name);
    EXPECT_EQ(m->mask, rules::kGssMacroMask);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ONE", "TWO"}));
}

TEST_F(Registration, AReplyFillingTheWholeBufferStillEndsInsideIt) {
  using Reply = emu::drivers::Qzwfp::Reply;
  machine().qzwfp().script(channel::IOCTRL_CFW_SETTING, Reply{0, std::string(2305, 'A'), {}, {}}, 1);
  ASSERT_EQ(qzCfwChannelInitialize(), 0);  // no read past the reply (the sanitizers would say)
  EXPECT_EQ(macroRequests().size(), 2u);
}

}  // namespace
