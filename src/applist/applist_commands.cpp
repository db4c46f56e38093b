// The application-list commands: thin requests to the WFP driver's list store, the item read-back,
// the list versions, the item callback of the loaders and the platform bit.
#include <cstring>

#include "channel/channel.h"
#include "channel/record_walk.h"
#include "common/debug_log.h"
#include "common/endian.h"
#include "os/helpers.h"
#include "applist/applist.h"
#include "pattern/container.h"
#include "qzwfpapi.h"

using channel::kDriverWfp;
using channel::qzCfwRequestChannel;

namespace applist {

using namespace pattern;  // the containers and their reader
namespace {

constexpr std::int32_t kInvalid = QZ_CFW_E_INVALID;
constexpr std::uint32_t kVersionUnset = 0;
constexpr os::DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr os::WORD PROCESSOR_ARCHITECTURE_IA64 = 6;

bool gated() { return (channel::g_DisableFlag & 1) != 0; }

std::int32_t sendU32(std::uint32_t code, std::uint32_t value) {
  std::uint8_t in[4];
  QzCommon::Endian::StoreLe32(in, value);
  return qzCfwRequestChannel(code, in, sizeof in, nullptr, 0, kDriverWfp);
}

std::int32_t sendNone(std::uint32_t code) { return qzCfwRequestChannel(code, nullptr, 0, nullptr, 0, kDriverWfp); }

// A 4-byte reply straight into the caller's buffer.
std::int32_t readInto(std::uint32_t code, std::uint32_t* out) {
  if (out == nullptr) return kInvalid;
  return qzCfwRequestChannel(code, nullptr, 0, out, sizeof *out, kDriverWfp);
}

bool NameHasMarker(const std::uint16_t* name, std::size_t units) {
  static constexpr char16_t kMarker[] = u"cfwsk";
  constexpr std::size_t kMarkerUnits = 5;
  std::size_t n = 0;
  while (n < units && name[n] != 0) ++n;
  for (std::size_t i = 0; i + kMarkerUnits <= n; ++i) {
    std::size_t k = 0;
    while (k < kMarkerUnits && name[i + k] == kMarker[k]) ++k;
    if (k == kMarkerUnits) return true;
  }
  return false;
}

void LogMarkedItem(const QZ_CFW_APPLIST_ITEM& item) {
  // The name field always ends in a NUL: the walk copies at most 127 bytes into its 128.
  char16_t name[QZ_CFW_APPLIST_NAME_BYTES / 2 + 1] = {};
  std::memcpy(name, item.name, sizeof item.name);
  char ansi[256] = {};
  if (os::system().WideCharToMultiByte(0, 0, name, -1, ansi, sizeof ansi - 1) == 0) ansi[0] = '\0';
  const std::uint8_t* h = item.hash;
  QZ_TRACE(DBG_LEVEL_TRACE,
           "[CallBackReturnItem] add item, name=%s, action=%d (1=permit,2=block), hash=%x%x%x%x%x-%x%x%x%x%x", ansi,
           item.action, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9]);
}

}  // namespace

Kernel32::~Kernel32() {
  OnLoad(0);
  release();
}

std::uint32_t Kernel32::OnLoad(std::uint32_t loaded) {
  if (loaded == 0 || module_ == nullptr) {
    registerServiceProcess = nullptr;
    isWow64Process = nullptr;
    wow64DisableWow64FsRedirection = nullptr;
    wow64RevertWow64FsRedirection = nullptr;
    getSystemInfo = nullptr;
    getNativeSystemInfo = nullptr;
    return loaded;
  }
  os::Modules& m = os::modules();
  registerServiceProcess = reinterpret_cast<RegisterServiceProcessFn>(m.GetProcAddress(module_, "RegisterServiceProcess"));
  isWow64Process = reinterpret_cast<IsWow64ProcessFn>(m.GetProcAddress(module_, "IsWow64Process"));
  wow64DisableWow64FsRedirection =
      reinterpret_cast<Wow64DisableFn>(m.GetProcAddress(module_, "Wow64DisableWow64FsRedirection"));
  wow64RevertWow64FsRedirection =
      reinterpret_cast<Wow64RevertFn>(m.GetProcAddress(module_, "Wow64RevertWow64FsRedirection"));
  getSystemInfo = reinterpret_cast<GetSystemInfoFn>(m.GetProcAddress(module_, "GetSystemInfo"));
  getNativeSystemInfo = reinterpret_cast<GetSystemInfoFn>(m.GetProcAddress(module_, "GetNativeSystemInfo"));
  return loaded;
}

