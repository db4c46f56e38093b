// A machine kept in a folder: what a run leaves in its drivers and engine is there at the next
// run, as the engine's restart rule and a reboot say.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>

#include "emu/machine.h"
#include "emu/bfe/snapshot.h"
#include "emu/state.h"

namespace {

using namespace os;

class MachineFolderTest : public ::testing::Test {
 protected:
  MachineFolderTest()
      : folder_(std::filesystem::temp_directory_path() / ("qzemu-folder-" + std::to_string(std::random_device{}()))) {}
  ~MachineFolderTest() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  const std::filesystem::path folder_;
};

GUID key(UINT32 n) { return GUID{n, 0x7e57, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}}; }

TEST_F(MachineFolderTest, TheDriversStateSurvivesARunAndARebootLeavesOnlyTheRegistry) {
  const std::string item = emu::drivers::makeAppListItem(7, std::string(20, '\x11'), u"app.exe", 2);
  {
    emu::Machine m(folder_);
    m.qzwfp().setSettings({{4, 1}, {9, 0xFFFFFFFF}});
    m.qzwfp().setGssMacros({"WEB = 10.0.0.1"});
    m.qzwfpInfo().setVersion(emu::drivers::makeVersionRecord(3, 1, 250));
    m.qzwfpInfo().setStored({{0x220100, std::string("\x01\0\0\0", 4)}});
    m.qzwfpRules().restore({{{1, 2, 1, "PORTS = 80"}}, {{{3, 4}, std::string(1758, 'T')}}, {"ftp"}});
    m.qzwfpAppList().restore({{item}, 12, 1, 2, 5});
    m.registry().setDword(emu::drivers::kQzwfpParameters, "MaxGssException", 64);
    ASSERT_EQ(m.save(), std::nullopt);
  }
  emu::Machine m(folder_);
  EXPECT_EQ(m.qzwfp().settings(), (std::map<std::uint32_t, std::uint32_t>{{4, 1}, {9, 0xFFFFFFFF}}));
  EXPECT_EQ(m.qzwfp().gssMacros(), std::vector<std::string>{"WEB = 10.0.0.1"});
  EXPECT_EQ(m.qzwfpInfo().version(), emu::drivers::makeVersionRecord(3, 1, 250));
  EXPECT_EQ(m.qzwfpInfo().received(0x220100), std::string("\x01\0\0\0", 4));
  const auto rules = m.qzwfpRules().kept();
  ASSERT_EQ(rules.macros.size(), 1u);
  EXPECT_EQ(rules.macros[0].text, "PORTS = 80");
  EXPECT_EQ(m.qzwfpRules().teredoRule(3, 4), std::string(1758, 'T'));
  EXPECT_TRUE(m.qzwfpRules().helperEnabled("ftp"));
  const auto apps = m.qzwfpAppList().items();
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].name, u"app.exe");
  EXPECT_EQ(m.qzwfpAppList().version(), 12u);
  EXPECT_EQ(m.qzwfpAppList().scanToMbd(), 5u);

  m.reboot();
  EXPECT_TRUE(m.qzwfp().settings().empty());
  EXPECT_TRUE(m.qzwfpInfo().received(0x220100) == std::nullopt);
  EXPECT_TRUE(m.qzwfpRules().kept().macros.empty());
  EXPECT_TRUE(m.qzwfpAppList().items().empty());
  EXPECT_EQ(m.qzwfpInfo().version(), std::string(20, '\0'));
  EXPECT_TRUE(m.registry().value(emu::drivers::kQzwfpParameters, "MaxGssException").has_value());
}

