#include "emu/drivers/qzwfp.h"

#include <cstring>

#include "emu/registry/registry.h"

namespace emu::drivers {
namespace {

constexpr std::uint32_t kDefaultGssExceptLimit = 128;
constexpr std::uint32_t kSettingGssMacro = 17;
constexpr std::size_t kGssMacroTextMax = 2304;  // characters, before the terminator
constexpr std::uint32_t kKeySeed = 0x5A17C0DE;



std::string settingsReply(std::uint32_t sub, std::uint32_t value, std::uint32_t flag) {
  std::string r(12, '\0');
  putLe32(reinterpret_cast<std::uint8_t*>(r.data()), sub);
  putLe32(reinterpret_cast<std::uint8_t*>(r.data()) + 4, value);
  putLe32(reinterpret_cast<std::uint8_t*>(r.data()) + 8, flag);
  return r;
}

}  // namespace

Qzwfp::Qzwfp(Registry& registry) : registry_(registry) {
  on(IOCTRL_CFW_SETTING, [this](const Request& r) { return settings(r); });
}

void Qzwfp::on(std::uint32_t code, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[code] = std::move(handler);
}

void Qzwfp::script(std::uint32_t code, Reply reply, unsigned times) {
  std::lock_guard lock(mutex_);
  scripts_[code] = {std::move(reply), times};
}

void Qzwfp::clearScripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

void Qzwfp::answerEvery(Intercept intercept) {
  std::lock_guard lock(mutex_);
  every_ = std::move(intercept);
}

std::optional<Qzwfp::Reply> Qzwfp::scripted(const Request& request) {
  Intercept every;
  {
    std::lock_guard lock(mutex_);
    every = every_;
  }
  if (every) {
    if (auto reply = every(request)) return reply;
  }
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(request.code);
  if (it == scripts_.end()) return std::nullopt;
  Reply reply = it->second.first;
  if (it->second.second != UINT_MAX && --it->second.second == 0) scripts_.erase(it);
  return reply;
}

// Keys differ per process and are never 0.
os::DWORD Qzwfp::keyFor(os::DWORD processId) const {
  std::uint32_t k = (processId * 2654435761u) ^ kKeySeed;
  return k == 0 ? 1 : k;
}

bool Qzwfp::handshake(IoRequest& rq, os::DWORD& error) {
  {
    std::lock_guard lock(mutex_);
    ++handshakes_;
  }
  Reply reply;
  const std::string input = rq.in != nullptr ? std::string(reinterpret_cast<const char*>(rq.in), rq.inSize) : "";
  if (auto s = scripted({kIoctlGetKey, rq.processId, rq.threadId, input, rq.outSize >= 4 ? rq.outSize - 4 : 0})) {
    reply = *s;
  } else if (rq.inSize != 16) {
    reply.status = STATUS_INVALID_PARAMETER_;
  } else {
    reply.payload.assign(4, '\0');
    putLe32(reinterpret_cast<std::uint8_t*>(reply.payload.data()), keyFor(rq.processId));
  }
  if (reply.systemError) {
    error = *reply.systemError;
    return false;
  }
  if (rq.outSize < 4) {
    error = os::ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  std::size_t n = std::min<std::size_t>(reply.payload.size(), rq.outSize - 4);
  putLe32(rq.out, static_cast<std::uint32_t>(reply.status));
  std::memcpy(rq.out + 4, reply.payload.data(), n);
  rq.bytesReturned = reply.bytesReturned.value_or(static_cast<os::DWORD>(4 + n));
  return true;
}

bool Qzwfp::control(IoRequest& rq, os::DWORD& error) {
  if (rq.code == kIoctlGetKey) return handshake(rq, error);
  if (rq.outSize < 4) {
    error = os::ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  Frame frame{rq.code, rq.processId, rq.threadId, std::string(reinterpret_cast<const char*>(rq.in), rq.inSize),
              false, {}, rq.outSize, 0, 0};
  Reply reply;
  if (rq.inSize < 4 || le32(rq.in) != keyFor(rq.processId)) {
    reply.status = STATUS_ACCESS_DENIED_;
  } else {
    frame.keyOk = true;
    frame.payload = frame.raw.substr(4);
    if (auto s = scripted({rq.code, rq.processId, rq.threadId, frame.payload, rq.outSize - 4})) {
      reply = *s;
    } else {
      reply = serve({rq.code, rq.processId, rq.threadId, frame.payload, rq.outSize - 4});
    }
  }
  if (reply.systemError) {
    error = *reply.systemError;
    frame.status = -1;
    std::lock_guard lock(mutex_);
    frames_.push_back(frame);
    return false;
  }
  std::size_t n = reply.status == 0 ? std::min<std::size_t>(reply.payload.size(), rq.outSize - 4) : 0;
  putLe32(rq.out, static_cast<std::uint32_t>(reply.status));
  if (n) std::memcpy(rq.out + 4, reply.payload.data(), n);
  rq.bytesReturned = reply.bytesReturned.value_or(static_cast<os::DWORD>(4 + n));
  frame.status = reply.status;
  frame.bytesReturned = rq.bytesReturned;
  std::lock_guard lock(mutex_);
  frames_.push_back(std::move(frame));
  return true;
}

// Known codes with a wrong input size are refused; codes without a handler succeed with a
// zero-filled reply of their size.
Qzwfp::Reply Qzwfp::serve(const Request& r) {
  auto info = findIoctl(r.code);
  if (!info) return {STATUS_INVALID_DEVICE_REQUEST_, {}, {}, {}};
  if (info->inSize != kVariable && r.payload.size() != static_cast<std::size_t>(info->inSize))
    return {STATUS_INVALID_PARAMETER_, {}, {}, {}};
  if (info->outSize != kVariable && r.replyCapacity < static_cast<os::DWORD>(info->outSize))
    return {STATUS_BUFFER_TOO_SMALL_, {}, {}, {}};
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(r.code);
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler) return handler(r);
  return {0, std::string(info->outSize == kVariable ? 0 : static_cast<std::size_t>(info->outSize), '\0'), {}, {}};
}

Qzwfp::Reply Qzwfp::settings(const Request& r) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(r.payload.data());
  std::uint32_t sub = le32(p), value = le32(p + 4), flag = le32(p + 8);
  std::uint32_t answer = value;
  if (sub == kSettingGssMacro) {
    std::lock_guard lock(mutex_);
    std::string text = value >= 1 && value <= gssMacros_.size() ? gssMacros_[value - 1] : std::string();
    text.resize(std::min(text.size(), kGssMacroTextMax));
    text.push_back('\0');
    text.resize(std::min<std::size_t>(text.size(), r.replyCapacity));
    return {0, text, {}, {}};
  }
  if (sub == 7) {
    auto v = registry_.value(kQzwfpParameters, "MaxGssException");
    answer = kDefaultGssExceptLimit;
    if (v && v->type == os::REG_DWORD && v->bytes.size() == 4)
      answer = le32(reinterpret_cast<const std::uint8_t*>(v->bytes.data()));
  } else {
    std::lock_guard lock(mutex_);
    if (sub == 3 && value == 0xFFFFFFFF)
      answer = settings_.count(3) ? settings_[3] : 0;
    else
      settings_[sub] = value;
  }
  if (r.replyCapacity < 12) return {};
  return {0, settingsReply(sub, answer, flag), {}, {}};
}

std::vector<Qzwfp::Frame> Qzwfp::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<Qzwfp::Frame> Qzwfp::frames(std::uint32_t code) const {
  std::lock_guard lock(mutex_);
  std::vector<Frame> r;
  for (const Frame& f : frames_)
    if (f.code == code) r.push_back(f);
  return r;
}

unsigned Qzwfp::handshakes() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

void Qzwfp::clearJournal() {
  std::lock_guard lock(mutex_);
  frames_.clear();
  handshakes_ = 0;
}

std::optional<std::uint32_t> Qzwfp::setting(std::uint32_t subCommand) const {
  std::lock_guard lock(mutex_);
  auto it = settings_.find(subCommand);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

void Qzwfp::setGssMacros(std::vector<std::string> texts) {
  std::lock_guard lock(mutex_);
  gssMacros_ = std::move(texts);
}

void Qzwfp::addGssMacro(std::string text) {
  std::lock_guard lock(mutex_);
  gssMacros_.push_back(std::move(text));
}

std::vector<std::string> Qzwfp::gssMacros() const {
  std::lock_guard lock(mutex_);
  return gssMacros_;
}

std::map<std::uint32_t, std::uint32_t> Qzwfp::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void Qzwfp::setSettings(std::map<std::uint32_t, std::uint32_t> values) {
  std::lock_guard lock(mutex_);
  settings_ = std::move(values);
}

bool Qztdi::control(IoRequest& rq, os::DWORD& error) {
  ++requests;
  if (failWith) {
    error = *failWith;
    return false;
  }
  if (rq.code != kIoctlTdiGetRedirectPort || rq.outSize < 4) {
    error = os::ERROR_INVALID_PARAMETER;
    return false;
  }
  putLe32(rq.out, port);
  rq.bytesReturned = 4;
  return true;
}

bool Qzlwf::control(IoRequest& rq, os::DWORD& error) {
  if (rq.outSize < 4) {
    error = os::ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  putLe32(rq.out, 0);
  rq.bytesReturned = 4;
  std::lock_guard lock(mutex_);
  if (!responder_) return true;
  if (rq.code == kIoctlGetKey) {
    if (rq.outSize >= 8) {
      putLe32(rq.out + 4, keyFor(rq.processId));
      rq.bytesReturned = 8;
    }
    return true;
  }
  codes_.push_back(rq.code);
  std::string payload = rq.inSize >= 4 ? std::string(reinterpret_cast<const char*>(rq.in) + 4, rq.inSize - 4) : "";
  auto [status, reply] = responder_(rq.code, payload);
  std::size_t n = status == 0 ? std::min<std::size_t>(reply.size(), rq.outSize - 4) : 0;
  putLe32(rq.out, static_cast<std::uint32_t>(status));
  if (n) std::memcpy(rq.out + 4, reply.data(), n);
  rq.bytesReturned = static_cast<os::DWORD>(4 + n);
  return true;
}

// Keys of the stand-in differ from the WFP driver's.
os::DWORD Qzlwf::keyFor(os::DWORD processId) { return (processId * 40503u) | 0x10000u; }

void Qzlwf::respond(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<std::uint32_t> Qzlwf::codes() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

}  // namespace emu::drivers
