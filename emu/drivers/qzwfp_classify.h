// The WFP callout driver's answers to a classify of the emulated engine. What the driver does
// with an ACL or GSS context is its own business, so the emulated callouts answer by a policy:
// a fixed answer per callout or per rule, else the default below.
//
// Default: an ACL or Teredo filter's callout reads the filter's context and answers for the
// rule when the connection falls inside it (the direction pass of the layer, the source and
// destination address ranges, the port elements), and continue otherwise. The library leaves the
// rule's action to the driver; the emulated driver reads a matching rule as block unless the
// policy names another answer for the rule (setRule) or for all ACL rules (setAclMatch). Address
// and port tags and the address kinds "any" and "tagged" pass; a side the layer does not supply
// (the remote end at the listen layer) passes only when the rule leaves it open, so a listener
// is the rule's only when the rule names no remote address or port. The SYN-flood callouts permit (an offline classify sees no flood). Other callouts
// answer by their action type: inspection continues, a terminating callout blocks (the stealth
// callouts drop what reaches them), one that may do either continues.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "emu/bfe/classify.h"
#include "qzwfpapi.h"

namespace emu::drivers {

// Whether the connection the values describe falls inside an ACL filter's context at `layer`;
// *why names the first part that does not.
bool aclContextMatches(const QZ_CFW_FILTER_CONTEXT& context, const os::GUID& layer, const bfe::IncomingValues& values,
                       std::string* why);

class CalloutPolicy {
 public:
  // Every filter calling `callout` gets `answer`, whatever its context.
  void setCallout(const os::GUID& callout, bfe::Decision answer) { callouts_[callout] = answer; }
  // An ACL or Teredo rule's filters give `answer` when the connection is the rule's (continue
  // otherwise); a GSS rule's filters give it always.
  void setRule(std::uint16_t ruleSet, std::uint16_t ruleIndex, bfe::Decision answer) {
    rules_[{ruleSet, ruleIndex}] = answer;
  }
  // What a matching ACL rule answers when no rule policy names it (block at first).
  void setAclMatch(bfe::Decision answer) { aclMatch_ = answer; }

  bfe::CalloutReply ask(const os::GUID& layer, const os::FWPM_FILTER0& filter, const bfe::IncomingValues& values) const;
  bfe::CalloutFn fn() const {
    return [this](const os::GUID& layer, const os::FWPM_FILTER0& f, const bfe::IncomingValues& v) { return ask(layer, f, v); };
  }

 private:
  const bfe::Decision* ruleAnswer(std::uint32_t ruleSet, std::uint32_t ruleIndex) const;

  std::map<os::GUID, bfe::Decision> callouts_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, bfe::Decision> rules_;
  bfe::Decision aclMatch_ = bfe::Decision::Block;
};

}  // namespace emu::drivers
