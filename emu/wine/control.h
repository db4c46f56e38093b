// The control device of the Wine-hosted drivers, \\.\QzEmuControl: what a test does to the
// hosted drivers and reads of them, as the emulated machine's control surface offers in process.
// Every request is METHOD_BUFFERED; records are in the byte order of the machine (both ends run on it).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qzwine {

inline constexpr const char* kControlPath = "\\\\.\\QzEmuControl";

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr std::uint32_t controlCode(std::uint32_t function) { return (0x22u << 16) | (function << 2); }
// Fresh drivers and engine, as after a host restart with nothing kept. No input or output.
inline constexpr std::uint32_t kControlReset = controlCode(0x900);
// The WFP driver's journal: a ControlFrame per framed request, oldest first.
inline constexpr std::uint32_t kControlFrames = controlCode(0x901);
// The number of key handshakes served: a 4-byte count.
inline constexpr std::uint32_t kControlHandshakes = controlCode(0x902);
// A value the settings command stored: in a 4-byte sub-command, out a ControlSetting.
inline constexpr std::uint32_t kControlSetting = controlCode(0x903);
// Queues event records: in a ControlRaise, out the 4-byte serial of the first.
inline constexpr std::uint32_t kControlRaise = controlCode(0x904);
// Answers the next `times` framed requests of a code with a status word: in a ControlScript.
inline constexpr std::uint32_t kControlScript = controlCode(0x905);

// Every filter of the engine: an 8-byte count, then an array of filter pointers and the filters,
// flattened as the engine's device returns records (emu/wine/engine_wire.h).
inline constexpr std::uint32_t kControlFilters = controlCode(0x906);
// The filter ids the WFP driver keeps for a rule, from the callout notifications: in a
// ControlRule, out 8-byte ids.
inline constexpr std::uint32_t kControlRuleFilters = controlCode(0x907);
// Fails the n-th later call of an engine operation (emu::bfe::Op) with a status: in a
// ControlFailure.
inline constexpr std::uint32_t kControlFailEngineCall = controlCode(0x908);
// The WFP driver's rules, by rule set, index and type: per rule a ControlRuleEntry, its text,
// then its filter ids (8 bytes each).
inline constexpr std::uint32_t kControlRules = controlCode(0x909);
// The WFP driver's application list and filter: a ControlApplications, then a ControlAppItem
// per item in the order added.
inline constexpr std::uint32_t kControlApplications = controlCode(0x90A);
// A question of the application filter about a program: in its path in UTF-16, out a
// ControlQuestion (nothing asked while the filter is off).
inline constexpr std::uint32_t kControlAsk = controlCode(0x90B);
// The answer the driver was given to a question: in a ControlQuestion, out a ControlAnswer.
inline constexpr std::uint32_t kControlAnswer = controlCode(0x90C);

#pragma pack(push, 1)
struct ControlFrame {
  std::uint32_t code;
  std::uint32_t processId;
  std::uint32_t keyOk;
  std::int32_t status;
  std::uint32_t inSize;
  std::uint32_t outSize;
  std::uint32_t bytesReturned;
};
struct ControlSetting {
  std::uint32_t present;
  std::uint32_t value;
};
struct ControlRaise {
  std::uint32_t type;
  std::uint32_t count;
};
struct ControlRule {
  std::uint16_t ruleSet;
  std::uint16_t index;
  std::uint16_t type;
};
struct ControlFailure {
  std::uint32_t op;
  std::uint32_t nth;
  std::uint32_t status;
};
struct ControlScript {
  std::uint32_t code;
  std::int32_t status;
  std::uint32_t times;
};
struct ControlRuleEntry {
  std::uint16_t ruleSet;
  std::uint16_t index;
  std::uint16_t type;
  std::uint16_t reserved;
  std::uint32_t textSize;
  std::uint32_t filterCount;
};
struct ControlApplications {
  std::uint32_t version;
  std::uint32_t loadStarts;
  std::uint32_t loadFinishes;
  std::uint32_t duplicates;
  std::uint32_t filterOn;
  std::uint32_t itemCount;
};
struct ControlAppItem {
  std::uint32_t id;
  std::uint32_t action;
  char16_t name[64];
};
struct ControlQuestion {
  std::uint32_t asked;
  std::uint32_t firstId;
  std::uint32_t secondId;
};
struct ControlAnswer {
  std::uint32_t answered;
  std::uint32_t answer;
};
#pragma pack(pop)
static_assert(sizeof(ControlFrame) == 28 && offsetof(ControlFrame, bytesReturned) == 24);
static_assert(sizeof(ControlSetting) == 8 && offsetof(ControlSetting, value) == 4);
static_assert(sizeof(ControlRaise) == 8 && offsetof(ControlRaise, count) == 4);
static_assert(sizeof(ControlRule) == 6 && offsetof(ControlRule, type) == 4);
static_assert(sizeof(ControlFailure) == 12 && offsetof(ControlFailure, status) == 8);
static_assert(sizeof(ControlScript) == 12 && offsetof(ControlScript, times) == 8);
static_assert(sizeof(ControlRuleEntry) == 16 && offsetof(ControlRuleEntry, filterCount) == 12);
static_assert(sizeof(ControlApplications) == 24 && offsetof(ControlApplications, itemCount) == 20);
static_assert(sizeof(ControlAppItem) == 136 && offsetof(ControlAppItem, name) == 8);
static_assert(sizeof(ControlQuestion) == 12 && offsetof(ControlQuestion, secondId) == 8);
static_assert(sizeof(ControlAnswer) == 8 && offsetof(ControlAnswer, answer) == 4);

}  // namespace qzwine
