// Every export through the fault-injection sweep (sweep.h), one test per table entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/endian.h"
#include "events/event_mgr.h"
#include "pattern/crypto_envelope.h"
#include "qzwfpapi.h"
#include "support/pattern_builders.h"
#include "support/rule_records.h"
#include "sweep.h"

namespace qzsweep {
namespace {

using Ctx = Context;

// A failed exchange: device not ready, device or system call failed, no memory, reply too large.
const Allowed kChannel = {{-1, -5, -12, -105}, false};
// The same for exports that also take a named mutex or allocate what they return. A failed
// version query only picks the mutex's namespace: such a run succeeds.
const Allowed kChannelMutex = {{0, -1, -5, -12, -105}, true};
// The same for exports that log a failed step and go on (the export's status is the one step's
// that counts).
const Allowed kChannelOrPassedOver = {{0, -1, -5, -12, -105}, true};
// Every failure is logged and passed over.
const Allowed kPassedOver = {{0}, false};
const Allowed kNone = {{}, false};

// The waiter thread's own failures are logged and end it; the export has returned 0 by then.
void waiterMayEnd(Footprint& f, std::int32_t) {
  f.handles = f.threads = 0;
  f.eventRegistrations.clear();
}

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

// The waiter has registered every type it serves with the WFP driver and waits for events, or
// has ended. The driver counts a registration while the waiter still holds its request (a heap
// block), so a waiter that has registered is settled only once it waits. A loaded machine (the
// sanitizers, a parallel build) may take seconds to start the waiter; the wait ends as soon as it
// has settled or ended.
void waiterSettled(Ctx& c) {
  emu::Kernel& kernel = c.machine.kernel();
  until([&] {
    const std::size_t running = kernel.runningThreads();
    return running == 0 ||
           (c.machine.qzwfpEvents().registeredTypes().size() == 13 && kernel.blockedInWait() >= running);
  }, std::chrono::seconds(5));
}

void unregisterAll(Ctx&) { qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr); }

std::atomic<int> g_delivered{0};
void countDelivery(void*, void*) { ++g_delivered; }

void registered(Ctx& c) {
  Initialised(c);
  ASSERT_EQ(qzCfwSetEvent(0x1 | 0x100, countDelivery, nullptr), 0);
  waiterSettled(c);
}

// An outbound TCP rule over IPv4: one filter.
QZ_CFW_ACL_RULE oneFilterRule();

std::int32_t addOneFilterAcl(Ctx&) {
  QZ_CFW_ACL_RULE r = oneFilterRule();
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

// A firewall pattern of three macros and three GSS rules, so that a failed line has earlier
// lines to take back, and the GSS exception pattern's folder.
constexpr const char* kPatternPath = "C:\\patterns\\fw.ptn";
constexpr const char* kExceptPath = "C:\\Program Files\\Vestrix\\PFW\\qzgssxcpt.ptn";
const char kGssRule[] = "STREAM,TCP,WEB_HOSTS,,,80,OUT,1,0,0,DROP,0,1:100:probe,GET /x";
const char kExceptRule[] = "ACCESS,TCP,,,,22,IN,0,0,0,ACCEPT,0,";

std::string firewallPattern() {
  return qztest::container({{"WEB_HOSTS = 10.0.0.1\nMAIL_HOSTS = 10.0.0.2, 10.0.0.3\nDNS_HOSTS = 10.0.0.4\n",
                             QZ_CFW_PATTERN_ENTRY_GSS_MACROS},
                            {std::string("# rules\n") + kGssRule +
                                 "\nSTREAM,TCP,MAIL_HOSTS,,,25,OUT,1,0,0,DROP,0,1:101:mail,HELO\n"
                                 "STREAM,UDP,DNS_HOSTS,,,53,OUT,1,0,0,DROP,0,1:102:dns,abc\n",
                             QZ_CFW_PATTERN_ENTRY_GSS_RULES}},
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
  ASSERT_EQ(qzCfwAddRule(1, 2, QZ_CFW_RULE_TYPE_GSS, "ACCESS,UDP,,,,53,OUT,0,0,0,ACCEPT,0,", nullptr, 0), 0);
}

QZ_CFW_ACL_RULE oneFilterRule() { return qztest::AnyAddressRule(QZ_CFW_ACL_FAMILY_V4, 6, QZ_CFW_ACL_DIR_OUT); }

// An inbound UDP rule over IPv6 for one application, which the driver gets too.
std::int32_t addTeredoRule(Ctx&) {
  auto t = qztest::AnyAddressRule<QZ_CFW_TEREDO_RULE>(QZ_CFW_ACL_FAMILY_V6, 17, QZ_CFW_ACL_DIR_IN);
  t.driverFlag = 1;
  const std::u16string path = u"C:\\Apps\\Tool.exe";
  std::copy(path.begin(), path.end(), t.appPath);
  return qzCfwAddRuleEx(6, 1, QZ_CFW_ADD_RULE_EX_TEREDO, &t);
}

// The identifiers the driver holds for rule 5-1 (ACL), as a filter list.
void aclRuleAndItsFilters(Ctx& c) {
  withAclRule(c);
  c.bytes.assign(sizeof(QZ_CFW_FILTER_ID_LIST), 0);
  auto* list = reinterpret_cast<QZ_CFW_FILTER_ID_LIST*>(c.bytes.data());
  auto ids = c.machine.qzwfpRules().filtersOf(5, 1, QZ_CFW_RULE_TYPE_ACL);
  ASSERT_FALSE(ids.empty());
  for (std::size_t i = 0; i < ids.size(); ++i) list->ids[i] = ids[i];
  list->count = static_cast<std::uint32_t>(ids.size());
}

// A failed load leaves in the driver what it had sent, the bracket finished with version 0; the
// bracket itself must be closed.
void loadMayKeepItems(Footprint& f, std::int32_t status) {
  if (status == 0) dropLines(f.drivers, {"list item"});
  // A finish request that fails leaves the store loading, and says so.
  if (status != 0) dropLines(f.drivers, {"list item", "list version", "list loading"});
}

// The GSS interception filters are a step of their own whose failure is logged and passed over.
void interceptionPassedOver(Footprint& f, std::int32_t status) {
  if (status == 0) f.engine = f.filters = {};
}

// A failed initialisation stays as far as it got, with its result saying so; the finalisation
// of the case's undo takes it back. The exception limit is read last and its failure changes no
// result.
void initialisationMayStay(Footprint& f, std::int32_t status) {
  dropLines(f.library, {"exception limit"});
  if (status == 0) return;
  f.handles = f.hashLoads = 0;
  dropLines(f.library, {"events", "initialised"});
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
const Allowed kRuleStatusesOrPassedOver = {{0, -1, -5, -12, -22, -105}, true};

void helperAndListenFilters(Footprint& f, std::int32_t status) {
  dropLines(f.drivers, {"helper"});
  if (status == 0) {
    f.engine = f.filters = {};
    dropLines(f.drivers, {"rule"});
  }
}

std::int32_t addAclRule(Ctx&) {
  QZ_CFW_ACL_RULE r = qztest::AnyAddressRule(QZ_CFW_ACL_FAMILY_V4, QZ_CFW_ACL_PROTO_TCPUDP, qztest::kAclDirBoth);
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
    {"ChannelInitialize", [](Ctx&) { return qzCfwChannelInitialize(); }, {{0, -2, -3, -16, -22}, false}, noSetup,
     [](Ctx&) { qzCfwChannelFinalize(); }, 0, Case::Batches::PerObjectKind, initialisationMayStay, false, true},
    {"ChannelInitializeNested", [](Ctx&) { return qzCfwChannelInitialize(); }, {{0, -2, -3, -16, -22}, false}, {},
     [](Ctx&) { qzCfwChannelFinalize(); }, 0, Case::Batches::PerObjectKind, initialisationMayStay, false, true},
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
    // The release itself is no seam call that can fail; the block it frees is the sweep's.
    {"Free",
     [](Ctx&) {
       void* block = qzCfwAlloc(100);
       return block != nullptr && qzCfwFree(block) == 1 ? 0 : -12;
     },
     {{-12}, false}},

    // Events.
    {"SetEvent",
     [](Ctx& c) {
       std::int32_t status = qzCfwSetEvent(0x1 | 0x100, countDelivery, nullptr);
       waiterSettled(c);
       return status;
     },
     kPassedOver, {}, unregisterAll, 0, Case::Batches::Whole, waiterMayEnd},
    {"SetEventStop", [](Ctx&) { return qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr); }, kPassedOver, registered, {}, 0,
     Case::Batches::Whole, waiterMayEnd},
    {"EventDelivery",
     [](Ctx& c) {
       int before = g_delivered.load();
       c.machine.qzwfpEvents().raise(0x1, 1);
       until([&] { return g_delivered.load() > before; }, std::chrono::milliseconds(300));
       until([] { return events::gThreadCount.load() == 0; });
       return 0;
     },
     kPassedOver, registered, unregisterAll, 0, Case::Batches::Whole, waiterMayEnd},

    // Firewall switch and driver settings.
    // Each object of the switch is added or deleted on its own; a failure is logged and passed over.
    {"EnableFW", [](Ctx&) { return qzCfwEnableFW(); }, kChannelOrPassedOver, {}, [](Ctx&) { qzCfwDisableFW(); }, 0,
     Case::Batches::PerFilter, [](Footprint& f, std::int32_t status) {
       if (status == 0) f.engine = f.providers = f.sublayers = f.callouts = f.filters = {};
     }},
    {"DisableFW", [](Ctx&) { return qzCfwDisableFW(); }, kChannelOrPassedOver, {}, {}, 0, Case::Batches::PerFilter},
    {"SetHookIpv6", [](Ctx&) { return qzCfwSetHookIpv6(1); }, kChannel},
    {"GetHookIpv6", [](Ctx& c) { return qzCfwGetHookIpv6(&c.value); }, kChannel},
    {"SetIdsCtrl", [](Ctx&) { return qzCfwSetIdsCtrl(1); }, kChannel, InitialisedWithLwf},
    {"GetIdsCtrl", [](Ctx& c) { return qzCfwGetIdsCtrl(&c.value); }, kChannel, InitialisedWithLwf},
    {"GetGssEnable", [](Ctx& c) { return qzCfwGetGssEnable(&c.value); }, kChannel},
    {"SetGssEnable", [](Ctx&) { return qzCfwSetGssEnable(1); }, kChannel},
    {"EnableDbg", [](Ctx&) { return qzCfwEnableDbg(); }, kNone, {}, {}, -38, Case::Batches::Whole, {}, true},
    {"DisableDbg", [](Ctx&) { return qzCfwDisableDbg(); }, kNone, {}, {}, -38, Case::Batches::Whole, {}, true},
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
    {"EnableHelper", [](Ctx&) { return qzCfwEnableHelper(); }, kNone, {}, {}, -22, Case::Batches::Whole, {}, true},
    {"DisableHelper", [](Ctx&) { return qzCfwDisableHelper(); }, kNone, {}, {}, -22, Case::Batches::Whole, {}, true},
    {"RespHelperEvent", [](Ctx&) { return qzCfwRespHelperEvent(); }, kNone, {}, {}, -22, Case::Batches::Whole, {},
     true},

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
    {"ClearSession", [](Ctx&) { return qzCfwClearSession(42); }, kNone, {}, {}, 0, Case::Batches::Whole, {}, true},
    {"GetLog", [](Ctx&) { return qzCfwGetLog(); }, kNone, {}, {}, -38, Case::Batches::Whole, {}, true},
    {"GetVersion", [](Ctx& c) { return qzCfwGetVersion(&c.list); }, kChannel, {}, freeList},
    // The LWF driver's part of the version is optional: its failure leaves zeros.
    {"GetVersionLwf", [](Ctx& c) { return qzCfwGetVersion(&c.list); }, kChannelOrPassedOver, InitialisedWithLwf,
     freeList},
    {"GetDriverVersion",
     [](Ctx& c) {
       std::uint32_t major = 0, minor = 0, build = 0;
       std::int32_t status = qzCfwGetDriverVersion(&major, &minor, &build, c.machine.identity().libraryPath.c_str());
       return status == -61 ? 0 : status;  // the emulated library file has no version resource
     },
     {{-2, -12, -61, -105, -627}, false}},

    // NIC table, network changes and neighbour list.
    // The WFP driver's status of the first, the LWF driver's of the second is only logged.
    {"InitialNicInfo", withTable<qzCfwInitialNicInfo>, kChannelOrPassedOver, InitialisedWithLwf},
    {"NotifyIPChange", withTable<qzCfwNotifyIPChange>, kChannelOrPassedOver, InitialisedWithLwf},
    {"NotifyNICChange", withTable<qzCfwNotifyNICChange>, kChannelMutex, InitialisedWithLwf},
    {"NotifyPPPConnect", withTable<qzCfwNotifyPPPConnect>, kChannelMutex, InitialisedWithLwf},
    {"StartNeighborList",
     [](Ctx& c) {
       std::int32_t status = qzCfwStartNeighborList(countDelivery);
       waiterSettled(c);
       return status;
     },
     // The registration stands whether the start request is taken or not.
     kChannelMutex, InitialisedWithLwf, unregisterAll, 0, Case::Batches::Whole,
     [](Footprint& f, std::int32_t status) {
       waiterMayEnd(f, status);
       dropLines(f.library, {"events"});
     }},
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
    // failed line passes on the rule command's status (1: the engine refused a filter). The GSS
    // interception filters are a step of their own whose failure a load logs and passes over,
    // and a missing settings key leaves the defaults.
    {"LoadPatternFile", [](Ctx&) { return qzCfwLoadPatternFile(kPatternPath); },
     {{0, -1, -2, -5, -12, -105, 1}, false}, withPattern, unloadPattern, 0, Case::Batches::Whole,
     interceptionPassedOver},
    // The unload deletes filter by filter and logs what it could not delete; one that fails
    // part-way has done the steps before the failing one (macros, rules, version) and says so.
    {"LoadPatternFileUnload", [](Ctx&) { return qzCfwLoadPatternFile(nullptr); }, kChannelOrPassedOver,
     withLoadedPattern, {}, 0, Case::Batches::PerFilter, [](Footprint& f, std::int32_t status) {
       if (status != 0) f.drivers = f.library = f.engine = f.filters = {};
     }},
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
    // A sealed write that fails keeps the plain text aside.
    {"LoadGssExceptFileSave", [](Ctx&) { return qzCfwLoadGssExceptFile(nullptr); }, kPassedOver, {}, forgetExceptFiles,
     0, Case::Batches::PerFilter, [](Footprint& f, std::int32_t) { f.files = {}; }},
    {"LoadGssExceptFile", [](Ctx&) { return qzCfwLoadGssExceptFile("restore"); },
     {{0, -1, -2, -5, -12, -105, 1}, false}, withExceptPattern,
     [](Ctx&) { qzCfwInternalDelRuleRangeEx(1, 1, 0xFFFF, QZ_CFW_RULE_TYPE_GSS); }, 0, Case::Batches::Whole,
     interceptionPassedOver},
    // The exception store's deletion, filter by filter.
    {"DelExceptionRules", [](Ctx&) { return qzCfwInternalDelRuleRangeEx(1, 1, 0xFFFF, QZ_CFW_RULE_TYPE_GSS); },
     kPassedOver, withExceptionRule, {}, 0, Case::Batches::PerFilter,
     // A rule keeps the identifiers of the filters that could not be deleted.
     [](Footprint& f, std::int32_t) { dropLines(f.library, {"exception"}); }},
    // Rule commands: one ACL rule of rule set 3.
    // The FTP helper switch is a request of its own whose failure is logged and passed over; a
    // listen filter that cannot be added is logged and the conversion goes on.
    {"AddRuleEx", addAclRule, kRuleStatusesOrPassedOver, ruleSetDeclared, [](Ctx&) { qzCfwDelRule(3, 1, 4); }, 0,
     Case::Batches::Whole, helperAndListenFilters},
    // A drive that cannot be resolved sends the rule without its device path.
    {"AddRuleExTeredo", addTeredoRule, kRuleStatusesOrPassedOver, {}, [](Ctx&) { qzCfwDelRule(6, 1, 12); }, 0,
     Case::Batches::Whole, [](Footprint& f, std::int32_t status) {
       helperAndListenFilters(f, status);
       dropLines(f.library, {"rule sets"});
       if (status == 0) dropLines(f.drivers, {"teredo"});
     }},
    {"DelRule", [](Ctx&) { return qzCfwDelRule(3, 1, 4); }, kRuleStatusesOrPassedOver, aclRuleAdded, {}, 0,
     Case::Batches::PerFilter},  // every filter is deleted in a session of its own

    // More rule commands, on one-filter ACL rules of rule set 5, so that every deletion ends
    // either before or after. A GSS rule is not swept: its interception filters are a step of
    // their own whose failure the add ignores (the rule tests cover it).
    // A declared set orders the next rule's filters.
    {"AddRuleSet",
     [](Ctx& c) {
       std::int32_t status = qzCfwAddRuleSet(5, QZ_CFW_RULE_TYPE_ACL);
       return status != 0 ? status : addOneFilterAcl(c);
     },
     kRuleStatusesOrPassedOver, {}, [](Ctx&) { qzCfwDelRule(5, 1, 4); }, 0, Case::Batches::Whole,
     [](Footprint& f, std::int32_t status) {
       helperAndListenFilters(f, status);
       if (status != 0) dropLines(f.library, {"rule sets"});  // the declaration stands
     }},
    {"AddRuleMacro", [](Ctx&) { return qzCfwAddRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "M = 1.1.1.1", nullptr, 0); },
     kChannel},
    // A scan rule and an exception rule; the interception filters are passed over as in a load.
    {"AddRuleGss",
     [](Ctx&) {
       return qzCfwAddRule(1, 200, QZ_CFW_RULE_TYPE_GSS, "STREAM,TCP,,,,80,OUT,1,0,0,DROP,0,1:100:probe,GET /x",
                           nullptr, 0);
     },
     {{0, -1, -5, -12, -22, -105, 1}, true}, {}, [](Ctx&) { qzCfwDelRule(1, 200, QZ_CFW_RULE_TYPE_GSS); }, 0,
     Case::Batches::Whole, interceptionPassedOver},
    {"AddRuleException", [](Ctx&) { return qzCfwAddRule(1, 3, QZ_CFW_RULE_TYPE_GSS, kExceptRule, nullptr, 0); },
     {{0, -1, -5, -12, -22, -105, 1}, true}, {},
     [](Ctx&) { qzCfwInternalDelRuleRangeEx(1, 3, 3, QZ_CFW_RULE_TYPE_GSS); }, 0, Case::Batches::Whole,
     interceptionPassedOver},
    // The deletions take filter by filter, each failure logged and passed over.
    {"DelRuleSet", [](Ctx&) { return qzCfwDelRuleSet(5, QZ_CFW_RULE_TYPE_ACL); }, kPassedOver, withAclRule, {}, 0,
     Case::Batches::PerFilter},
    {"DelRuleRange", [](Ctx&) { return qzCfwDelRuleRange(5, 1, 1); }, kPassedOver, withAclRule, {}, 0,
     Case::Batches::PerFilter},
    {"DelRuleRangeEx", [](Ctx&) { return qzCfwDelRuleRangeEx(5, 1, 1, QZ_CFW_RULE_TYPE_ACL); }, kPassedOver,
     withAclRule, {}, 0, Case::Batches::PerFilter},
    {"InternalDelRuleRangeEx", [](Ctx&) { return qzCfwInternalDelRuleRangeEx(5, 1, 1, QZ_CFW_RULE_TYPE_ACL); },
     kPassedOver, withAclRule, {}, 0, Case::Batches::PerFilter},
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
       return _rule_filter_delete(QZ_CFW_RULE_TYPE_ACL, reinterpret_cast<QZ_CFW_FILTER_ID_LIST*>(c.bytes.data()));
     },
     kPassedOver, aclRuleAndItsFilters, {}, 0, Case::Batches::PerFilter},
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
    // Two settings, sent one after the other: the first stands when the second fails.
    {"AppListSetAskMode", [](Ctx&) { return qzCfwAppListSetAskMode(1, 2); }, kChannel, {}, {}, 0, Case::Batches::Whole,
     [](Footprint& f, std::int32_t status) {
       if (status != 0) dropLines(f.drivers, {"setting 5 "});
     }},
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
    // A failed version query leaves no platform for the items to apply to.
    {"AppListLoadPatternFile", [](Ctx&) { return qzCfwAppListLoadPatternFile(kListFile); },
     {{0, -1, -2, -5, -12, -105}, false}, withList, deleteItems, 0, Case::Batches::Whole, loadMayKeepItems},
    {"AppListLoadPatternFileEx", [](Ctx&) { return qzCfwAppListLoadPatternFileEx(kListFile, "C:\\lists\\"); },
     {{0, -1, -2, -5, -12, -105}, false}, withList, deleteItems, 0, Case::Batches::Whole, loadMayKeepItems},

