#include "channel/lifecycle.h"

#include <clocale>
#include <cstring>

#include "channel/channel.h"
#include "common/debug_log.h"
#include "common/debug_log_impl.h"
#include "events/event_mgr.h"
#include "os/helpers.h"
#include "qzwfpapi.h"
#include "wfp/wfp.h"

namespace channel {

std::uint32_t g_txnWaitTimeoutInMSec = 0;
std::uint32_t g_txnTimeoutRetry = 3;
std::uint32_t NoTdi = 0;
std::uint32_t g_DisableFlag = 0;
std::uint16_t g_GssExceptLimit = 0;
os::HMODULE g_qzHashModule = nullptr;
std::optional<os::OSVERSIONINFOA> g_cachedOsVersion;

namespace {

constexpr std::uint32_t kGetGssExceptLimit = 7;

// The folder of the host executable in its short form, ending with a backslash; empty when
// either path query fails.
std::string hostFolder() {
  char longPath[os::MAX_PATH] = {};
  char shortPath[os::MAX_PATH] = {};
  os::DWORD n = os::files().GetModuleFileNameA(nullptr, longPath, os::MAX_PATH);
  if (n == 0 || n >= os::MAX_PATH) return {};
  n = os::files().GetShortPathNameA(longPath, shortPath, os::MAX_PATH);
  if (n == 0 || n >= os::MAX_PATH) return {};
  std::string path(shortPath, n);
  std::size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos) return {};
  std::string folder = path.substr(0, slash + 1);
  return folder.size() <= 259 ? folder : std::string();
}

std::uint32_t decideNoTdi() {
  std::uint32_t fromRegistry = os::ReadRegDword(os::hkeyLocalMachine(), kPfwKey, "NoTdi", 0);
  if (fromRegistry != 0) return fromRegistry;
  if (!g_cachedOsVersion) {
    os::OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!os::system().GetVersionExA(&v)) return 0;
    g_cachedOsVersion = v;
  }
  const os::OSVERSIONINFOA& v = *g_cachedOsVersion;
  bool win8OrLater = v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2);
  return v.dwPlatformId == os::VER_PLATFORM_WIN32_NT && win8OrLater ? 1 : 0;
}

// Only the application's folder and the system folder are searched, never the current folder
// or PATH, so that no planted copy is loaded.
// A nested initialisation keeps the load of the first, so that the one free of finalisation
// balances it.
std::int32_t loadQzHash() {
  if (g_qzHashModule == nullptr)
    g_qzHashModule = os::modules().LoadLibraryExA(
        "qzHash.dll", nullptr, os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR | os::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (g_qzHashModule == nullptr) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwChannelInitialize] load qzHash.dll failed (%d)",
             static_cast<int>(os::kernel().GetLastError()));
    return kNoFile;
  }
  if (os::modules().GetProcAddress(g_qzHashModule, "qzCfwGetHashValue") == nullptr) {
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwChannelInitialize] load function from qzHash.dll failed (%d)",
             static_cast<int>(os::kernel().GetLastError()));
    return kNoFunction;
  }
  return 0;
}

void readGssExceptLimit() {
  QZ_CFW_SETTING_REQUEST reply{};
  std::int32_t status = SendSetting(kGetGssExceptLimit, 0, 0, &reply);
  if (status == 0)
    g_GssExceptLimit = static_cast<std::uint16_t>(reply.value & 0xFFFF);
  else
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwChannelInitialize] qzCfwGetGssExceptLimit() error %d [0x%x]", status,
             static_cast<unsigned>(status));
}

}  // namespace

void ProcessAttach() {
  QzCommon::DebugLog::createInstance();
  std::string folder = hostFolder();
  if (!folder.empty()) {
    QzCommon::Storage::Key key;
    key.kind = QzCommon::Storage::kIniFile;
    key.folder = folder;
    key.fileOrPath = "QzPfw.ini";
    key.name = "QzWfpApi";
    QzCommon::DebugLog::instance()->Initialize("QzWfpApi", key);
  }
  g_txnWaitTimeoutInMSec = os::ReadRegDword(os::hkeyLocalMachine(), kPfwKey, "txnWaitTimeoutInMSec", 0);
  g_txnTimeoutRetry = os::ReadRegDword(os::hkeyLocalMachine(), kPfwKey, "txnTimeoutRetry", 3);
  QZ_TRACE(DBG_LEVEL_INFO, "g_txnWaitTimeoutInMSec = %d, g_txnTimeoutRetry = %d", static_cast<int>(g_txnWaitTimeoutInMSec),
           static_cast<int>(g_txnTimeoutRetry));
  os::modules().DisableThreadLibraryCalls(os::platform().self);
}

void ProcessDetach(bool terminating) {
  if (QzCommon::DebugLog* log = QzCommon::DebugLog::instance()) log->Uninitialize(terminating);
  QzCommon::DebugLog::destroyInstance();
}

void ResetState() {
  for (DriverChannel& entry : g_DriverChannels) entry.handle = os::invalidHandle();
  for (auto& key : g_IoctlKeys) key = kKeySentinel;
  NoTdiLwf = 0;
  g_txnWaitTimeoutInMSec = 0;
  g_txnTimeoutRetry = 3;
  NoTdi = 0;
  g_DisableFlag = 0;
  g_GssExceptLimit = 0;
  g_qzHashModule = nullptr;
  g_cachedOsVersion.reset();
}

}  // namespace channel

using namespace channel;

extern "C" QZ_API std::int32_t QZ_CALL qzCfwChannelInitialize(void) {
  NoTdiLwf = 1;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwChannelInitialize] NoTdiLwf = %d", 1);
  NoTdi = decideNoTdi();
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwChannelInitialize] NoTdi = %d", static_cast<int>(NoTdi));
  std::setlocale(LC_ALL, "");

  if (std::int32_t status = loadQzHash(); status != 0) return status;

  std::int32_t result = qzCfwOpenChannel();
  if (result != 0) QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwChannelInitialize] qzCfwOpenChannel() return %d", result);

  if (!wfp::RegisterWfpObjects()) result = kInvalidArgument;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwChannelInitialize] return %d", result);

  events::EventMgrInitialize();

  g_DisableFlag = os::ReadRegDword(os::hkeyLocalMachine(), kPfwKey, "DisableFlag", 0);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwChannelInitialize] g_DisableFlag=0x%x", g_DisableFlag);
  readGssExceptLimit();
  return result;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwChannelFinalize(void) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwChannelFinalize]");
  events::EventMgrFinalize();
  if (g_qzHashModule != nullptr) {
    os::modules().FreeLibrary(g_qzHashModule);
    g_qzHashModule = nullptr;
  }
  std::int32_t result = qzCfwCloseChannel();
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwChannelFinalize] return %d", result);
  return result;
}

extern "C" QZ_API void* QZ_CALL qzCfwAlloc(size_t size) { return os::HeapAllocZero(size); }

extern "C" QZ_API void* QZ_CALL qzCfwReAlloc(void* block, size_t size) {
  return os::heap().HeapReAlloc(os::heap().GetProcessHeap(), os::HEAP_ZERO_MEMORY, block, size);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwFree(void* block) {
  return os::heap().HeapFree(os::heap().GetProcessHeap(), 0, block);
}
