// Rule records and the engine's view of the filters a conversion made.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "support/fixture.h"
#include "support/rule_records.h"
#include "wfp/wfp.h"

namespace convtest {

using namespace os;

inline std::string utf8(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// A TCP rule for both directions and families with every field "any" and no application.
inline QZ_CFW_ACL_RULE anyRule() { return qztest::AnyAddressRule(0, 6, 0); }

inline void setPath(QZ_CFW_ACL_RULE& r, const std::string& path) {
  std::vector<std::uint16_t> wide(path.begin(), path.end());
  wide.resize(QZ_CFW_ACL_PATH_CHARS, 0);
  std::memcpy(reinterpret_cast<unsigned char*>(&r) + offsetof(QZ_CFW_ACL_RULE, appPath), wide.data(),
              QZ_CFW_ACL_PATH_CHARS * 2);
}

inline std::string pathOf(const void* field) {
  std::string out;
  const auto* p = static_cast<const unsigned char*>(field);
  for (int i = 0; i < QZ_CFW_ACL_PATH_CHARS; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// An IPv4 address as the records hold it: a u32 with the first octet most significant.
inline void setV4(std::uint8_t* field, std::uint32_t a) { std::memcpy(field, &a, 4); }

// One filter of ours as the engine holds it.
struct Filter {
  UINT64 id;
  GUID layer, sublayer, callout;
  std::string name, description;
  UINT32 flags;
  UINT32 actionType;
  UINT64 weight;
  UINT32 weightType;
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  std::u16string appId;  // the application condition's text, without its NUL
  bool providerIsOurs;
  std::vector<std::uint8_t> context;
  const QZ_CFW_FILTER_CONTEXT& ctx() const { return *reinterpret_cast<const QZ_CFW_FILTER_CONTEXT*>(context.data()); }
  bool listen() const {
    return layer == FWPM_LAYER_ALE_AUTH_LISTEN_V4 || layer == FWPM_LAYER_ALE_AUTH_LISTEN_V6;
  }
};

class ConvertTest : public qztest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(qzCfwChannelInitialize(), 0);
    rules::g_RuleSetOrder = {5, 7, 9};
    clearLog();
  }
  void TearDown() override {
    qzCfwChannelFinalize();
    LibraryTest::TearDown();
  }
  emu::bfe::Engine& engine() { return machine().bfe(); }

  // Removes the provider's filters, for the next case of a table.
  void reset() {
    HANDLE h = nullptr;
    ASSERT_EQ(engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h), 0u);
    ASSERT_EQ(engine().FwpmTransactionBegin0(h, 0), 0u);
    for (const Filter& f : filters()) EXPECT_EQ(engine().FwpmFilterDeleteById0(h, f.id), 0u);
    EXPECT_EQ(engine().FwpmTransactionCommit0(h), 0u);
    engine().FwpmEngineClose0(h);
    ids.clear();
    clearLog();
  }

  wfp::ConversionInput input(const QZ_CFW_ACL_RULE& rule, UINT16 set = 7, UINT16 index = 3) {
    wfp::ConversionInput in{};
    in.ruleSet = set;
    in.ruleIndex = index;
    in.recordType = QZ_CFW_RULE_TYPE_ACL;
    in.rule.acl = rule;
    in.filterIds = &ids;
    return in;
  }
  bool convert(const QZ_CFW_ACL_RULE& rule, UINT16 set = 7, UINT16 index = 3) {
    wfp::ConversionInput in = input(rule, set, index);
    return wfp::ConvertAndAdd2WFP(in);
  }

  // The provider's filters, in the order they were added.
  std::vector<Filter> filters() {
    std::vector<Filter> out;
    for (const emu::bfe::FilterInfo& info : engine().filters()) {
      const FWPM_FILTER0& f = *info.record;
      if (f.providerKey == nullptr || *f.providerKey != wfp::VESTRIX_KPL_PROVIDER) continue;
      Filter x{};
      x.id = f.filterId;
      x.layer = f.layerKey;
      x.sublayer = f.subLayerKey;
      x.callout = f.action.calloutKey;
      x.name = utf8(f.displayData.name);
      x.description = utf8(f.displayData.description);
      x.flags = f.flags;
      x.actionType = f.action.type;
      x.weightType = f.weight.type;
      x.weight = f.weight.type == FWP_UINT64 ? *f.weight.uint64 : 0;
      x.conditions.assign(f.filterCondition, f.filterCondition + f.numFilterConditions);
      for (const FWPM_FILTER_CONDITION0& c : x.conditions) {
        if (c.fieldKey != FWPM_CONDITION_ALE_APP_ID || c.conditionValue.byteBlob == nullptr) continue;
        const FWP_BYTE_BLOB& b = *c.conditionValue.byteBlob;
        x.appId.assign(reinterpret_cast<const char16_t*>(b.data), b.size / 2);
        EXPECT_EQ(b.size % 2, 0u);
        EXPECT_TRUE(!x.appId.empty() && x.appId.back() == 0) << "terminated";
        if (!x.appId.empty()) x.appId.pop_back();
      }
      x.context.assign(f.providerData.data, f.providerData.data + f.providerData.size);
      out.push_back(x);
    }
    std::sort(out.begin(), out.end(), [](const Filter& a, const Filter& b) { return a.id < b.id; });
    return out;
  }
  std::vector<Filter> mainFilters() {
    std::vector<Filter> out;
    for (Filter& f : filters())
      if (!f.listen()) out.push_back(f);
    return out;
  }
  std::size_t listenCount() {
    std::size_t n = 0;
    for (Filter& f : filters()) n += f.listen();
    return n;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& m : logMessages()) n += m.find(text) != std::string::npos;
    return n;
  }

  std::vector<UINT64> ids;
};

}  // namespace convtest
