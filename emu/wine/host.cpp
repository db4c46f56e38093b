// The hosted side of the Wine driver: the product's emulated drivers and the emulated engine,
// the same objects the emulated machine runs in process, behind the devices driver.cpp creates,
// and the control device of the tests.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/bfe/engine.h"
#include "emu/drivers/drivers.h"
#include "emu/wine/control.h"
#include "emu/wine/engine_service.h"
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
  engine::Service service{engine};
};

// The machine the devices serve now. Replaced only in the dispatch routine; a worker holds the
// one it started on, so a reset never waits for the workers of the machine it replaces.
std::shared_ptr<Hosted> g_hosted;

// The engine's requests in flight, each on a thread of its own: a call that waits for another
// session's transaction holds up neither the driver's dispatch nor the session it waits for.
// Nothing in the dispatch routine waits for them: Wine runs every dispatch routine of the
// process in one thread, so such a wait would hold up every device, and with them every
// request that could end it. Only the unload waits.
class Workers {
 public:
  // False when no thread could be started (nothing then runs).
  template <class Fn>
  bool start(Fn fn) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, fn = std::move(fn)]() mutable {
        // Ended with what it holds (maybe the last hold on a replaced machine) before it counts
        // as finished, so that the unload never outruns it.
        {
          Fn run = std::move(fn);
          run();
        }
        finished();
      }).detach();
      return true;
    } catch (const std::exception&) {
      finished();
      return false;
    }
  }
  void drain() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  unsigned running_ = 0;
};

Workers g_workers;

// The count of the engine's filters and the filters flattened, read through a session of the
// host's own.
std::string engineFilters(emu::bfe::Engine& engine) {
  os::HANDLE session = nullptr, enumeration = nullptr;
  if (engine.FwpmEngineOpen0(nullptr, 10, nullptr, nullptr, &session) != 0) return {};
  std::string wire;
  if (engine.FwpmFilterCreateEnumHandle0(session, nullptr, &enumeration) == 0) {
    os::FWPM_FILTER0** filters = nullptr;
    os::UINT32 n = 0;
    if (engine.FwpmFilterEnum0(session, enumeration, 0xFFFFFFFF, &filters, &n) == 0) {
      const std::uint64_t count = n;
      wire.assign(reinterpret_cast<const char*>(&count), sizeof count);
      if (n != 0) wire += engine::flattenFilters(filters, n);
      engine.FwpmFreeMemory0(reinterpret_cast<void**>(&filters));
    }
    engine.FwpmFilterDestroyEnumHandle0(session, enumeration);
  }
  engine.FwpmEngineClose0(session);
  return wire;
}

template <class T>
void append(std::string& wire, const T* values, std::size_t count) {
  wire.append(reinterpret_cast<const char*>(values), sizeof(T) * count);
}

// The driver's rules as kControlRules lays them out.
std::string driverRules(const emu::drivers::QzwfpRules& rules) {
  std::string wire;
  for (const auto& r : rules.rules()) {
    ControlRuleEntry e{r.ruleSet, r.index, r.type, 0, static_cast<std::uint32_t>(r.text.size()),
                       static_cast<std::uint32_t>(r.filterIds.size())};
    append(wire, &e, 1);
    wire += r.text;
    append(wire, r.filterIds.data(), r.filterIds.size());
  }
  return wire;
}