    // Application filter.
    // A failed switch-on withdraws its event; the monitor filters are added one by one, a failure
    // logged and passed over.
    {"EnableAppFilter", [](Ctx&) { return qzCfwEnableAppFilter(); }, kChannelOrPassedOver, appFilterEvent,
     [](Ctx&) {
       qzCfwDisableAppFilter();
       qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr);
     },
     0, Case::Batches::PerFilter,
     [](Footprint& f, std::int32_t status) {
       if (status == 0) return;
       waiterMayEnd(f, status);
       dropLines(f.library, {"events"});
     }},
    {"DisableAppFilter", [](Ctx&) { return qzCfwDisableAppFilter(); }, kChannelOrPassedOver, {}, {}, 0,
     Case::Batches::PerFilter},
    {"PushAppFilterAskResult",
     [](Ctx&) {
       QZ_CFW_APPFILTER_ANSWER a{1, 2, QZ_CFW_APPFILTER_ANSWER_1, {}};
       return qzCfwPushAppFilterAskResult(&a);
     },
     kChannel},
    {"SetAppInfo", [](Ctx&) { return qzCfwSetAppInfo("info", 4); }, kChannel},
    {"GetAppInfo", [](Ctx&) { return qzCfwGetAppInfo(); }, kNone, {}, {}, 0, Case::Batches::Whole, {}, true},

    // Pattern envelope: seal, then open, under the installation's keys.
    // A missing settings key leaves the build's keys.
    {"PatternSealAndOpen", sealAndOpen,
     {{0, pattern::kPartSealFailed, pattern::kPartOpenFailed, pattern::kPartDigestMismatch}, false}, noSetup},
};

class Export : public ::testing::TestWithParam<Case> {};

TEST_P(Export, SurvivesEveryFailedCall) { Sweep(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Sweep, Export, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qzsweep
