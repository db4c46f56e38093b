// Every export through the fault-injection sweep (sweep.h), one test per table entry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/endian.h"
#include "events/event_mgr.h"
#include "pattern/crypto_envelope.h"
#include "qzwfpapi.h"
#include "applist/applist_support.h"
#include "sweep.h"

namespace qzsweep {
namespace {

using Ctx = Context;

// A failed exchange: device not ready, device or system call failed, no memory, reply too large.
const Allowed kChannel = {{-1, -5, -12, -105}, false};
// The same for exports that also take a named mutex or allocate what they return.
const Allowed kChannelMutex = {{-1, -5, -12, -105}, true};
const Allowed kNone = {{}, false};

void freeList(Ctx& c) {
  if (c.list != nullptr) qzCfwFree(c.list);
  c.list = nullptr;
}

// Waits (bounded) until the condition holds.
void until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::milliseconds(500)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The waiter has registered every type it serves with the WFP driver, or has ended.
void waiterSettled(Ctx& c) {
  until([&] { return c.machine.qzwfpEvents().registeredTypes().size() == 13 || c.machine.kernel().runningThreads() == 0; });
}

void unregisterAll(Ctx&) { qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr); }

std::atomic<int> g_delivered{0};
void countDelivery(void*, void*) { ++g_delivered; }

void registered(Ctx& c) {
  Initialised(c);
  ASSERT_EQ(qzCfwSetEvent(0x1 | 0x100, countDelivery, nullptr), 0);
  until([&] { return c.machine.qzwfpEvents().registeredTypes().size() == 13; }, std::chrono::seconds(5));
}

// One adapter and the terminator.
std::vector<std::uint8_t> adapterTable() {
  std::vector<std::uint8_t> t(2 * sizeof(QZ_CFW_ADAPTER_INFO), 0);
  auto* a = reinterpret_cast<QZ_CFW_ADAPTER_INFO*>(t.data());
  QzCommon::Endian::StoreLe32(&a->index, 3);
  QzCommon::Endian::StoreLe32(&a->type, 6);
  QzCommon::Endian::StoreLe32(&a->family, 2);
  QzCommon::Endian::StoreLe32(a->address, 0x0A000001);
  return t;
}

template <std::int32_t (*Export)(const void*, std::uint32_t)>
std::int32_t withTable(Ctx& c) {
  c.bytes = adapterTable();
  return Export(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size()));
}

std::int32_t sealAndOpen(Ctx& c) {
  QZ_CFW_PATTERN_PART_HEADER header{};
  c.bytes.assign(64, 0);
  for (std::size_t i = 0; i < 40; ++i) c.bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
  std::int32_t status = pattern::EncryptPatternPart(&header, c.bytes.data(), c.bytes.size(), 40);
  if (status != pattern::kPartOk) return status;
  return pattern::DecryptPatternPart(&header, c.bytes.data(), c.bytes.size());
}

void noSetup(Ctx&) {}

// A firewall pattern of one macro and one GSS rule, and the GSS exception pattern's folder.
constexpr const char* kPatternPath = "C:\\patterns\\fw.ptn";
constexpr const char* kExceptPath = "C:\\Program Files\\Vestrix\\PFW\\qzgssxcpt.ptn";
const char kGssRule[] = "STREAM,TCP,WEB_HOSTS,,,80,OUT,1,0,0,DROP,0,1:100:probe,GET /x";
const char kExceptRule[] = "ACCESS,TCP,,,,22,IN,0,0,0,ACCEPT,0,";

std::string firewallPattern() {
  return qztest::container({{"WEB_HOSTS = 10.0.0.1\n", QZ_CFW_PATTERN_ENTRY_GSS_MACROS},
                            {std::string("# rules\n") + kGssRule + "\n", QZ_CFW_PATTERN_ENTRY_GSS_RULES}},
                           0x50F00005, 0, 1);
}

void withPattern(Ctx& c) {
  Initialised(c);
  c.machine.fs().writeFile(kPatternPath, firewallPattern());
}

void withLoadedPattern(Ctx& c) {
  withPattern(c);
  ASSERT_EQ(qzCfwLoadPatternFile(kPatternPath), 0);
}

void withExceptionRule(Ctx& c) {
  Initialised(c);
  ASSERT_EQ(qzCfwAddRule(1, 1, QZ_CFW_RULE_TYPE_GSS, kExceptRule, nullptr, 0), 0);
}