namespace {

// NT 6.0 workstation: 128 on a 64-bit system, else 64.
std::uint16_t VistaWorkstationMask() {
  Kernel32 kernel32;
  kernel32.OnLoad(kernel32.Load("Kernel32.dll") ? 1 : 0);
  if (kernel32.module() == nullptr || kernel32.isWow64Process == nullptr || kernel32.getSystemInfo == nullptr) return 64;
  os::BOOL wow64 = os::FALSE;
  if (kernel32.isWow64Process(os::system().GetCurrentProcess(), &wow64) && wow64) return 128;
  os::SYSTEM_INFO info{};
  kernel32.getSystemInfo(&info);
  if (info.wProcessorArchitecture == os::PROCESSOR_ARCHITECTURE_AMD64 ||
      info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64)
    return 128;
  return 64;
}

}  // namespace

std::uint16_t GetAppListOsMask() {
  os::OSVERSIONINFOEXA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!os::system().GetVersionExA(reinterpret_cast<os::OSVERSIONINFOA*>(&v))) return 0;
  if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return v.dwMajorVersion == 4 && v.dwMinorVersion == 90 ? 2 : 1;
  if (v.dwPlatformId != os::VER_PLATFORM_WIN32_NT) return 0;
  bool workstation = v.wProductType == os::VER_NT_WORKSTATION;
  if (v.dwMajorVersion == 4) return 4;
  if (v.dwMajorVersion == 5) {
    if (v.dwMinorVersion == 0) return 8;
    if (v.dwMinorVersion == 1) return 16;
    return v.dwMinorVersion == 2 && workstation ? 32 : 0;
  }
  if (v.dwMajorVersion == 6 && v.dwMinorVersion == 0 && workstation) return VistaWorkstationMask();
  return 0;
}

std::int32_t ReadAppListKindMask() {
  return static_cast<std::int32_t>(os::ReadRegDword(os::hkeyLocalMachine(), channel::kPfwKey, kAppListKindValue, 1));
}

std::int32_t QZ_CALL CallBackReturnItem(const QZ_CFW_APPLIST_ITEM* item, std::uint32_t, std::uintptr_t) {
  if (NameHasMarker(item->name, sizeof item->name / 2)) LogMarkedItem(*item);
  std::int32_t status = qzCfwAppListAddItem(item->id, item->hash, item->name, item->action);
  if (status == QZ_CFW_APPLIST_DUPLICATE) {
    QZ_TRACE(DBG_LEVEL_TRACE, "[CallBackReturnItem] Item duplicated, not adding item. id=%d", item->id);
    return 0;
  }
  return status;
}

}  // namespace applist

