// A driver's replies are outside input: a machine whose WFP and LWF drivers answer every request
// the library sends (the key handshake, settings, rule-filter lists, rule additions and
// deletions by rule, range and set, show-rule, dumps, statistics, IP, NIC and session walks,
// version, location, Teredo state and rules, the setters of every driver setting, the FTP helper,
// application-list items, count, commands and loads, firewall pattern loads, neighbour list,
// event records, polling, the white-list type, the TDI redirect port, the application filter's
// switch on and off) from the fuzz input, while a sequence of exports, also chosen by the input,
// runs against it. The machine's sleeps are instant, so that the switch-on's bounded waits and
// busy retries run through at once. Nothing may crash or read past a reply, and after every run
// the emulated heap and handles are as before it.
//
// The input: a 16-bit little-endian length, that many bytes of program (which exports run, with
// which arguments), then the drivers' replies. Kept apart, the program reaches the same exports
// however many replies the library asks for on the way.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "emu/drivers/ioctl_table.h"
#include "emu/machine.h"
#include "entry/entry.h"
#include "events/event_mgr.h"
#include "fuzz_common.h"
#include "qzwfpapi.h"
#include "support/pattern_builders.h"
#include "support/rule_records.h"

namespace {

using emu::drivers::Qzwfp;
using qzfuzz::Bytes;

constexpr std::int32_t kRefused = static_cast<std::int32_t>(0xC0000001);

// One reply from the input: mostly a success with a payload of some length (up to and past
// the room offered), sometimes a status, a failed call or a false byte count. Once the replies
// are used up every request is refused, so that every loop over replies ends.
class Replies {
 public:
  explicit Replies(Bytes in) : in_(in) {}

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

  // The TDI driver's redirect port.
  std::uint16_t port() { return static_cast<std::uint16_t>(in_.le16()); }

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