// The kept form holds every field and id; a filter's conditions of several kinds come back as they were;
// dynamic objects end with their session, static ones with the engine.
TEST_F(MachineFolderTest, StaticAndPersistentEngineObjectsSurviveWithTheirIdsAndComeBackWhole) {
  std::string kept;
  {
    emu::Machine m(folder_);
    auto& e = m.bfe();
    HANDLE h = nullptr;
    ASSERT_EQ(e.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
    GUID providerKey = key(1);
    FWPM_PROVIDER0 p{};
    p.providerKey = providerKey;
    p.displayData.name = const_cast<char16_t*>(u"Provider \u00e9");
    p.flags = FWPM_PROVIDER_FLAG_PERSISTENT;
    std::uint8_t data[] = {1, 2, 3};
    p.providerData = {3, data};
    p.serviceName = const_cast<char16_t*>(u"svc");
    ASSERT_EQ(e.FwpmProviderAdd0(h, &p, nullptr), 0u);
    FWPM_SUBLAYER0 s{};
    s.subLayerKey = key(2);
    s.displayData.name = const_cast<char16_t*>(u"sublayer");
    s.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
    s.providerKey = &providerKey;
    s.weight = 0x1234;
    ASSERT_EQ(e.FwpmSubLayerAdd0(h, &s, nullptr), 0u);
    FWPM_CALLOUT0 c{};
    c.calloutKey = key(3);
    c.displayData.name = const_cast<char16_t*>(u"callout");
    c.flags = FWPM_CALLOUT_FLAG_PERSISTENT;
    c.applicableLayer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    ASSERT_EQ(e.FwpmCalloutAdd0(h, &c, nullptr, nullptr), 0u);

    FWP_V4_ADDR_AND_MASK mask{0x0A000000, 0xFF000000};
    FWP_RANGE0 range{};
    range.valueLow.type = range.valueHigh.type = FWP_UINT16;
    range.valueLow.uint16 = 1000;
    range.valueHigh.uint16 = 2000;
    std::uint8_t app[] = {'a', 0, 0, 0};
    FWP_BYTE_BLOB appId{4, app};
    FWPM_FILTER_CONDITION0 conditions[4] = {};
    conditions[0] = {FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, {}};
    conditions[0].conditionValue.type = FWP_V4_ADDR_MASK;
    conditions[0].conditionValue.v4AddrMask = &mask;
    conditions[1] = {FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, {}};
    conditions[1].conditionValue.type = FWP_RANGE_TYPE;
    conditions[1].conditionValue.rangeValue = &range;
    conditions[2] = {FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL, {}};
    conditions[2].conditionValue.type = FWP_BYTE_BLOB_TYPE;
    conditions[2].conditionValue.byteBlob = &appId;
    conditions[3] = {FWPM_CONDITION_IP_PROTOCOL, FWP_MATCH_EQUAL, {}};
    conditions[3].conditionValue.type = FWP_UINT8;
    conditions[3].conditionValue.uint8 = 6;
    UINT64 weight = 0x0F00000000000001ull;
    FWPM_FILTER0 f{};
    f.filterKey = key(4);
    f.displayData.name = const_cast<char16_t*>(u"filter");
    f.flags = FWPM_FILTER_FLAG_PERSISTENT;
    f.providerKey = &providerKey;
    f.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    f.subLayerKey = key(2);
    f.weight.type = FWP_UINT64;
    f.weight.uint64 = &weight;
    f.numFilterConditions = 4;
    f.filterCondition = conditions;
    f.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    f.action.calloutKey = key(3);
    f.rawContext = 0x1122334455667788ull;
    ASSERT_EQ(e.FwpmFilterAdd0(h, &f, nullptr, nullptr), 0u);
    FWPM_FILTER0 other = f;  // static: kept until the engine restarts
    other.filterKey = key(5);
    other.flags = 0;
    ASSERT_EQ(e.FwpmFilterAdd0(h, &other, nullptr, nullptr), 0u);
    ASSERT_EQ(e.FwpmEngineClose0(h), 0u);
    HANDLE dynamic = nullptr;  // its objects end with it
    FWPM_SESSION0 session{};
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    ASSERT_EQ(e.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &dynamic), 0u);
    other.filterKey = key(6);
    ASSERT_EQ(e.FwpmFilterAdd0(dynamic, &other, nullptr, nullptr), 0u);
    ASSERT_EQ(m.save(), std::nullopt);
    ASSERT_EQ(e.FwpmEngineClose0(dynamic), 0u);
    kept = emu::bfe::snapshot(e);
  }
  emu::Machine m(folder_);
  EXPECT_EQ(emu::bfe::snapshot(m.bfe()), kept);
  const auto next = m.bfe().nextIds();
  EXPECT_EQ(next.filter, 65539u);  // counting on after the dynamic filter's id too
  ASSERT_EQ(m.bfe().filterCount(), 2u);
  EXPECT_EQ(m.bfe().filters()[1].lifetime, emu::bfe::Lifetime::Static);
  m.restartBfe();
  ASSERT_EQ(m.bfe().filterCount(), 1u);
  const auto f = m.bfe().filters()[0];
  EXPECT_EQ(f.lifetime, emu::bfe::Lifetime::Persistent);
  const FWPM_FILTER0& r = *f.record;
  EXPECT_EQ(r.filterKey, key(4));
  EXPECT_EQ(r.rawContext, 0x1122334455667788ull);
  EXPECT_EQ(*r.weight.uint64, 0x0F00000000000001ull);
  EXPECT_EQ(r.action.calloutKey, key(3));
  ASSERT_EQ(r.numFilterConditions, 4u);
  EXPECT_EQ(r.filterCondition[0].conditionValue.v4AddrMask->mask, 0xFF000000u);
  EXPECT_EQ(r.filterCondition[1].conditionValue.rangeValue->valueHigh.uint16, 2000);
  EXPECT_EQ(r.filterCondition[2].conditionValue.byteBlob->size, 4u);
  EXPECT_EQ(r.filterCondition[3].conditionValue.uint8, 6);
  const auto providers = m.bfe().providers();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(std::u16string(providers[0].record->displayData.name), u"Provider \u00e9");
  EXPECT_EQ(providers[0].record->displayData.description, nullptr);
  EXPECT_EQ(providers[0].record->providerData.size, 3u);
}

