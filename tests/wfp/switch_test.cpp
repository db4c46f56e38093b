// The firewall switch: the drivers told, SYN-flood protection, the proxy redirect port and
// stealth mode set up on enable, and taken down on disable.
#include <cstring>
#include <optional>

#include "channel/channel.h"
#include "families_fixture.h"
#include "qzwfpapi.h"
#include "support/shared_flows.h"
#include "wfp/wfp.h"

namespace familytest {
namespace {

using emu::bfe::Op;

constexpr std::uint32_t kEnable = 0x22004C, kDisable = 0x220050, kRedirectPort = 0x220324;
constexpr const char* kStealth = "* Vestrix KPL - Port Scan Prevents";
constexpr const char* kQzProxy = "SOFTWARE\\Vestrix\\KPL\\QzProxy";
constexpr const char* kPfw = "SOFTWARE\\Vestrix\\KPL\\PFW";

const GUID* const kSfpCallouts[] = {&wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V4, &wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V6,
                                    &wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V4,
                                    &wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6};

class Switch : public FamilyTest {
 protected:
  std::size_t stealthFilters() { return named(kStealth).size(); }
  std::size_t sfpCallouts() {
    std::size_t n = 0;
    for (const GUID* key : kSfpCallouts) n += hasCallout(*key);
    return n;
  }
  std::size_t sfpFilters() {
    std::size_t n = 0;
    for (auto& f : engine().filters()) n += f.record->subLayerKey == wfp::KPL_SFP_SUBLAYER;
    return n;
  }
  // The text payloads of the redirect-port requests, up to their terminator.
  std::vector<std::string> portTexts() {
    std::vector<std::string> texts;
    for (auto& f : machine().qzwfp().frames(kRedirectPort)) {
      EXPECT_EQ(f.payload.size(), 32u);
      EXPECT_EQ(f.payload.find_first_not_of('\0', f.payload.find('\0')), std::string::npos) << "zero-filled";
      texts.push_back(f.payload.substr(0, f.payload.find('\0')));
    }
    return texts;
  }
};

TEST_F(Switch, TheProxyPortComesFromTheTdiDriverElseTheRegistry) {
  struct Case {
    const char* what;
    bool device;
    std::optional<DWORD> failWith;
    std::uint32_t tdiPort;
    std::optional<DWORD> registryPort;  // as a REG_DWORD
    bool registryString;                // "ProxyPort" stored as REG_SZ
    const char* sent;
    std::vector<std::string> lines;
    bool fallback;
  };
  const Case cases[] = {
      {"the driver's port", true, {}, 8080, 7000, false, "8080,",
       {"[qzCfwGetRedirectPortInfo] Successfully got the QzProxy Redirect Port \"8080\" from QzTDI."}, false},
      {"port 0 means the registry's", true, {}, 0, 7000, false, "7000,",
       {"[qzCfwGetRedirectPortInfo] Successfully got the QzProxy Redirect Port \"0\" from QzTDI."}, true},
      {"a failing driver and a text value", true, 31, 0, {}, true, "6999,",
       {"[qzCfwGetRedirectPortInfo] failed to get QzProxy Redirection Port from QzTDI (err=31)"}, true},
      // Last: the device stays detached.
      {"no device and no value", false, {}, 0, {}, false, "6999,",
       {"[qzCfwGetRedirectPortInfo] Open QzTdi driver failed (name=\"\\\\.\\QZTDI\", err=2)"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine().registry().deleteKey(kQzProxy);
    if (!c.device) machine().devices().detach("\\\\.\\QZTDI");
    machine().qztdi().port = c.tdiPort;
    machine().qztdi().failWith = c.failWith;
    if (c.registryPort) machine().registry().setDword(kQzProxy, "ProxyPort", *c.registryPort);
    if (c.registryString) machine().registry().setString(kQzProxy, "ProxyPort", "7000");
    machine().qzwfp().clearJournal();
    clearLog();

    EXPECT_EQ(qzCfwEnableFW(), 0);
    EXPECT_EQ(portTexts(), std::vector<std::string>{c.sent});
    for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line;
    EXPECT_EQ(logged("[qzCfwEnableFW] failed to get redirect port from QzTdi, use default from registry"), c.fallback);
    const std::string port(c.sent, std::strlen(c.sent) - 1);
    EXPECT_TRUE(logged(" [qzCfwEnableFW] set qzproxy redirect port " + port));
  }
}

TEST_F(Switch, StealthFollowsTheRegistryFlag) {
  struct Case {
    const char* what;
    std::optional<DWORD> dword;
    const char* string;
    int logged;
    bool rebuilt;
  };
  const Case cases[] = {
      {"no value", {}, nullptr, 1, true},
      {"REG_SZ counts as on", {}, "0", 1, true},
      {"REG_DWORD 2", 2, nullptr, 2, true},
      {"REG_DWORD 0 leaves them", 0, nullptr, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(wfp::CreateStealthFilter(), 1);  // an earlier enable's set
    const UINT64 earlier = named(kStealth)[0].record->filterId;
    if (c.dword) machine().registry().setDword(kPfw, "EnableStealthMode", *c.dword);
    if (c.string) machine().registry().setString(kPfw, "EnableStealthMode", c.string);
    clearLog();
    EXPECT_EQ(qzCfwEnableFW(), 0);
    EXPECT_TRUE(logged("[qzCfwEnableFW] bEnableStealth = " + std::to_string(c.logged)));
    EXPECT_EQ(stealthFilters(), 6u);
    EXPECT_EQ(engine().filter(earlier).has_value(), !c.rebuilt);
    wfp::DeleteStealthFilter();
  }
}

TEST_F(Switch, EnablingTwiceNeverDoublesAFamily) {
  qztest::ExpectTheSwitchSetsUpAndTakesDownTheFamilies(host(), [&] { EXPECT_EQ(sfpCallouts(), 4u); });
  EXPECT_EQ(sfpCallouts(), 0u);
  EXPECT_TRUE(logged("[qzCfwEnableFW] to both WFP and LWF"));
  EXPECT_TRUE(logged("[qzCfwEnableFW] return 0"));
  EXPECT_TRUE(logged("CreateSFP sublayer failed, return code 0x80320009"));
}

TEST_F(Switch, DisablingRemovesTheFamiliesAndWhatMatchesTheirRules) {
  ASSERT_EQ(qzCfwEnableFW(), 0);
  ASSERT_EQ(wfp::QzWfpGssAddStreamFilters(), 0u);
  wfp::CreateResourceAssignmentFilter();
  const UINT64 sfpLike =
      addOtherFilter(FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, nullptr, &wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V6);
  const UINT64 stealthLike = addOtherFilter(FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD, &wfp::VESTRIX_KPL_PROVIDER, nullptr);
  const UINT64 foreignOnStealthLayer = addOtherFilter(FWPM_LAYER_OUTBOUND_ICMP_ERROR_V6, nullptr, nullptr);
  const std::size_t othersBefore = engine().filterCount() - 6 - 4 - 2;

  clearLog();
  EXPECT_EQ(qzCfwDisableFW(), 0);
  EXPECT_EQ(machine().qzwfp().frames(kDisable).size(), 1u);
  EXPECT_EQ(stealthFilters(), 0u);
  EXPECT_EQ(sfpCallouts(), 0u);
  EXPECT_EQ(sfpFilters(), 0u);
  EXPECT_FALSE(engine().filter(sfpLike).has_value());
  EXPECT_FALSE(engine().filter(stealthLike).has_value());
  EXPECT_TRUE(engine().filter(foreignOnStealthLayer).has_value());
  EXPECT_EQ(engine().filterCount(), othersBefore);  // the GSS interception and monitor filters stay
  EXPECT_TRUE(logged("[qzCfwDisableFW] to both WFP and LWF"));
  EXPECT_TRUE(logged("[qzCfwDisableFW] return 0"));
  EXPECT_EQ(engine().counters().openSessions, 0u);
}

TEST_F(Switch, TheDriversStatusIsTheResultAndTheRestIsBestEffort) {
  using Reply = emu::drivers::Qzwfp::Reply;
  Reply refused;
  refused.status = static_cast<std::int32_t>(0xC0000C01);
  machine().qzwfp().script(kEnable, refused, 1);
  machine().qzwfp().script(kDisable, refused, 1);
  engine().failCall(Op::EngineOpen, 1, ERROR_ACCESS_DENIED, 0);  // no engine at all

  EXPECT_EQ(qzCfwEnableFW(), static_cast<std::int32_t>(0xC0000C01));
  EXPECT_EQ(portTexts().size(), 1u);
  EXPECT_TRUE(logged("[qzCfwEnableFW] return -1073738751"));
  EXPECT_EQ(qzCfwDisableFW(), static_cast<std::int32_t>(0xC0000C01));
  engine().clearFailures();
  EXPECT_EQ(stealthFilters(), 0u);
  EXPECT_EQ(sfpCallouts(), 0u);
}

TEST_F(Switch, TheDisableFlagMakesBothNoOps) {
  channel::g_DisableFlag = 1;
  machine().qzwfp().clearJournal();
  engine().clearJournal();
  clearLog();
  EXPECT_EQ(qzCfwEnableFW(), 0);
  EXPECT_EQ(qzCfwDisableFW(), 0);
  EXPECT_TRUE(machine().qzwfp().frames().empty());
  EXPECT_TRUE(engine().journal().empty());
  EXPECT_EQ(machine().qztdi().requests, 0u);
  EXPECT_TRUE(logMessages().empty());
}

}  // namespace
}  // namespace familytest
