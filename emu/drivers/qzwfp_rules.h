// The rule side of the emulated WFP callout driver. Like the real driver it learns which filters
// belong to which rule from the engine's callout notifications, reading each filter's provider
// data: the filter context of ACL and Teredo filters, the GSS request record of GSS filters. It
// answers the rule requests from that record and keeps the macro definitions, the Teredo rules
// and the helper switches the library sends it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "emu/bfe/engine.h"
#include "emu/drivers/qzwfp.h"
#include "emu/drivers/qzwfp_callouts.h"
#include "emu/drivers/qzwfp_info.h"

namespace emu::drivers {

// Driver statuses of the rule requests.
inline constexpr std::int32_t kStatusRuleExists = static_cast<std::int32_t>(0xC0000C21);
inline constexpr std::int32_t kStatusRuleIndexRange = static_cast<std::int32_t>(0xC0000C22);
inline constexpr std::int32_t kStatusNoRuleFilters = static_cast<std::int32_t>(0xC0000C23);
// Identifiers one filter-id reply holds.
inline constexpr std::size_t kFilterIdsPerReply = 8192;

class QzwfpRules {
 public:
  // The Teredo state the driver reports is the one `info` keeps (the last
  // IOCTRL_CFW_SET_TEREDO_ENABLE); it keeps Teredo rules only while that state's first value is 1,
  // so that what it holds is what the library is told it handles (with state 0 it takes the
  // request and keeps nothing, and the library's deletion, sent only then, has nothing to miss).
  QzwfpRules(Qzwfp& driver, QzwfpCallouts& callouts, const QzwfpInfo& info);

  // A rule as the driver knows it: rule type 4 for a rule with filter contexts (12 when the
  // library also gave the driver a Teredo copy of it), 8 for a rule with GSS filters (the
  // record's own type), 1 or 2 for a macro.
  struct Rule {
    std::uint16_t ruleSet, index, type;
    std::string text;                   // macros and GSS rules
    std::vector<os::UINT64> filterIds;  // ascending
  };
  // Every rule, by rule set, index and type.
  std::vector<Rule> rules() const;
  // The filters recorded for a rule, as IOCTRL_CFW_GET_RULE_FILTERS names them (all of them).
  std::vector<os::UINT64> filtersOf(std::uint16_t ruleSet, std::uint16_t index, std::uint16_t type) const;
  std::size_t filterCount() const;  // over all rules

  // IOCTRL_CFW_CHECK_GSS_RULE answers this status (0, the default, accepts the rule).
  void setGssCheckStatus(std::int32_t status);
  // The rule texts the check was asked about, in order.
  std::vector<std::string> checkedGssRules() const;
  // The 1758-byte Teredo request the library sent for a rule.
  std::optional<std::string> teredoRule(std::uint16_t ruleSet, std::uint16_t index) const;
  bool helperEnabled(const std::string& name) const;

  // What the driver holds between runs of the service, for a kept machine's save and load: the
  // macros, the Teredo requests and the helper switches. The rules' filters are not kept: they
  // go with the service's engine objects, and the driver hears of new ones.
  struct KeptMacro {
    std::uint16_t ruleSet, index, type;
    std::string text;
  };
  struct Kept {
    std::vector<KeptMacro> macros;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> teredo;
    std::set<std::string> helpers;
  };
  Kept kept() const;
  void restore(Kept kept);

 private:
  enum class Kind : std::uint8_t { Context, Gss };
  struct Key {
    std::uint16_t ruleSet, index;
    Kind kind;
    auto operator<=>(const Key&) const = default;
  };
  struct Filters {
    std::set<os::UINT64> ids;
    std::uint16_t type = 0;  // GSS: the record's rule type
    std::string text;        // GSS: the rule line
  };
  struct Macro {
    std::uint16_t ruleSet, index, type;
    std::string text;
    auto key() const { return std::tuple(ruleSet, index, type); }
  };
  // What a range or set request addresses.
  struct Scope {
    std::uint16_t ruleSet, first, last, type;
  };

  void heard(bfe::NotifyType type, os::UINT64 id, const os::FWPM_FILTER0& filter);
  Qzwfp::Reply addRule(const Qzwfp::Request& r);
  Qzwfp::Reply getRuleFilters(const Qzwfp::Request& r);
  Qzwfp::Reply deleteRules(const Scope& scope);
  Qzwfp::Reply showRule(const Qzwfp::Request& r);
  Qzwfp::Reply checkGssRule(const Qzwfp::Request& r);
  Qzwfp::Reply addTeredoRule(const Qzwfp::Request& r);
  Qzwfp::Reply deleteTeredoRule(const Qzwfp::Request& r);
  Qzwfp::Reply helper(const Qzwfp::Request& r, bool enable);
  std::vector<Rule> rulesLocked() const;
  // Takes the first copy of each text out of the texts registration reads back, in one pass.
  void forgetGssMacros(const std::vector<std::string>& texts);

  bool handlesTeredo() const;

  Qzwfp& driver_;
  const QzwfpInfo& info_;
  mutable std::mutex mutex_;
  std::map<Key, Filters> filters_;
  std::unordered_map<os::UINT64, Key> owners_;
  std::vector<Macro> macros_;  // in the order added
  std::set<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>> macroKeys_;  // those of macros_
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> teredo_;
  std::set<std::string> helpers_;
  std::int32_t gssCheckStatus_ = 0;
  std::vector<std::string> gssChecked_;
};

}  // namespace emu::drivers