void withExceptPattern(Ctx& c) {
  withExceptionRule(c);
  ASSERT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);
}

void unloadPattern(Ctx&) { qzCfwLoadPatternFile(nullptr); }
// The saved files are the save's own product; the rules it removes are gone either way.
void forgetExceptFiles(Ctx& c) {
  c.machine.fs().removeFile(kExceptPath);
  c.machine.fs().removeFile("C:\\Program Files\\Vestrix\\PFW\\qzgssxcpt.tmp");
}

// How to add an export to the sweep: one entry below, named after the export (a variant gets a
// suffix). `run` calls it once with valid arguments and returns its status; it must succeed on
// a machine without faults. `allowed` lists what it may return when a call fails (0 always may).
// `setup` (default: initialised) puts the library where the export runs; `undo` releases what
// the export hands over or keeps by design, so that the sweep can compare the machine with how
// it was before the run and how the successful run left it. An export that starts threads
// waits in `run` until they have done their part, so that their calls are counted too.
const Case kCases[] = {
    // Library lifecycle and memory.
    {"ChannelInitialize", [](Ctx&) { return qzCfwChannelInitialize(); }, {{-2, -3, -16, -22}, false}, noSetup,
     [](Ctx&) { qzCfwChannelFinalize(); }, 0, true},
    {"ChannelInitializeNested", [](Ctx&) { return qzCfwChannelInitialize(); }, {{-2, -3, -16, -22}, false}, {},
     [](Ctx&) { qzCfwChannelFinalize(); }, 0, true},
    {"ChannelFinalize", [](Ctx&) { return qzCfwChannelFinalize(); }, {{-16}, false}},
    {"Alloc", [](Ctx& c) { c.list = qzCfwAlloc(100); return c.list ? 0 : -12; }, {{-12}, false}, {}, freeList},
    {"ReAlloc",
     [](Ctx& c) {
       void* bigger = qzCfwReAlloc(c.list, 1000);
       if (bigger == nullptr) return -12;
       c.list = bigger;
       return 0;
     },
     {{-12}, false}, [](Ctx& c) { Initialised(c); c.list = qzCfwAlloc(100); }, freeList},

    // Events.
    {"SetEvent",
     [](Ctx& c) {
       std::int32_t status = qzCfwSetEvent(0x1 | 0x100, countDelivery, nullptr);
       waiterSettled(c);
       return status;
     },
     kNone, {}, unregisterAll},
    {"SetEventStop", [](Ctx&) { return qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr); }, kNone, registered},
    {"EventDelivery",
     [](Ctx& c) {
       int before = g_delivered.load();
       c.machine.qzwfpEvents().raise(0x1, 1);
       until([&] { return g_delivered.load() > before; }, std::chrono::milliseconds(300));
       until([] { return events::gThreadCount.load() == 0; });
       return 0;
     },
     kNone, registered, unregisterAll},

    // Firewall switch and driver settings.
    {"EnableFW", [](Ctx&) { return qzCfwEnableFW(); }, kChannelMutex, {}, [](Ctx&) { qzCfwDisableFW(); }},
    {"DisableFW", [](Ctx&) { return qzCfwDisableFW(); }, kChannelMutex},
    {"SetHookIpv6", [](Ctx&) { return qzCfwSetHookIpv6(1); }, kChannel},
    {"GetHookIpv6", [](Ctx& c) { return qzCfwGetHookIpv6(&c.value); }, kChannel},
    {"SetIdsCtrl", [](Ctx&) { return qzCfwSetIdsCtrl(1); }, kChannel, InitialisedWithLwf},
    {"GetIdsCtrl", [](Ctx& c) { return qzCfwGetIdsCtrl(&c.value); }, kChannel, InitialisedWithLwf},
    {"GetGssEnable", [](Ctx& c) { return qzCfwGetGssEnable(&c.value); }, kChannel},
    {"SetGssEnable", [](Ctx&) { return qzCfwSetGssEnable(1); }, kChannel},
    {"EnableDbg", [](Ctx&) { return qzCfwEnableDbg(); }, kNone, {}, {}, -38},  // never reaches a driver
    {"DisableDbg", [](Ctx&) { return qzCfwDisableDbg(); }, kNone, {}, {}, -38},  // never reaches a driver
    {"SetDbg", [](Ctx&) { return qzCfwSetDbg(1); }, kChannel},
    {"EnableDump", [](Ctx&) { return qzCfwEnableDump(1); }, kChannel},
    {"DisableDump", [](Ctx&) { return qzCfwDisableDump(1); }, kChannel},
    {"GetDump",
     [](Ctx& c) {
       c.bytes.assign(QZ_CFW_DUMP_SIZE, 0);
       void* buffer = c.bytes.data();
       return qzCfwGetDump(1, &buffer);
     },
     kChannel, InitialisedWithLwf},
    {"GetDumpLwf", [](Ctx& c) { return qzCfwGetDump(2, &c.list); }, kChannelMutex, InitialisedWithLwf, freeList},
    {"DumpStatus", [](Ctx&) { return qzCfwDumpStatus(1); }, kChannel, InitialisedWithLwf},
    {"SetLocalProcId", [](Ctx&) { return qzCfwSetLocalProcId(7); }, kChannel},
    {"SetQzbmProcId", [](Ctx&) { return qzCfwSetQzbmProcId(7); }, kChannel},
    {"TeredoSetEnable",
     [](Ctx&) {
       const std::uint32_t pair[2] = {1, 1};
       return qzCfwTeredoSetEnable(pair);
     },
     kChannel},
    {"TeredoGetEnable", [](Ctx& c) { c.bytes.assign(8, 0); return qzCfwTeredoGetEnable(c.bytes.data()); }, kChannel},
    {"GetGssExceptLimit", [](Ctx&) { std::uint16_t limit = 0; return qzCfwGetGssExceptLimit(&limit); }, kChannel},
    {"SetGssExceptLimit", [](Ctx&) { return qzCfwSetGssExceptLimit(100); }, {{}, true}},  // registry only
    {"PushPreListenProcInfo",
     [](Ctx& c) { c.bytes.assign(QZ_CFW_PRE_LISTEN_INFO_SIZE, 1); return qzCfwPushPreListenProcInfo(c.bytes.data()); },
     kChannel},
    {"SendConflictDeviceInfo", [](Ctx&) { return qzCfwSendConflictDeviceInfo(1); }, kChannel, InitialisedWithLwf},
    {"aclDebugbyPID", [](Ctx&) { return aclDebugbyPID(7); }, kChannel},
    {"EnableHelper", [](Ctx&) { return qzCfwEnableHelper(); }, kNone, {}, {}, -22},  // not implemented
    {"DisableHelper", [](Ctx&) { return qzCfwDisableHelper(); }, kNone, {}, {}, -22},  // not implemented
    {"RespHelperEvent", [](Ctx&) { return qzCfwRespHelperEvent(); }, kNone, {}, {}, -22},  // not implemented

    // Status and information queries.
    {"GetIpInfo", [](Ctx& c) { return qzCfwGetIpInfo(&c.list); }, kChannelMutex, {}, freeList},
    {"GetNicInfo", [](Ctx& c) { return qzCfwGetNicInfo(&c.list); }, kChannelMutex, InitialisedWithLwf, freeList},
    {"GetStatistics", [](Ctx& c) { return qzCfwGetStatistics(nullptr, &c.list); }, kChannelMutex, InitialisedWithLwf,
     freeList},
    {"GetSessionInfo", [](Ctx& c) { return qzCfwGetSessionInfo(&c.list); }, kChannelMutex, {}, freeList},
    {"GetLastNetworkLocationInfo", [](Ctx& c) { return qzCfwGetLastNetworkLocationInfo(&c.list); }, kChannelMutex,
     InitialisedWithLwf, freeList},
    {"EnableStatistics", [](Ctx&) { return qzCfwEnableStatistics(); }, kChannel, InitialisedWithLwf},
    {"DisableStatistics", [](Ctx&) { return qzCfwDisableStatistics(); }, kChannel, InitialisedWithLwf},
    {"ClearStatistics", [](Ctx&) { return qzCfwClearStatistics(); }, kChannel, InitialisedWithLwf},
    {"ClearSession", [](Ctx&) { return qzCfwClearSession(42); }, kChannel},
    {"GetLog", [](Ctx&) { return qzCfwGetLog(); }, kNone, {}, {}, -38},  // never reaches a driver
    {"GetVersion", [](Ctx& c) { return qzCfwGetVersion(&c.list); }, kChannel, {}, freeList},
    {"GetVersionLwf", [](Ctx& c) { return qzCfwGetVersion(&c.list); }, kChannel, InitialisedWithLwf, freeList},
    {"GetDriverVersion",
     [](Ctx& c) {
       std::uint32_t major = 0, minor = 0, build = 0;
       std::int32_t status = qzCfwGetDriverVersion(&major, &minor, &build, c.machine.identity().libraryPath.c_str());
       return status == -61 ? 0 : status;  // the emulated library file has no version resource
     },
     {{-2, -12, -61, -105, -627}, false}},

    // NIC table, network changes and neighbour list.
    {"InitialNicInfo", withTable<qzCfwInitialNicInfo>, kChannelMutex, InitialisedWithLwf},
    {"NotifyIPChange", withTable<qzCfwNotifyIPChange>, kChannelMutex, InitialisedWithLwf},
    {"NotifyNICChange", withTable<qzCfwNotifyNICChange>, kChannelMutex, InitialisedWithLwf},
    {"NotifyPPPConnect", withTable<qzCfwNotifyPPPConnect>, kChannelMutex, InitialisedWithLwf},
    {"StartNeighborList",
     [](Ctx& c) {
       std::int32_t status = qzCfwStartNeighborList(countDelivery);
       waiterSettled(c);
       return status;
     },
     kChannelMutex, InitialisedWithLwf, unregisterAll},
    {"StartNeighborListEx", [](Ctx&) { return qzCfwStartNeighborListEx(); }, kChannelMutex, InitialisedWithLwf},
    {"GetNeighborListEx",
     [](Ctx& c) { return qzCfwGetNeighborListEx(0x55, &c.list, &c.value); }, kChannelMutex, InitialisedWithLwf, freeList},
    {"GetNeighborList", [](Ctx& c) { return qzCfwGetNeighborList(&c.list, &c.value); }, kChannelMutex,
     InitialisedWithLwf, freeList},
    {"NBListIsEnable", [](Ctx& c) { return qzCfwNBListIsEnable(&c.value); }, kChannel, InitialisedWithLwf},
    {"StartNeighborListFunction", [](Ctx&) { return qzCfwStartNeighborListFunction(1); }, kChannel, InitialisedWithLwf},
    {"Polling",
     [](Ctx& c) {
       const char a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {7, 8, 9, 10, 11, 12}, third[20] = {};
       return qzCfwPolling(a, b, third, &c.value);
     },
     kChannel, InitialisedWithLwf},

    // Firewall pattern and GSS exception pattern. A load that fails leaves nothing installed; a
    // failed line passes on the rule command's status (1: the engine refused a filter).
    {"LoadPatternFile", [](Ctx&) { return qzCfwLoadPatternFile(kPatternPath); }, {{-1, -2, -5, -12, -105, 1}, false},
     withPattern, unloadPattern},
    {"LoadPatternFileUnload", [](Ctx&) { return qzCfwLoadPatternFile(nullptr); }, kChannel, withLoadedPattern},
    {"GetPatternVersion", [](Ctx& c) { return qzCfwGetPatternVersion(&c.value, kPatternPath); }, {{-2, -5}, false},
     withPattern},
    {"GetPatternVersionDriver", [](Ctx& c) { return qzCfwGetPatternVersion(&c.value, nullptr); }, kChannel},
    {"GetLastPatternFile",
     [](Ctx& c) {
       c.bytes.assign(260, 0);
       return qzCfwGetLastPatternFile("C:\\patterns", "*.ptn", reinterpret_cast<char*>(c.bytes.data()), 260);
     },
     {{-2, -4}, false}, withPattern},
    // The save's file work; removing the rules is the exception store's deletion, which keeps a
    // rule with the filters that could not be deleted and is not swept here.
    {"LoadGssExceptFileSave", [](Ctx&) { return qzCfwLoadGssExceptFile(nullptr); }, kNone, {}, forgetExceptFiles},
    {"LoadGssExceptFile", [](Ctx&) { return qzCfwLoadGssExceptFile("restore"); }, {{-1, -2, -5, -12, -105, 1}, false},
     withExceptPattern, [](Ctx&) { qzCfwInternalDelRuleRangeEx(1, 1, 0xFFFF, QZ_CFW_RULE_TYPE_GSS); }},

    // Pattern envelope: seal, then open, under the installation's keys.
    {"PatternSealAndOpen", sealAndOpen,
     {{pattern::kPartSealFailed, pattern::kPartOpenFailed, pattern::kPartDigestMismatch}, false}, noSetup},
};

class Export : public ::testing::TestWithParam<Case> {};

TEST_P(Export, SurvivesEveryFailedCall) { Sweep(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Sweep, Export, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qzsweep
