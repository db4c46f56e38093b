// The application-filter side of the emulated WFP driver: switching on in two steps (the second
// takes the word the first handed out), switching off, the questions it raises as records of
// event 0x10000 while it is on, and the answers and application information it receives.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu/drivers/qzwfp.h"
#include "emu/drivers/qzwfp_events.h"

namespace emu::drivers {

inline constexpr std::uint32_t kAppFilterEvent = 0x10000;
// Where a question record carries its identifiers and the program's name (UTF-16, NUL-ended).
inline constexpr std::size_t kQuestionFirstIdAt = 18, kQuestionSecondIdAt = 22, kQuestionProgramAt = 26;
inline constexpr std::size_t kQuestionProgramUnits = 260;

class QzwfpAppFilter {
 public:
  struct Answer {
    std::uint32_t firstId, secondId, answer;
    std::string rest;  // 16 bytes
  };

  QzwfpAppFilter(Qzwfp& driver, QzwfpEvents& events);

  bool enabled() const;
  std::optional<std::uint32_t> noTdi() const;  // the word the first step carried
  // Raises a question about a program while the filter is on: its two identifiers.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> ask(const std::u16string& program);
  std::vector<Answer> answers() const;
  std::optional<Answer> answerTo(std::uint32_t firstId, std::uint32_t secondId) const;
  std::optional<std::string> appInfo() const;

 private:
  Qzwfp::Reply enable(const Qzwfp::Request& r);
  Qzwfp::Reply activate(const Qzwfp::Request& r);

  QzwfpEvents& events_;
  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::uint32_t> noTdi_;
  std::optional<std::uint32_t> token_;  // handed out by the first step, awaited by the second
  std::uint32_t nextQuestion_ = 1;
  std::vector<Answer> answers_;
  std::optional<std::string> appInfo_;
};

// The identifiers and program of a question record.
std::uint32_t questionFirstId(const void* record);
std::uint32_t questionSecondId(const void* record);
std::u16string questionProgram(const void* record);

}  // namespace emu::drivers