// An engine state of several megabytes is written in pieces and read back in place: each filter
// comes back with its own provider data, none cut at a piece's edge.
TEST_F(MachineFolderTest, AnEngineStateLargerThanAPieceComesBackWhole) {
  std::string kept;
  {
    emu::Machine m(folder_);
    auto& e = m.bfe();
    HANDLE h = nullptr;
    ASSERT_EQ(e.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
    for (UINT32 i = 0; i < 4000; ++i) {
      std::vector<std::uint8_t> context(1001, static_cast<std::uint8_t>(i));
      context[0] = static_cast<std::uint8_t>(i >> 8);
      FWPM_FILTER0 f{};
      f.filterKey = key(100 + i);
      f.displayData.name = const_cast<char16_t*>(u"filter");
      f.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
      f.providerData = {static_cast<UINT32>(context.size()), context.data()};
      f.action.type = FWP_ACTION_BLOCK;
      ASSERT_EQ(e.FwpmFilterAdd0(h, &f, nullptr, nullptr), 0u);
    }
    ASSERT_EQ(e.FwpmEngineClose0(h), 0u);
    ASSERT_EQ(m.save(), std::nullopt);
    kept = emu::bfe::snapshot(e);
  }
  ASSERT_GT(kept.size(), std::size_t{4} << 20);
  emu::Machine m(folder_);
  EXPECT_EQ(emu::bfe::snapshot(m.bfe()), kept);
}

TEST_F(MachineFolderTest, AMalformedKeptFileIsRefusedWithItsLine) {
  std::filesystem::create_directories(folder_);
  for (const char* file : {"registry.reg", "drivers.json", "engine.json"}) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::FILE* f = std::fopen((folder_ / file).string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(file[0] == 'r' ? "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n\"x\"=bad\r\n" : "{\n\"qzwfp\": [", f);
    std::fclose(f);
    try {
      emu::Machine m(folder_);
      ADD_FAILURE() << file << " was accepted";
    } catch (const emu::FolderError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(file) + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    }
    // Nothing of the machine was made beside the file and the folder's lock.
    std::set<std::string> names;
    for (auto& entry : std::filesystem::directory_iterator(folder_)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{file, "lock"})) << file;
  }
}

}  // namespace
