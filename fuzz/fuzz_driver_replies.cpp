// A driver's replies are outside input: a machine whose WFP and LWF drivers answer every request
// (the key handshake, settings, rule-filter lists, show-rule, dumps, statistics, IP, NIC and
// session walks, version, location, Teredo state, application-list count and items, neighbour
// list, event records, polling, the white-list type, the TDI redirect port, the application
// filter's switch on and off) from the fuzz input, while a sequence of exports, also chosen by the
// input, runs against it. The machine's sleeps are instant, so that the switch-on's bounded waits
// and busy retries run through at once. Nothing may crash or read past a reply, and after every
// run the emulated heap and handles are as before it.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "emu/drivers/ioctl_table.h"
#include "emu/machine.h"
#include "entry/entry.h"
#include "events/event_mgr.h"
#include "fuzz_common.h"
#include "qzwfpapi.h"

namespace {

using emu::drivers::Qzwfp;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t next() { return p_ == end_ ? 0 : *p_++; }
  std::uint32_t le16() { return next() | next() << 8; }
  std::uint32_t le32() { return le16() | le16() << 16; }
  // n bytes, zeros past the end of the input.
  std::string take(std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    if (have != 0) std::memcpy(out.data(), p_, have);
    p_ += have;
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

constexpr std::int32_t kRefused = static_cast<std::int32_t>(0xC0000001);

// One reply from the input: mostly a success with a payload of some length (up to and past
// the room offered), sometimes a status, a failed call or a false byte count. Once the input
// is used up every request is refused, so that every loop over replies ends.
class Replies {
 public:
  explicit Replies(Bytes& in) : in_(in) {}

  std::optional<Qzwfp::Reply> wfp(const Qzwfp::Request& r) {
    // Registrations reach the driver's event model, so that events can be raised at all.
    if (r.code == emu::drivers::IOCTRL_CFW_SET_EVENT) return std::nullopt;
    if (r.code == emu::drivers::IOCTRL_CFW_GET_EVENT) ++fetches_;
    if (r.code == emu::drivers::kIoctlGetKey && (in_.empty() || in_.next() % 8 != 0)) return std::nullopt;  // the real key
    return next(r.replyCapacity);
  }

  std::pair<std::int32_t, std::string> lwf() {
    Qzwfp::Reply r = next(1 << 16);
    return {r.systemError ? kRefused : r.status, r.payload};
  }

  unsigned fetches() const { return fetches_; }

 private:
  Qzwfp::Reply next(std::size_t capacity) {
    Qzwfp::Reply reply;
    if (in_.empty()) {
      reply.status = kRefused;
      return reply;
    }
    const std::uint8_t how = in_.next();
    switch (how % 16) {
      case 0: reply.status = static_cast<std::int32_t>(in_.le32() | 1); return reply;
      case 1: reply.systemError = 31; return reply;  // ERROR_GEN_FAILURE
      case 2: reply.status = QZ_CFW_E_DRIVER_BUSY; return reply;
      default: break;
    }
    std::size_t length = how & 0x10 ? capacity : in_.le16() % (capacity + 9);
    reply.payload = in_.take(length);
    if (how & 0x20 && how & 0x40) reply.bytesReturned = in_.le32();
    return reply;
  }

  Bytes& in_;
  std::atomic<unsigned> fetches_{0};
};

void delivered(void*, void*) {}

void until(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void freeList(void* list) {
  if (list != nullptr) qzCfwFree(list);
}

// A raised event is over once a fetch thread has asked for its records and ended, or at once when
// no thread of the library runs to fetch it (the registration failed).
void events(emu::Machine& m, Bytes& in, const Replies& replies) {
  const std::uint32_t type = 1u << (in.next() % 20);
  if (qzCfwSetEvent(type, delivered, nullptr) != 0) return;
  until([&] { return !m.qzwfpEvents().registeredTypes().empty() || m.kernel().runningThreads() == 0; });
  const unsigned fetches = replies.fetches();
  m.qzwfpEvents().raise(type, 1 + in.next() % 3);
  until([&] {
    return (replies.fetches() > fetches || m.kernel().runningThreads() == 0) && events::gThreadCount.load() == 0;
  });
  qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr);
}

// Switching on, with the question event served first or not (then the switch-on times out), and
// sometimes off again.
void appFilter(emu::Machine& m, Bytes& in) {
  const std::uint8_t how = in.next();
  if (how & 1 && qzCfwSetEvent(QZ_CFW_EVT_APP_FILTER_1, delivered, nullptr) == 0)
    until([&] { return m.kernel().findNamed("Application Filter - 1") != nullptr; });
  qzCfwEnableAppFilter();
  if (how & 2) qzCfwDisableAppFilter();
}

void run(emu::Machine& m, Bytes& in, const Replies& replies) {
  void* list = nullptr;
  std::uint32_t value = 0, count = 0;
  switch (in.next() % 25) {
    case 0: qzCfwGetIpInfo(&list); break;
    case 1: qzCfwGetNicInfo(&list); break;
    case 2: qzCfwGetStatistics(nullptr, &list); break;
    case 3: qzCfwGetSessionInfo(&list); break;
    case 4: qzCfwGetVersion(&list); break;
    case 5: qzCfwGetLastNetworkLocationInfo(&list); break;
    case 6: qzCfwGetDump(2, &list); break;
    case 7: {
      std::string dump(QZ_CFW_DUMP_SIZE, '\0');
      void* buffer = dump.data();
      qzCfwGetDump(1, &buffer);
      qzCfwDumpStatus(1);
      break;
    }
    case 8:
      qzCfwGetHookIpv6(&value);
      qzCfwGetIdsCtrl(&value);
      qzCfwGetGssEnable(&value);
      qzCfwNBListIsEnable(&value);
      break;
    case 9: {
      std::uint16_t limit = 0;
      std::uint8_t teredo[8] = {};
      qzCfwGetGssExceptLimit(&limit);
      qzCfwTeredoGetEnable(teredo);
      qzCfwGetPatternVersion(&value, nullptr);
      break;
    }
    case 10:
      qzCfwAppListIsEnable(&value);
      qzCfwAppListGetWhiteListType(&value);
      qzCfwAppListGetPatternVer(&value, nullptr);
      break;
    case 11: qzCfwGetAppListItems(reinterpret_cast<QZ_CFW_APPLIST_DRIVER_ITEM**>(&list), &count); break;
    case 12: qzCfwGetNeighborListEx(in.next(), &list, &count); break;
    case 13: {
      const std::string a = in.take(6), b = in.take(6), c = in.take(20);
      qzCfwPolling(a.data(), b.data(), c.data(), &value);
      break;
    }
    case 14: {
      alignas(8) QZ_CFW_RULE_REQUEST buffer{};
      QZ_CFW_RULE_REQUEST* out = &buffer;
      std::uint32_t cursor = 0;
      for (int i = 0; i < 16; ++i) {
        if (qzCfwShowRule(1, 0, 0, &cursor, &out) != 0 || buffer.cursor == 0) break;
        cursor = buffer.cursor;
      }
      break;
    }
    case 15: qzCfwDelRule(in.next() % 3, in.next() % 4, static_cast<std::uint16_t>(4 * (in.next() % 4))); break;
    case 16: qzCfwDelRuleSet(in.next() % 3, static_cast<std::uint16_t>(in.next() % 2 ? 4 : 12)); break;
    case 17: {
      m.qztdi().port = in.le16();
      qzCfwEnableFW();
      qzCfwDisableFW();
      break;
    }
    case 18: events(m, in, replies); break;
    case 19: {
      const std::string info = in.take(QZ_CFW_PRE_LISTEN_INFO_SIZE);
      qzCfwPushPreListenProcInfo(info.data());
      break;
    }
    case 20: {
      QZ_CFW_APPFILTER_ANSWER answer;
      const std::string bytes = in.take(sizeof answer);
      std::memcpy(&answer, bytes.data(), sizeof answer);
      qzCfwPushAppFilterAskResult(&answer);
      const std::string info = in.take(in.next());
      qzCfwSetAppInfo(info.data(), static_cast<std::uint32_t>(info.size()));
      break;
    }
    case 21: qzCfwAddRule(1, 1 + in.next() % 4, QZ_CFW_RULE_TYPE_MACRO_GSS, "M = 10.0.0.1", nullptr, 0); break;
    case 22:
      qzCfwAddRule(1, 200, QZ_CFW_RULE_TYPE_GSS, "STREAM,TCP,,,,80,OUT,1,0,0,DROP,0,1:100:probe,GET /x", nullptr, 0);
      break;
    case 24: appFilter(m, in); break;
    default: {
      const std::string table = in.take(126 * (1 + in.next() % 3));
      qzCfwInitialNicInfo(table.data(), static_cast<std::uint32_t>(table.size()));
      qzCfwNotifyIPChange(table.data(), static_cast<std::uint32_t>(table.size()));
      qzCfwNotifyNICChange(table.data(), static_cast<std::uint32_t>(table.size()));
      qzCfwNotifyPPPConnect(table.data(), static_cast<std::uint32_t>(table.size()));
      break;
    }
  }
  freeList(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto machine = std::make_unique<emu::Machine>();
  machine->installProduct();
  machine->install();
  machine->kernel().setInstantSleeps(true);
  entry::attach();
  Bytes in(data, size);
  Replies replies(in);
  machine->qzwfp().answerEvery([&](const Qzwfp::Request& r) { return replies.wfp(r); });
  machine->qzlwf().respond([&](std::uint32_t, const std::string&) { return replies.lwf(); });
  const std::size_t heap = machine->heap().liveBlocks(), handles = machine->kernel().openHandles();
  // The start reads settings and the GSS macros from the driver too.
  if (qzCfwChannelInitialize() == 0) {
    channel::NoTdiLwf = 0;
    channel::qzCfwOpenChannel();
    for (int step = 0; step < 24 && !in.empty(); ++step) run(*machine, in, replies);
  }
  qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr);
  until([&] { return events::gThreadCount.load() == 0 && machine->kernel().runningThreads() == 0; });
  while (events::gInitCount.load() > 0) qzCfwChannelFinalize();
  qzfuzz::check(machine->heap().liveBlocks() == heap);
  qzfuzz::check(machine->kernel().openHandles() == handles);
  machine->qzwfp().answerEvery({});
  entry::detach();
  machine->uninstall();
  return 0;
}
