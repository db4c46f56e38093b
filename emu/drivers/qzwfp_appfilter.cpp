#include "emu/drivers/qzwfp_appfilter.h"

#include <cstring>

namespace emu::drivers {
namespace {

constexpr std::uint32_t kTokenSeed = 0x41460000;
constexpr std::size_t kAppInfoReply = 61;
constexpr std::size_t kAnswerRestAt = 12;




}  // namespace

std::uint32_t questionFirstId(const void* record) { return le32(static_cast<const std::uint8_t*>(record) + kQuestionFirstIdAt); }
std::uint32_t questionSecondId(const void* record) { return le32(static_cast<const std::uint8_t*>(record) + kQuestionSecondIdAt); }

std::u16string questionProgram(const void* record) {
  auto* p = static_cast<const std::uint8_t*>(record) + kQuestionProgramAt;
  std::u16string name;
  for (std::size_t i = 0; i < kQuestionProgramUnits; ++i) {
    char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == 0) break;
    name.push_back(c);
  }
  return name;
}

QzwfpAppFilter::QzwfpAppFilter(Qzwfp& driver, QzwfpEvents& events) : events_(events) {
  driver.on(IOCTRL_CFW_ENABLE_APP_FILTER, [this](const Qzwfp::Request& r) { return enable(r); });
  driver.on(IOCTRL_CFW_ACTIVATE_APP_FILTER, [this](const Qzwfp::Request& r) { return activate(r); });
  driver.on(IOCTRL_CFW_DISABLE_APP_FILTER, [this](const Qzwfp::Request&) {
    std::lock_guard lock(mutex_);
    enabled_ = false;
    token_.reset();
    return Qzwfp::Reply{0, le32s(0), {}, {}};
  });
  driver.on(IOCTRL_CFW_APP_FILTER_ASK_RESULT, [this](const Qzwfp::Request& r) {
    const char* p = r.payload.data();
    std::lock_guard lock(mutex_);
    answers_.push_back({le32(p), le32(p + 4), le32(p + 8), r.payload.substr(kAnswerRestAt)});
    return Qzwfp::Reply{0, le32s(0), {}, {}};
  });
  driver.on(IOCTRL_CFW_SET_APP_INFO, [this](const Qzwfp::Request& r) {
    std::lock_guard lock(mutex_);
    appInfo_ = r.payload;
    return Qzwfp::Reply{0, std::string(kAppInfoReply, '\0'), {}, {}};
  });
}

Qzwfp::Reply QzwfpAppFilter::enable(const Qzwfp::Request& r) {
  std::lock_guard lock(mutex_);
  noTdi_ = le32(r.payload.data());
  token_ = kTokenSeed | (*noTdi_ & 0xFFFF);
  return {0, le32s(*token_), {}, {}};
}

Qzwfp::Reply QzwfpAppFilter::activate(const Qzwfp::Request& r) {
  std::lock_guard lock(mutex_);
  if (!token_ || le32(r.payload.data()) != *token_) return {STATUS_INVALID_PARAMETER_, {}, {}, {}};
  enabled_ = true;
  return {0, le32s(*token_), {}, {}};
}

bool QzwfpAppFilter::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::optional<std::uint32_t> QzwfpAppFilter::noTdi() const {
  std::lock_guard lock(mutex_);
  return noTdi_;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> QzwfpAppFilter::ask(const std::u16string& program) {
  std::uint32_t first, second;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return std::nullopt;
    first = nextQuestion_++;
    second = first ^ 0xA5A50000u;
  }
  std::string record = makeEventRecord(kAppFilterEvent, 0, 0, 0, first);
  put32(record, kQuestionSecondIdAt, second);
  for (std::size_t i = 0; i < program.size() && i + 1 < kQuestionProgramUnits; ++i) {
    record[kQuestionProgramAt + 2 * i] = static_cast<char>(program[i] & 0xFF);
    record[kQuestionProgramAt + 2 * i + 1] = static_cast<char>(program[i] >> 8);
  }
  events_.raise(kAppFilterEvent, {record});
  return std::make_pair(first, second);
}

std::vector<QzwfpAppFilter::Answer> QzwfpAppFilter::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::optional<QzwfpAppFilter::Answer> QzwfpAppFilter::answerTo(std::uint32_t firstId, std::uint32_t secondId) const {
  std::lock_guard lock(mutex_);
  for (const Answer& a : answers_)
    if (a.firstId == firstId && a.secondId == secondId) return a;
  return std::nullopt;
}

std::optional<std::string> QzwfpAppFilter::appInfo() const {
  std::lock_guard lock(mutex_);
  return appInfo_;
}

}  // namespace emu::drivers
