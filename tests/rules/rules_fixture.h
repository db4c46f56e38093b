// Rule command tests: a machine with the library attached and its channel initialised, and
// views of the engine's and the emulated driver's rule state.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "emu/bfe/snapshot.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "support/consistency.h"
#include "support/fixture.h"
#include "support/rule_records.h"

namespace rules_test {

inline constexpr std::uint16_t kExceptLimit = 10;
inline constexpr std::uint32_t kGetRuleFilters = 0x220008;
inline constexpr std::uint32_t kShowRule = 0x22000C;
inline constexpr std::uint32_t kDelRuleRange = 0x220078;
inline constexpr std::uint32_t kDelRuleSet = 0x2200B4;
inline constexpr std::uint32_t kCheckGssRule = 0x2201A4;
inline constexpr std::uint32_t kAddTeredoRule = 0x220348;

class RulesTest : public qztest::LibraryTest {
 protected:
  void SetUp() override {
    machine().registry().setDword("SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters", "MaxGssException",
                                  kExceptLimit);
    LibraryTest::SetUp();
    ASSERT_EQ(qzCfwChannelInitialize(), 0);
    ASSERT_EQ(channel::g_GssExceptLimit, kExceptLimit);
    driver().clearJournal();
    clearLog();
  }
  void TearDown() override {
    qzCfwChannelFinalize();
    LibraryTest::TearDown();
  }

  emu::bfe::Engine& engine() { return machine().bfe(); }
  emu::drivers::Qzwfp& driver() { return machine().qzwfp(); }
  emu::drivers::QzwfpRules& driverRules() { return machine().qzwfpRules(); }
  std::string snapshot() { return emu::bfe::snapshot(engine()); }

  // The library's filters in one sublayer, in id order.
  std::vector<emu::bfe::FilterInfo> filtersIn(const os::GUID& sublayer) {
    std::vector<emu::bfe::FilterInfo> out;
    for (auto& f : engine().filters())
      if (f.record->subLayerKey == sublayer) out.push_back(f);
    return out;
  }
  // The GSS rules' own filters, at the flow-established layers.
  std::vector<emu::bfe::FilterInfo> gssFilters() {
    std::vector<emu::bfe::FilterInfo> out;
    for (auto& f : filtersIn(wfp::VESTRIX_KPL_SUBLAYER_GSS))
      if (f.record->layerKey == os::FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 ||
          f.record->layerKey == os::FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6)
        out.push_back(f);
    return out;
  }
  // The four shared interception filters of GSS rules.
  std::size_t streamFilters() { return filtersIn(wfp::VESTRIX_KPL_SUBLAYER_GSS).size() - gssFilters().size(); }
  std::vector<emu::bfe::FilterInfo> aclFilters() { return filtersIn(wfp::VESTRIX_KPL_SUBLAYER_ACL); }

  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const std::string& m : logMessages()) n += m.find(text) != std::string::npos;
    return n;
  }

  static std::int32_t addRule(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type, const std::string& text) {
    return qzCfwAddRule(ruleSet, index, type, text.c_str(), nullptr, 0);
  }
  // A GSS macro definition under the next free index of rule set 1.
  std::int32_t gssMacro(const std::string& text) { return addRule(1, nextMacro_++, QZ_CFW_RULE_TYPE_MACRO_GSS, text); }

 private:
  std::uint16_t nextMacro_ = 1;
};

// An IPv4 ACL rule of any address and port, both directions.
inline QZ_CFW_ACL_RULE aclRule() {
  return qztest::AnyAddressRule(QZ_CFW_ACL_FAMILY_V4, QZ_CFW_ACL_PROTO_TCPUDP, qztest::kAclDirBoth);
}

using qztest::exceptionRule;
using qztest::scanRule;

inline std::string utf8(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

// The GSS request record a filter carries.
inline QZ_CFW_GSS_REQUEST gssRecord(const emu::bfe::FilterInfo& f) {
  QZ_CFW_GSS_REQUEST r{};
  if (f.record->providerData.size == sizeof r) std::memcpy(&r, f.record->providerData.data, sizeof r);
  return r;
}

}  // namespace rules_test
