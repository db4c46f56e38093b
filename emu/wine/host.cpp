// The hosted side of the Wine driver: the product's emulated drivers and the emulated engine,
// the same objects the emulated machine runs in process, behind the devices driver.cpp creates,
// and the control device of the tests.
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "emu/bfe/engine.h"
#include "emu/drivers/drivers.h"
#include "emu/wine/control.h"
#include "emu/wine/kernel_glue.h"

namespace qzwine {
namespace {

using emu::IoRequest;
using emu::drivers::Qzwfp;

constexpr os::DWORD kErrorGenFailure = 31;

class WineEvent final : public emu::drivers::KernelEvent {
 public:
  explicit WineEvent(void* object) : object_(object) {}
  ~WineEvent() override { releaseEvent(object_); }
  WineEvent(const WineEvent&) = delete;
  WineEvent& operator=(const WineEvent&) = delete;
  void signal() override { signalEvent(object_); }

 private:
  void* object_;
};

class WineHost final : public emu::drivers::Host {
 public:
  std::shared_ptr<emu::drivers::KernelEvent> referenceEvent(std::uint64_t handle, os::DWORD processId) override {
    void* object = qzwine::referenceEvent(handle, processId);
    return object ? std::make_shared<WineEvent>(object) : nullptr;
  }
  std::optional<std::uint32_t> dwordParameter(const char* path, const char* name) override {
    std::uint32_t value = 0;
    if (!qzwine::dwordParameter(wide(path).c_str(), wide(name).c_str(), value)) return std::nullopt;
    return value;
  }

 private:
  static std::u16string wide(const char* s) { return std::u16string(s, s + std::strlen(s)); }
};

struct Hosted {
  WineHost host;
  emu::bfe::Engine engine;
  emu::drivers::Drivers drivers{host, engine};
};

std::unique_ptr<Hosted> g_hosted;

template <class T>
bool input(const IoRequest& rq, T& value) {
  if (rq.inSize != sizeof(T)) return false;
  std::memcpy(&value, rq.in, sizeof(T));
  return true;
}

template <class T>
bool reply(IoRequest& rq, const T* values, std::size_t count, os::DWORD& error) {
  const std::size_t bytes = sizeof(T) * count;
  if (rq.outSize < bytes) {
    error = os::ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  if (bytes) std::memcpy(rq.out, values, bytes);
  rq.bytesReturned = static_cast<os::DWORD>(bytes);
  return true;
}

class ControlDevice final : public emu::Device {
 public:
  std::string path() const override { return kControlPath; }
  bool control(IoRequest& rq, os::DWORD& error) override {
    Qzwfp& qzwfp = *g_hosted->drivers.qzwfp;
    switch (rq.code) {
      case kControlReset:
        g_hosted.reset();
        g_hosted = std::make_unique<Hosted>();
        return true;
      case kControlFrames: {
        std::vector<ControlFrame> frames;
        for (const Qzwfp::Frame& f : qzwfp.frames())
          frames.push_back({f.code, f.processId, f.keyOk ? 1u : 0u, f.status, static_cast<std::uint32_t>(f.raw.size()),
                            f.outSize, f.bytesReturned});
        return reply(rq, frames.data(), frames.size(), error);
      }
      case kControlHandshakes: {
        std::uint32_t n = qzwfp.handshakes();
        return reply(rq, &n, 1, error);
      }
      case kControlSetting: {
        std::uint32_t sub = 0;
        if (!input(rq, sub)) break;
        auto value = qzwfp.setting(sub);
        ControlSetting s{value ? 1u : 0u, value.value_or(0)};
        return reply(rq, &s, 1, error);
      }
      case kControlRaise: {
        ControlRaise r{};
        if (!input(rq, r)) break;
        std::uint32_t first = g_hosted->drivers.qzwfpEvents->raise(r.type, r.count);
        return reply(rq, &first, 1, error);
      }
      case kControlScript: {
        ControlScript s{};
        if (!input(rq, s)) break;
        qzwfp.script(s.code, Qzwfp::Reply{s.status, {}, {}, {}}, s.times);
        rq.bytesReturned = 0;
        return true;
      }
    }
    error = os::ERROR_INVALID_PARAMETER;
    return false;
  }
};

ControlDevice g_control;

emu::Device& device(int index) {
  auto& d = g_hosted->drivers;
  switch (index) {
    case 0: return *d.qzwfp;
    case 1: return *d.qztdi;
    case 2: return *d.qzlwf;
    default: return g_control;
  }
}

}  // namespace

bool startHost() {
  try {
    g_hosted = std::make_unique<Hosted>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void stopHost() { g_hosted.reset(); }

// The input is copied before the reply is made, since both share the caller's buffer.
bool serveRequest(int index, std::uint32_t code, std::uint8_t* buffer, std::uint32_t inSize, std::uint32_t outSize,
                  std::uint32_t processId, std::uint32_t threadId, std::uint32_t& bytesReturned, std::uint32_t& error) {
  try {
    std::vector<std::uint8_t> in(buffer, buffer + (buffer ? inSize : 0)), out(outSize);
    IoRequest rq{code, in.data(), static_cast<os::DWORD>(in.size()), out.data(), outSize, 0, processId, threadId};
    os::DWORD failure = 0;
    if (!device(index).control(rq, failure)) {
      error = failure;
      return false;
    }
    // A driver cannot return more than the caller's buffer holds.
    bytesReturned = std::min<std::uint32_t>(rq.bytesReturned, outSize);
    if (bytesReturned) std::memcpy(buffer, out.data(), bytesReturned);
    return true;
  } catch (const std::exception&) {
    error = kErrorGenFailure;
    return false;
  }
}

}  // namespace qzwine