  Bytes in_;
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

std::uint16_t ruleSet(Bytes& in) {
  constexpr std::uint16_t kSets[] = {0, 1, 4, QZ_CFW_RULE_SET_EMERGENCY};
  return kSets[in.next() % 4];
}

std::uint16_t ruleIndex(Bytes& in) { return in.next() % 8; }

// A braced list reads its parts in order, unlike a call's arguments: the seeds rely on it.
struct RuleRange {
  std::uint16_t set, start, end;
};
RuleRange ruleRange(Bytes& in) { return RuleRange{ruleSet(in), ruleIndex(in), ruleIndex(in)}; }

// A rule of any address and port, its family, protocol, direction, driver flag and application
// path from the input (on drive C:, or on one that has no device).
QZ_CFW_TEREDO_RULE teredoRule(Bytes& in) {
  constexpr std::uint32_t kFamilies[] = {QZ_CFW_ACL_FAMILY_V4, QZ_CFW_ACL_FAMILY_V6, 0};
  constexpr std::uint32_t kProtocols[] = {6, 17, QZ_CFW_ACL_PROTO_TCPUDP, QZ_CFW_ACL_PROTO_ANY};
  const std::uint8_t b = in.next();
  auto r = qztest::AnyAddressRule<QZ_CFW_TEREDO_RULE>(kFamilies[b % 3], kProtocols[b / 3 % 4], 1 + b / 12 % 3);
  r.driverFlag = b & 0x80 ? 0 : 1;
  const std::size_t length = in.le16() % QZ_CFW_ACL_PATH_CHARS;
  if (length >= 3) {
    r.appPath[0] = b & 0x40 ? 'Q' : 'C';
    r.appPath[1] = ':';
    r.appPath[2] = '\\';
    for (std::size_t i = 3; i < length; ++i) r.appPath[i] = static_cast<std::uint16_t>('a' + i % 26);
  }
  return r;
}

void addRuleEx(Bytes& in) {
  const std::uint16_t set = ruleSet(in), index = static_cast<std::uint16_t>(1 + ruleIndex(in));
  const QZ_CFW_TEREDO_RULE teredo = teredoRule(in);
  if (in.next() & 1) {
    qzCfwAddRuleEx(set, index, QZ_CFW_ADD_RULE_EX_TEREDO, &teredo);
  } else {
    const QZ_CFW_ACL_RULE acl = qztest::AclRuleOf(teredo);
    qzCfwAddRuleEx(set, index, QZ_CFW_ADD_RULE_EX_ACL, &acl);
  }
}

// `call` on a host of another Windows version.
template <class Call>
void onWindows(emu::Machine& m, os::DWORD major, os::DWORD minor, Call call) {
  const emu::Identity identity = m.identity();
  m.identity().majorVersion = major;
  m.identity().minorVersion = minor;
  call();
  m.identity() = identity;
}

// The driver keeps its own copy of a Teredo rule only on Windows 7.
void delTeredoRuleOnWindows7(emu::Machine& m, Bytes& in) {
  const std::uint16_t set = ruleSet(in), index = ruleIndex(in);
  onWindows(m, 6, 1, [&] { qzCfwDelRule(set, index, QZ_CFW_RULE_TYPE_TEREDO); });
}

// The loaders into the driver, of well-formed files whose sizes come from the input: a list of
// up to four items (they apply on NT 5.1) and a firewall pattern of two macros and up to four
// GSS rules, sometimes unloaded again.
void loadAppList(emu::Machine& m, Bytes& in) {
  std::vector<qztest::ListItem> items(in.next() % 5);
  for (std::size_t i = 0; i < items.size(); ++i) items[i].id = static_cast<std::uint32_t>(1 + i);
  const std::string path = "C:\\patterns\\list.ptn";
  m.fs().writeFile(path, qztest::container({{qztest::plainList(1, items)}}, in.le32()));
  onWindows(m, 5, 1, [&] { qzCfwAppListLoadPatternFile(path.c_str()); });
}

void loadFirewallPattern(emu::Machine& m, Bytes& in) {
  std::string rules;
  for (int n = in.next() % 5; n > 0; --n) rules += qztest::scanRule("TCP", "HOSTS", "", "", "WEB", "OUT") + "\n";
  const std::string path = "C:\\patterns\\fw.ptn";
  m.fs().writeFile(path, qztest::fwContainer({{qztest::macroText(), QZ_CFW_PATTERN_ENTRY_GSS_MACROS},
                                              {rules, QZ_CFW_PATTERN_ENTRY_GSS_RULES}}));
  qzCfwLoadPatternFile(path.c_str());
  if (in.next() & 1) qzCfwLoadPatternFile(nullptr);
}

void settingSetters(Bytes& in) {
  const std::uint32_t value = in.le32();
  qzCfwSetHookIpv6(value);
  qzCfwSetIdsCtrl(value);
  qzCfwSetGssEnable(value);
  qzCfwSetLocalProcId(value);
  qzCfwSetQzbmProcId(value);
  qzCfwSendConflictDeviceInfo(value);
  qzCfwSetGssExceptLimit(static_cast<std::uint16_t>(value % (QZ_CFW_GSS_EXCEPT_LIMIT_MAX + 2)));
  qzCfwStartNeighborListFunction(value);
  const std::uint32_t teredo[2] = {in.le32(), in.le32()};
  qzCfwTeredoSetEnable(teredo);
}

void debugSetters(Bytes& in) {
  const std::uint32_t value = in.le32();
  qzCfwSetDbg(value);
  qzCfwEnableDbg();
  qzCfwDisableDbg();
  qzCfwEnableDump(static_cast<std::uint16_t>(value));
  qzCfwDisableDump(static_cast<std::uint16_t>(value >> 16));
  aclDebugbyPID(value);
  qzCfwGetLog();
}

void statistics() {
  qzCfwEnableStatistics();
  qzCfwClearStatistics();
  qzCfwDisableStatistics();
}

void appListSetters(Bytes& in) {
  const std::uint32_t id = in.le32();
  const std::string hash = in.take(QZ_CFW_ACL_HASH_SIZE);
  std::uint16_t name[QZ_CFW_APPLIST_NAME_BYTES / 2];
  const std::string nameBytes = in.take(sizeof name);
  std::memcpy(name, nameBytes.data(), sizeof name);
  const std::uint32_t value = in.le32();
  qzCfwAppListLoadStart();
  qzCfwAppListAllDelete();
  qzCfwAppListAddItem(id, reinterpret_cast<const std::uint8_t*>(hash.data()), name, value % 4);
  qzCfwAppListLoadFinish(value);
  qzCfwAppListEnable(value);
  qzCfwAppListSetAskMode(static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(value >> 16));
  qzCfwAppListSetWhiteListType(value);
  qzCfwSetAppListScanToMbd(value);
  qzCfwGetAppInfo();
}

void neighbours(Bytes& in) {
  void* list = nullptr;
  std::uint32_t count = 0;
  if (in.next() & 1) qzCfwStartNeighborList(delivered);
  else qzCfwStartNeighborListEx();
  qzCfwGetNeighborList(&list, &count);
  freeList(list);
}

// The exports that send nothing: no reply may matter, and nothing may be left behind.
void noRequest(Bytes& in) {
  qzCfwClearSession(static_cast<std::int32_t>(in.le32()));
  qzCfwEnableHelper();
  qzCfwDisableHelper();
  qzCfwRespHelperEvent();
  auto list = std::make_unique<QZ_CFW_FILTER_ID_LIST>();
  list->count = in.next() % 4;
  for (std::uint32_t i = 0; i < list->count; ++i) list->ids[i] = in.le16();
  _rule_filter_delete(static_cast<std::uint16_t>(in.next() % 16), list.get());
}

void run(emu::Machine& m, Bytes& in, Replies& replies) {
  void* list = nullptr;
  std::uint32_t value = 0, count = 0;
  switch (in.next() % 39) {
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
    case 15: {
      const std::uint16_t set = in.next() % 3, index = in.next() % 4;
      qzCfwDelRule(set, index, static_cast<std::uint16_t>(4 * (in.next() % 4)));
      break;
    }
    case 16: {
      const std::uint16_t set = in.next() % 3;
      qzCfwDelRuleSet(set, static_cast<std::uint16_t>(in.next() % 2 ? 4 : 12));
      break;
    }
    case 17: {
      m.qztdi().port = replies.port();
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
    case 23: {
      const std::string table = in.take(126 * (1 + in.next() % 3));
      qzCfwInitialNicInfo(table.data(), static_cast<std::uint32_t>(table.size()));
      qzCfwNotifyIPChange(table.data(), static_cast<std::uint32_t>(table.size()));
      qzCfwNotifyNICChange(table.data(), static_cast<std::uint32_t>(table.size()));
      qzCfwNotifyPPPConnect(table.data(), static_cast<std::uint32_t>(table.size()));
      break;
    }
    case 24: appFilter(m, in); break;
    case 25: settingSetters(in); break;
    case 26: debugSetters(in); break;
    case 27: statistics(); break;
    case 28: appListSetters(in); break;
    case 29: neighbours(in); break;
    case 30: {
      const std::uint16_t set = ruleSet(in);
      qzCfwAddRuleSet(set, in.next() % 16);
      break;
    }
    case 31: addRuleEx(in); break;
    case 32: {
      const RuleRange r = ruleRange(in);
      qzCfwDelRuleRange(r.set, r.start, r.end);
      break;
    }
    case 33: {
      const RuleRange r = ruleRange(in);
      qzCfwDelRuleRangeEx(r.set, r.start, r.end, in.next() % 16);
      break;
    }
    case 34: {
      const RuleRange r = ruleRange(in);
      qzCfwInternalDelRuleRangeEx(r.set, r.start, r.end, in.next() % 16);
      break;
    }
    case 35: delTeredoRuleOnWindows7(m, in); break;
    case 36: loadAppList(m, in); break;
    case 37: loadFirewallPattern(m, in); break;
    default: noRequest(in); break;
  }
  freeList(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes input(data, size);
  Bytes program = input.split(input.le16());
  Replies replies(input);
  auto machine = std::make_unique<emu::Machine>();
  machine->installProduct();
  machine->install();
  machine->kernel().setInstantSleeps(true);
  entry::attach();
  machine->qzwfp().answerEvery([&](const Qzwfp::Request& r) { return replies.wfp(r); });
  machine->qzlwf().respond([&](std::uint32_t, const std::string&) { return replies.lwf(); });
  const std::size_t heap = machine->heap().liveBlocks(), handles = machine->kernel().openHandles();
  // The start reads settings and the GSS macros from the driver too.
  if (qzCfwChannelInitialize() == 0) {
    channel::NoTdiLwf = 0;
    channel::qzCfwOpenChannel();
    for (int step = 0; step < 24 && !program.empty(); ++step) run(*machine, program, replies);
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
