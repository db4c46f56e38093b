// The emulated WFP callout driver, \\.\qzwfp: key handshake, framed requests with the key
// checked and a status word in front of every reply, and the driver side of each feature as a
// handler per request code.
#pragma once

#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/drivers/device.h"
#include "emu/drivers/ioctl_table.h"
#include "emu/drivers/wire.h"

namespace emu {
class Registry;
}

namespace emu::drivers {

// Statuses the driver puts in the status word for malformed requests.
inline constexpr std::int32_t STATUS_ACCESS_DENIED_ = static_cast<std::int32_t>(0xC0000022);
inline constexpr std::int32_t STATUS_INVALID_DEVICE_REQUEST_ = static_cast<std::int32_t>(0xC0000010);
inline constexpr std::int32_t STATUS_INVALID_PARAMETER_ = static_cast<std::int32_t>(0xC000000D);
inline constexpr std::int32_t STATUS_BUFFER_TOO_SMALL_ = static_cast<std::int32_t>(0xC0000023);

inline constexpr const char* kQzwfpParameters = "SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters";

class Qzwfp final : public Device {
 public:
  struct Request {
    std::uint32_t code;
    os::DWORD processId, threadId;
    std::string payload;     // the caller's bytes, behind the key
    os::DWORD replyCapacity; // payload bytes the caller offered, behind the status word
  };
  struct Reply {
    std::int32_t status = 0;
    std::string payload;
    std::optional<os::DWORD> bytesReturned;  // a count to report instead of the true one
    std::optional<os::DWORD> systemError;    // fail the I/O control call itself
  };
  using Handler = std::function<Reply(const Request&)>;

  // One frame as the driver saw it.
  struct Frame {
    std::uint32_t code;
    os::DWORD processId, threadId;
    std::string raw;  // the whole input buffer, key included
    bool keyOk;
    std::string payload;
    os::DWORD outSize;
    std::int32_t status;
    os::DWORD bytesReturned;
  };

  explicit Qzwfp(Registry& registry);
  std::string path() const override { return "\\\\.\\qzwfp"; }
  bool control(IoRequest& request, os::DWORD& error) override;

  // Control surface.
  void on(std::uint32_t code, Handler handler);  // the driver side of a feature
  // Answers the next `times` requests of a code (every request when omitted) with `reply`,
  // ahead of any handler. The handshake code can be scripted too.
  void script(std::uint32_t code, Reply reply, unsigned times = UINT_MAX);
  void clearScripts();
  // Sees every request, the handshake (code 0x2204B0) included, ahead of scripts and handlers,
  // and answers those it returns a reply for: a driver whose replies come from elsewhere, such
  // as a fuzz target's input.
  using Intercept = std::function<std::optional<Reply>(const Request&)>;
  void answerEvery(Intercept intercept);
  std::vector<Frame> frames() const;
  std::vector<Frame> frames(std::uint32_t code) const;
  unsigned handshakes() const;
  void clearJournal();
  os::DWORD keyFor(os::DWORD processId) const;
  // Values the settings command stored, by sub-command.
  std::optional<std::uint32_t> setting(std::uint32_t subCommand) const;
  // The GSS macro rule texts the driver holds; settings sub-command 17 returns the one of its
  // value (1 = the first), an empty text past the last.
  void setGssMacros(std::vector<std::string> texts);
  void addGssMacro(std::string text);  // one more, after the others
  std::vector<std::string> gssMacros() const;
  // Every stored setting, for a kept machine's save and load.
  std::map<std::uint32_t, std::uint32_t> settings() const;
  void setSettings(std::map<std::uint32_t, std::uint32_t> values);

 private:
  Reply serve(const Request& r);
  Reply settings(const Request& r);
  bool handshake(IoRequest& request, os::DWORD& error);
  std::optional<Reply> scripted(const Request& r);

  Registry& registry_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Handler> handlers_;
  std::map<std::uint32_t, std::pair<Reply, unsigned>> scripts_;
  Intercept every_;
  std::vector<Frame> frames_;
  unsigned handshakes_ = 0;
  std::map<std::uint32_t, std::uint32_t> settings_;
  std::vector<std::string> gssMacros_;
};

// The TDI driver, \\.\QZTDI: answers kIoctlTdiGetRedirectPort with the 4-byte proxy port, unframed.
class Qztdi final : public Device {
 public:
  std::string path() const override { return "\\\\.\\QZTDI"; }
  bool control(IoRequest& request, os::DWORD& error) override;
  std::uint32_t port = 0;
  std::optional<os::DWORD> failWith;  // fail the I/O control call with this error
  unsigned requests = 0;
};

// The LWF driver, \\.\QZLWF: present so that a test can show it is never opened. A test
// that opens it anyway can stand in for the driver with a responder for framed requests.
class Qzlwf final : public Device {
 public:
  std::string path() const override { return "\\\\.\\QZLWF"; }
  bool control(IoRequest& request, os::DWORD& error) override;

  // (status, reply payload) for a code and the payload behind the key.
  using Responder = std::function<std::pair<std::int32_t, std::string>(std::uint32_t code, const std::string& payload)>;
  void respond(Responder responder);
  std::vector<std::uint32_t> codes() const;  // the framed requests served, in order

 private:
  static os::DWORD keyFor(os::DWORD processId);
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<std::uint32_t> codes_;
};

}  // namespace emu::drivers
