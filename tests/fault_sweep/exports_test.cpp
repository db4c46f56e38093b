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
#include "support/shared_flows.h"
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

// An outbound TCP rule over IPv4: one filter.
std::int32_t addOneFilterAcl(Ctx&) {
  QZ_CFW_ACL_RULE r{};
  r.family = QZ_CFW_ACL_FAMILY_V4;
  r.protocol = 6;
  r.direction = QZ_CFW_ACL_DIR_OUT;
  r.localAddress.kind = r.remoteAddress.kind = QZ_CFW_ACL_ADDR_ANY;
  r.localPort.kind = r.remotePort.kind = QZ_CFW_ACL_PORT_ANY;
  return qzCfwAddRuleEx(5, 1, QZ_CFW_ADD_RULE_EX_ACL, &r);
}

void withAclRule(Ctx& c) {
  Initialised(c);
  ASSERT_EQ(addOneFilterAcl(c), 0);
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

const Allowed kRuleStatuses = {{-1, -5, -12, -22, -105}, true};

std::int32_t addAclRule(Ctx&) {
  QZ_CFW_ACL_RULE r = qztest::aclRule();
  return qzCfwAddRuleEx(3, 1, QZ_CFW_ADD_RULE_EX_ACL, &r);
}

void ruleSetDeclared(Ctx& c) {
  Initialised(c);
  ASSERT_EQ(qzCfwAddRuleSet(3, 4), 0);
}

void aclRuleAdded(Ctx& c) {
  ruleSetDeclared(c);
  ASSERT_EQ(addAclRule(c), 0);
}

// Application lists: a plain list and its sealed list file, written by the library's writers.
constexpr const char* kPlainList = "C:\\lists\\plain.lst";
constexpr const char* kListFile = "C:\\lists\\list.ptn";

std::int32_t writePlainList() {
  static QZ_CFW_APPLIST_ITEM items[2] = {};
  for (std::uint32_t i = 0; i < 2; ++i) {
    items[i].id = i + 1;
    items[i].name[0] = u'a' + static_cast<char16_t>(i);
    items[i].hash[0] = static_cast<std::uint8_t>(i + 1);
    items[i].platformFlags = 0xFF;
    items[i].action = 1;
  }
  QZ_CFW_APPLIST list{};
  list.count = 2;
  list.kind = 1;
  list.items = items;
  QZ_CFW_APPLIST* lists[] = {&list};
  const char* paths[] = {kPlainList};
  return PutPatternSubPartNoEncFile(lists, paths, 1);
}

void withFolder(Ctx& c) { c.machine.fs().writeFile("C:\\lists\\readme.txt", "lists"); }

// Initialised on Windows XP (every item applies), with both files in place.
void withList(Ctx& c) {
  c.machine.identity().majorVersion = 5;
  c.machine.identity().minorVersion = 1;
  Initialised(c);
  withFolder(c);
  ASSERT_EQ(writePlainList(), 0);
  QZ_CFW_PATTERN_ENTRY entry{};
  QZ_CFW_PATTERN_ENTRY* entries[] = {&entry};
  const char* inputs[] = {kPlainList};
  ASSERT_EQ(PutPatternEncFileAppList(kListFile, entries, inputs, 1, 5), 0);
}

std::int32_t QZ_CALL countItem(const QZ_CFW_APPLIST_ITEM*, std::uint32_t, std::uintptr_t context) {
  ++*reinterpret_cast<std::uint32_t*>(context);
  return 0;
}

// Reads the list file, opens its part and walks the items.
std::int32_t readAndWalk(Ctx& c) {
  QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
  std::uint8_t* image = nullptr;
  std::uint16_t format = 0;
  std::uint32_t size = 0;
  std::int32_t status = ReadPatternFile(kListFile, &header, &format, &image, &size);
  if (status != 0) return status;
  QZ_CFW_PATTERN_SUBPART part{};
  std::memcpy(&part.entry, image + 80, sizeof part.entry);
  part.image = image;
  part.fileSize = size;
  status = GetPatternSubPart(&part, QZ_CFW_PATTERN_ENTRY_APPLIST);
  if (status == 0) status = addAppListPatterns(part.header, part.body, 0xFF, 1, countItem, reinterpret_cast<std::uintptr_t>(&c.value));
  qzCfwFree(image);
  return status;
}

void withItems(Ctx& c) {
  withList(c);
  ASSERT_EQ(qzCfwAppListLoadPatternFile(kListFile), 0);
}

void deleteItems(Ctx&) { qzCfwAppListAllDelete(); }

void appFilterEvent(Ctx& c) {
  Initialised(c);
  ASSERT_EQ(qzCfwSetEvent(QZ_CFW_EVT_APP_FILTER_1, countDelivery, nullptr), 0);
  until([&] { return c.machine.qzwfpEvents().registeredTypes().size() == 13; }, std::chrono::seconds(5));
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
     [](Ctx&) { qzCfwChannelFinalize(); }, 0, Case::Batches::PerObjectKind},
    {"ChannelInitializeNested", [](Ctx&) { return qzCfwChannelInitialize(); }, {{-2, -3, -16, -22}, false}, {},
     [](Ctx&) { qzCfwChannelFinalize(); }, 0, Case::Batches::PerObjectKind},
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
    // Rule commands: one ACL rule of rule set 3.
    {"AddRuleEx", addAclRule, kRuleStatuses, ruleSetDeclared, [](Ctx&) { qzCfwDelRule(3, 1, 4); }},
    {"DelRule", [](Ctx&) { return qzCfwDelRule(3, 1, 4); }, kRuleStatuses, aclRuleAdded, {}, 0,
     Case::Batches::PerFilter},  // every filter is deleted in a session of its own

    // More rule commands, on one-filter ACL rules of rule set 5, so that every deletion ends
    // either before or after. A GSS rule is not swept: its interception filters are a step of
    // their own whose failure the add ignores (the rule tests cover it).
    {"AddRuleSet", [](Ctx&) { return qzCfwAddRuleSet(5, QZ_CFW_RULE_TYPE_ACL); }, kNone},
    {"AddRuleMacro", [](Ctx&) { return qzCfwAddRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "M = 1.1.1.1", nullptr, 0); },
     kChannel},
    {"DelRuleSet", [](Ctx&) { return qzCfwDelRuleSet(5, QZ_CFW_RULE_TYPE_ACL); }, kNone, withAclRule},
    {"DelRuleRange", [](Ctx&) { return qzCfwDelRuleRange(5, 1, 1); }, kNone, withAclRule},
    {"DelRuleRangeEx", [](Ctx&) { return qzCfwDelRuleRangeEx(5, 1, 1, QZ_CFW_RULE_TYPE_ACL); }, kNone, withAclRule},
    {"InternalDelRuleRangeEx", [](Ctx&) { return qzCfwInternalDelRuleRangeEx(5, 1, 1, QZ_CFW_RULE_TYPE_ACL); }, kNone,
     withAclRule},
    {"ShowRule",
     [](Ctx& c) {
       c.bytes.assign(sizeof(QZ_CFW_RULE_REQUEST), 0);
       auto* out = reinterpret_cast<QZ_CFW_RULE_REQUEST*>(c.bytes.data());
       c.value = 0;
       return qzCfwShowRule(1, 1, 0, &c.value, &out);
     },
     kChannel,
     [](Ctx& c) {
       Initialised(c);
       ASSERT_EQ(qzCfwAddRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "M = 1.1.1.1", nullptr, 0), 0);
     }},
    {"RuleFilterDelete",
     [](Ctx& c) {
       c.bytes.assign(sizeof(QZ_CFW_FILTER_ID_LIST), 0);
       return _rule_filter_delete(QZ_CFW_RULE_TYPE_ACL, reinterpret_cast<QZ_CFW_FILTER_ID_LIST*>(c.bytes.data()));
     },
     kNone},
    // Application-list files: the writers, the reader, the part opener and the item walk.
    {"PutPatternSubPartNoEncFile", [](Ctx&) { return writePlainList(); }, {{-2, -5}, false}, withFolder},
    {"PutPatternEncFileAppList",
     [](Ctx&) {
       QZ_CFW_PATTERN_ENTRY entry{};
       QZ_CFW_PATTERN_ENTRY* entries[] = {&entry};
       const char* inputs[] = {kPlainList};
       return PutPatternEncFileAppList("C:\\lists\\out.ptn", entries, inputs, 1, 5);
     },
     {{-2, -5, -12}, false}, withList},
    {"ReadPatternFileAndWalk", readAndWalk, {{-2, -5, -12}, false}, withList},
    {"GetPatternFileVersion", [](Ctx& c) { return GetPatternFileVersion(kListFile, &c.value); }, {{-2, -5}, false}, withList},

    // Application-list commands and loading.
    {"AppListAddItem",
     [](Ctx&) {
       const std::uint8_t hash[20] = {9};
       const std::uint16_t name[64] = {u'x'};
       return qzCfwAppListAddItem(9, hash, name, 1);
     },
     kChannel, {}, deleteItems},
    {"AppListAllDelete", [](Ctx&) { return qzCfwAppListAllDelete(); }, kChannel, withItems},
    {"AppListLoadStart", [](Ctx&) { return qzCfwAppListLoadStart(); }, kChannel},
    {"AppListLoadFinish", [](Ctx&) { return qzCfwAppListLoadFinish(3); }, kChannel},
    {"AppListIsEnable", [](Ctx& c) { return qzCfwAppListIsEnable(&c.value); }, kChannel},
    {"AppListEnable", [](Ctx&) { return qzCfwAppListEnable(1); }, kChannel},
    {"AppListSetAskMode", [](Ctx&) { return qzCfwAppListSetAskMode(1, 2); }, kChannel},
    {"AppListGetWhiteListType", [](Ctx& c) { return qzCfwAppListGetWhiteListType(&c.value); }, kChannel},
    {"AppListSetWhiteListType", [](Ctx&) { return qzCfwAppListSetWhiteListType(2); }, kChannel},
    {"SetAppListScanToMbd", [](Ctx&) { return qzCfwSetAppListScanToMbd(1); }, kChannel},
    {"AppListGetPatternVer", [](Ctx& c) { return qzCfwAppListGetPatternVer(&c.value, nullptr); }, kChannel},
    {"AppListGetPatternVerFile", [](Ctx& c) { return qzCfwAppListGetPatternVer(&c.value, kListFile); },
     {{-2, -5}, false}, withList},
    {"AppListGetLastPatternFile",
     [](Ctx& c) {
       c.bytes.assign(260, 0);
       return qzCfwAppListGetLastPatternFile("C:\\lists", "*.ptn", reinterpret_cast<char*>(c.bytes.data()), 260);
     },
     {{-2, -4}, false}, withList},
    {"GetAppListItems",
     [](Ctx& c) { return qzCfwGetAppListItems(reinterpret_cast<QZ_CFW_APPLIST_DRIVER_ITEM**>(&c.list), &c.value); },
     kChannelMutex, withItems, freeList},
    {"AppListLoadPatternFile", [](Ctx&) { return qzCfwAppListLoadPatternFile(kListFile); },
     {{-1, -2, -5, -12, -105}, false}, withList, deleteItems},
    {"AppListLoadPatternFileEx", [](Ctx&) { return qzCfwAppListLoadPatternFileEx(kListFile, "C:\\lists\\"); },
     {{-1, -2, -5, -12, -105}, false}, withList, deleteItems},

    // Application filter.
    {"EnableAppFilter", [](Ctx&) { return qzCfwEnableAppFilter(); }, kChannel, appFilterEvent,
     [](Ctx&) {
       qzCfwDisableAppFilter();
       qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr);
     }},
    {"DisableAppFilter", [](Ctx&) { return qzCfwDisableAppFilter(); }, kChannel},
    {"PushAppFilterAskResult",
     [](Ctx&) {
       QZ_CFW_APPFILTER_ANSWER a{1, 2, QZ_CFW_APPFILTER_ANSWER_1, {}};
       return qzCfwPushAppFilterAskResult(&a);
     },
     kChannel},
    {"SetAppInfo", [](Ctx&) { return qzCfwSetAppInfo("info", 4); }, kChannel},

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