// The application list and filter as kControlApplications lays them out.
std::string applications(const emu::drivers::QzwfpAppList& list, const emu::drivers::QzwfpAppFilter& filter) {
  auto items = list.items();
  ControlApplications a{list.version(), list.loadStarts(), list.loadFinishes(), list.duplicates(),
                        filter.enabled() ? 1u : 0u, static_cast<std::uint32_t>(items.size())};
  std::string wire;
  append(wire, &a, 1);
  for (const auto& i : items) {
    ControlAppItem item{i.id, i.action, {}};
    std::copy_n(i.name.begin(), std::min<std::size_t>(i.name.size(), 63), item.name);
    append(wire, &item, 1);
  }
  return wire;
}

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
        g_hosted = std::make_shared<Hosted>();
        return true;
      case kControlFilters: {
        std::string wire = engineFilters(g_hosted->engine);
        return reply(rq, wire.data(), wire.size(), error);
      }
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
      case kControlRuleFilters: {
        ControlRule r{};
        if (!input(rq, r)) break;
        auto ids = g_hosted->drivers.qzwfpRules->filtersOf(r.ruleSet, r.index, r.type);
        return reply(rq, ids.data(), ids.size(), error);
      }
      case kControlRules: {
        std::string wire = driverRules(*g_hosted->drivers.qzwfpRules);
        return reply(rq, wire.data(), wire.size(), error);
      }
      case kControlApplications: {
        std::string wire = applications(*g_hosted->drivers.qzwfpAppList, *g_hosted->drivers.qzwfpAppFilter);
        return reply(rq, wire.data(), wire.size(), error);
      }
      case kControlAsk: {
        if (rq.inSize % 2 != 0) break;
        std::u16string program(rq.inSize / 2, u'\0');
        if (rq.inSize) std::memcpy(program.data(), rq.in, rq.inSize);
        auto ids = g_hosted->drivers.qzwfpAppFilter->ask(program);
        ControlQuestion q{ids ? 1u : 0u, ids ? ids->first : 0, ids ? ids->second : 0};
        return reply(rq, &q, 1, error);
      }
      case kControlAnswer: {
        ControlQuestion q{};
        if (!input(rq, q)) break;
        auto answer = g_hosted->drivers.qzwfpAppFilter->answerTo(q.firstId, q.secondId);
        ControlAnswer a{answer ? 1u : 0u, answer ? answer->answer : 0};
        return reply(rq, &a, 1, error);
      }
      case kControlFailEngineCall: {
        ControlFailure f{};
        if (!input(rq, f) || f.op >= static_cast<std::uint32_t>(emu::bfe::Op::Restart) || f.nth == 0) break;
        g_hosted->engine.failCall(static_cast<emu::bfe::Op>(f.op), f.nth, f.status);
        rq.bytesReturned = 0;
        return true;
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

// Served on a worker; the reply goes into the caller's buffer before the request completes.
void serveEngine(const Request& r) {
  std::string in(reinterpret_cast<const char*>(r.buffer), r.buffer ? r.inSize : 0);
  bool started = g_workers.start([r, in = std::move(in), hosted = g_hosted] {
    std::string out;
    try {
      auto op = engine::opOf(r.code);
      if (op) out = hosted->service.serve(*op, in, r.file);
    } catch (const std::exception&) {
    }
    if (out.empty()) return completeRequest(r.irp, false, 0, kErrorGenFailure);
    if (out.size() > r.outSize) return completeRequest(r.irp, false, 0, os::ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(r.buffer, out.data(), out.size());
    completeRequest(r.irp, true, static_cast<std::uint32_t>(out.size()), 0);
  });
  // Marked pending, it is still ours to complete.
  if (!started) completeRequest(r.irp, false, 0, os::ERROR_NOT_ENOUGH_MEMORY);
}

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
    g_hosted = std::make_shared<Hosted>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void stopHost() {
  g_workers.drain();
  g_hosted.reset();
}

void clientClosed(std::uint64_t file) {
  auto sessions = g_hosted->service.release(file);
  // The closes may wait for a transaction. Without a worker they are left to the machine's end.
  if (!sessions.empty())
    g_workers.start([sessions = std::move(sessions), hosted = g_hosted] { hosted->service.close(sessions); });
}

// The input is copied before the reply is made, since both share the caller's buffer.
bool serveRequest(const Request& r, std::uint32_t& bytesReturned, std::uint32_t& error) {
  if (r.device == kEngineDevice) {
    serveEngine(r);
    return true;
  }
  try {
    std::vector<std::uint8_t> in(r.buffer, r.buffer + (r.buffer ? r.inSize : 0)), out(r.outSize);
    IoRequest rq{r.code, in.data(), static_cast<os::DWORD>(in.size()), out.data(), r.outSize, 0, r.processId, r.threadId};
    os::DWORD failure = 0;
    if (!device(r.device).control(rq, failure)) {
      error = failure;
      return false;
    }
    // A driver cannot return more than the caller's buffer holds.
    bytesReturned = std::min<std::uint32_t>(rq.bytesReturned, r.outSize);
    if (bytesReturned) std::memcpy(r.buffer, out.data(), bytesReturned);
    return true;
  } catch (const std::exception&) {
    error = kErrorGenFailure;
    return false;
  }
}

}  // namespace qzwine
