// The WFP callout driver's answers to a classify of the emulated engine. What the driver does
// with an ACL or GSS context is its own business, so the emulated callouts answer by a policy:
// a fixed answer per callout or per rule, else the default below. An answer is a classify-out
// record: the action, then the rights as the driver leaves them (it clears the action right on a
// block, and on a permit when the filter has FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT, unless the
// policy says hard or soft) and the absorb flag when the policy asks for a silent drop.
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
#include <optional>
#include <string>
#include <utility>

#include "emu/bfe/classify.h"
#include "emu/drivers/qzwfp_filter_context.h"

namespace emu::drivers {

// Whether the connection the values describe falls inside an ACL filter's context at `layer`;
// *why names the first part that does not.
bool aclContextMatches(const FilterContext& context, const os::GUID& layer, const bfe::IncomingValues& values,
                       std::string* why);

// What a policy makes a callout answer.
struct CalloutAnswer {
  bfe::Decision action = bfe::Decision::Continue;
  std::optional<bool> hard;  // the action right cleared (true) or kept; unset: as the driver does
  bool absorb = false;       // FWPS_CLASSIFY_OUT_FLAG_ABSORB on a block
  CalloutAnswer() = default;
  CalloutAnswer(bfe::Decision a) : action(a) {}  // implicit: a plain action answers as the driver does
  CalloutAnswer(bfe::Decision a, std::optional<bool> h, bool ab) : action(a), hard(h), absorb(ab) {}
};

// The classify-out record the driver hands back for `answer` to `filter`, from the rights the
// engine handed in.
bfe::ClassifyOut classifyOutOf(const CalloutAnswer& answer, const os::FWPM_FILTER0& filter, os::UINT32 rights);

class CalloutPolicy {
 public:
  // Every filter calling `callout` gets `answer`, whatever its context.
  void setCallout(const os::GUID& callout, CalloutAnswer answer) { callouts_[callout] = answer; }
  // An ACL or Teredo rule's filters give `answer` when the connection is the rule's (continue
  // otherwise); a GSS rule's filters give it always.
  void setRule(std::uint16_t ruleSet, std::uint16_t ruleIndex, CalloutAnswer answer) {
    rules_[{ruleSet, ruleIndex}] = answer;
  }
  // What a matching ACL rule answers when no rule policy names it (block at first).
  void setAclMatch(CalloutAnswer answer) { aclMatch_ = answer; }

  bfe::CalloutReply ask(const os::GUID& layer, const os::FWPM_FILTER0& filter, const bfe::IncomingValues& values,
                        os::UINT32 rights) const;
  bfe::CalloutFn fn() const {
    return [this](const os::GUID& layer, const os::FWPM_FILTER0& f, const bfe::IncomingValues& v, os::UINT32 rights) {
      return ask(layer, f, v, rights);
    };
  }

 private:
  const CalloutAnswer* ruleAnswer(std::uint32_t ruleSet, std::uint32_t ruleIndex) const;
  // What the driver decides for the filter, and by which policy.
  std::pair<CalloutAnswer, std::string> answerFor(const os::GUID& layer, const os::FWPM_FILTER0& f,
                                                  const bfe::IncomingValues& values,
                                                  std::optional<std::string>& context) const;

  std::map<os::GUID, CalloutAnswer> callouts_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, CalloutAnswer> rules_;
  CalloutAnswer aclMatch_{bfe::Decision::Block};
};

}  // namespace emu::drivers