using namespace applist;

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListAddItem(std::uint32_t id, const std::uint8_t* hash20,
                                                           const std::uint16_t* name128, std::uint32_t action) {
  if (gated()) return 0;
  if (hash20 == nullptr || name128 == nullptr) return kInvalid;
  QZ_CFW_APPLIST_DRIVER_ITEM item{};
  QzCommon::Endian::StoreLe32(&item.id, id);
  std::memcpy(item.hash, hash20, sizeof item.hash);
  std::memcpy(item.name, name128, sizeof item.name);
  QzCommon::Endian::StoreLe32(&item.action, action);
  return qzCfwRequestChannel(IOCTRL_CFW_APPLIST_ADD_ITEM, &item, sizeof item, nullptr, 0, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListAllDelete() {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListAllDelete]");
  return sendNone(IOCTRL_CFW_APPLIST_ALL_DELETE);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListLoadStart() {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListLoadStart]");
  return sendNone(IOCTRL_CFW_APPLIST_LOAD_START);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListLoadFinish(std::uint32_t version) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListLoadFinish]");
  return sendU32(IOCTRL_CFW_APPLIST_LOAD_FINISH, version);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListIsEnable(std::uint32_t* result) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListIsEnable]");
  return readInto(IOCTRL_CFW_APPLIST_IS_ENABLE, result);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListEnable(std::uint32_t value) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListEnable]");
  return sendU32(IOCTRL_CFW_APPLIST_ENABLE, value);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListSetAskMode(std::uint16_t firstMode, std::uint16_t secondMode) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListSetAskMode]");
  std::int32_t status = channel::SendSetting(kSettingAskModeFirst, firstMode, 1, nullptr);
  if (status < 0) return status;
  return channel::SendSetting(kSettingAskModeSecond, secondMode, 1, nullptr);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListGetWhiteListType(std::uint32_t* result) {
  return readInto(IOCTRL_CFW_APPLIST_GET_WHITELIST_TYPE, result);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListSetWhiteListType(std::uint32_t value) {
  return sendU32(IOCTRL_CFW_APPLIST_SET_WHITELIST_TYPE, value);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetAppListScanToMbd(std::uint32_t value) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwSetAppListScanToMbd]");
  return sendU32(IOCTRL_CFW_SET_APPLIST_SCAN_TO_MBD, value);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListGetPatternVer(std::uint32_t* version, const char* path) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListGetPatternVer]");
  if (version == nullptr) return kInvalid;
  std::uint32_t found = kVersionUnset;
  std::int32_t status;
  if (path != nullptr) {
    status = ReadPatternVersion(path, 0, &found);
  } else {
    std::uint8_t out[4] = {};
    status = qzCfwRequestChannel(IOCTRL_CFW_APPLIST_GET_PATTERN_VER, nullptr, 0, out, sizeof out, kDriverWfp);
    if (status == 0) found = QzCommon::Endian::LoadLe32(out);
  }
  *version = status == 0 ? found : kVersionUnset;
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwAppListGetLastPatternFile(const char* directory, const char* filePattern,
                                                                      char* path, std::uint32_t pathSize) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwAppListGetLastPatternFile]");
  return FindNewestPatternFile(directory, filePattern, path, pathSize, &qzCfwAppListGetPatternVer);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetAppListItems(QZ_CFW_APPLIST_DRIVER_ITEM** items, std::uint32_t* count) {
  if (gated()) return 0;
  if (items == nullptr || count == nullptr) return kInvalid;
  channel::ScopedNamedMutex mutex(kAppListItemsMutex);
  if (!mutex.owned()) return static_cast<std::int32_t>(mutex.status());
  std::uint8_t countReply[4] = {};
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_APPLIST_GET_ITEM_COUNT, nullptr, 0, countReply,
                                            sizeof countReply, kDriverWfp);
  if (status != 0) return status;
  std::uint32_t n = QzCommon::Endian::LoadLe32(countReply);
  if (n > QZ_CFW_APPLIST_DRIVER_ITEMS_MAX) return channel::kReplyTooLarge;
  if (n == 0) {
    *count = 0;
    return 0;
  }
  const std::size_t bytes = std::size_t{n} * sizeof(QZ_CFW_APPLIST_DRIVER_ITEM);
  void* block = os::HeapAllocZero(bytes);
  if (block == nullptr) return channel::AllocationError();
  std::uint8_t in[4];
  QzCommon::Endian::StoreLe32(in, n);
  status = qzCfwRequestChannel(IOCTRL_CFW_APPLIST_GET_ITEMS, in, sizeof in, block, bytes, kDriverWfp);
  if (status != 0) {
    os::HeapFreeBlock(block);
    return status;
  }
  *count = n;
  *items = static_cast<QZ_CFW_APPLIST_DRIVER_ITEM*>(block);
  return 0;
}
