#include "channel/queries.h"

#include <cstring>

#include "channel/channel.h"
#include "channel/record_walk.h"
#include "common/debug_log.h"
#include "common/endian.h"
#include "os/helpers.h"

namespace channel {
namespace {

constexpr RecordWalk kIpWalk{IOCTRL_CFW_GET_IP_INFO, kDriverWfp, QZ_CFW_IP_INFO_SIZE, CursorInput::U16, "GetIP", Growth::OneRecord};
constexpr RecordWalk kNicWalk{IOCTRL_CFW_GET_NIC_INFO, kDriverLwf, QZ_CFW_NIC_INFO_SIZE, CursorInput::U16, "GetNIC", Growth::OneRecord};
constexpr RecordWalk kStatisticsWalk{IOCTRL_CFW_GET_STATISTICS, kDriverLwf, QZ_CFW_STATISTICS_SIZE, CursorInput::Statistics62, "GetStatis",
                                     Growth::OneRecord};
constexpr RecordWalk kSessionWalk{IOCTRL_CFW_GET_SESSION_INFO, kDriverWfp, QZ_CFW_SESSION_INFO_SIZE, CursorInput::U32, "GetSession",
                                  Growth::ByCapacity};


// The wire record, read field by field so that the host's byte order never matters.
struct Version {
  unsigned major, minor, build, hookType, architecture;
};
Version fieldsOf(const QZ_CFW_VERSION_INFO* v) {
  auto* b = reinterpret_cast<const std::uint8_t*>(v);
  return {b[0], b[1], QzCommon::Endian::LoadLe16(b + 2), QzCommon::Endian::LoadLe32(b + 12),
          QzCommon::Endian::LoadLe32(b + 16)};
}

bool olderThan(const Version& w, const Version& l) {
  if (w.major != l.major) return w.major < l.major;
  if (w.minor != l.minor) return w.minor < l.minor;
  return w.build < l.build;
}

// Which failure of the version-resource calls maps to which result; 0 = check whether the
// file exists.
enum class VersionCall { SizeOrRead, Read, RootBlock };
std::int32_t versionFailure(VersionCall call, os::DWORD error) {
  if (call == VersionCall::RootBlock)
    return error == os::ERROR_RESOURCE_TYPE_NOT_FOUND || error == os::ERROR_RESOURCE_NAME_NOT_FOUND ? kNoVersionResource
                                                                                                    : kVersionReadFailed;
  switch (error) {
    case os::ERROR_SUCCESS:
    case os::ERROR_RESOURCE_DATA_NOT_FOUND: return 0;
    case os::ERROR_FILE_NOT_FOUND: return kNoFile;
    case os::ERROR_BAD_FORMAT: return kNoVersionResource;
    case os::ERROR_INSUFFICIENT_BUFFER: return call == VersionCall::Read ? kReplyTooLarge : kVersionReadFailed;
    default: return kVersionReadFailed;
  }
}

std::int32_t fileVersion(const char* path, std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build) {
  os::DWORD handle = 0;
  os::DWORD size = os::files().GetFileVersionInfoSizeA(path, &handle);
  std::int32_t result;
  if (size == 0) {
    result = versionFailure(VersionCall::SizeOrRead, os::kernel().GetLastError());
  } else {
    void* info = os::HeapAllocZero(size);
    if (info == nullptr) return kNoMemory;
    void* root = nullptr;
    os::UINT length = 0;
    if (!os::files().GetFileVersionInfoA(path, handle, size, info)) {
      result = versionFailure(VersionCall::Read, os::kernel().GetLastError());
    } else if (!os::files().VerQueryValueA(info, "\\", &root, &length) || root == nullptr ||
               length < sizeof(os::VS_FIXEDFILEINFO)) {
      result = versionFailure(VersionCall::RootBlock, os::kernel().GetLastError());
    } else {
      os::VS_FIXEDFILEINFO fixed;
      std::memcpy(&fixed, root, sizeof fixed);
      *major = fixed.dwFileVersionMS >> 16;
      *minor = fixed.dwFileVersionMS & 0xFFFF;
      *build = fixed.dwFileVersionLS & 0xFFFF;
      result = 0;
      os::HeapFreeBlock(info);
      return result;
    }
    os::HeapFreeBlock(info);
  }
  if (result != 0) return result;
  // No version data: a file that exists has no version resource.
  return os::files().GetFileAttributesA(path) != os::INVALID_FILE_ATTRIBUTES ? kNoVersionResource : kNoFile;
}

}  // namespace

std::int32_t callGetVersionToDriver(QZ_CFW_VERSION_INFO* version, std::uint32_t driverType) {
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[callGetVersionToDriver] enter pVerion(0x%p) type(%d)", static_cast<void*>(version),
            static_cast<int>(driverType));
  std::int32_t status = kInvalidArgument;
  if (version != nullptr) {
    status = qzCfwRequestChannel(IOCTRL_CFW_GET_VERSION, nullptr, 0, version, sizeof *version, driverType);
    if (status != 0)
      QZ_TRACEW(DBG_LEVEL_ERROR, u"[callGetVersionToDriver] qzCfwRequestChannel failed driver(%d) Return(%d)",
                static_cast<int>(driverType), status);
  }
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[callGetVersionToDriver] Leave (%d)", status);
  return status;
}

void selectOlderVersion(QZ_CFW_VERSION_INFO* out, const QZ_CFW_VERSION_INFO* lwf, const QZ_CFW_VERSION_INFO* wfp) {
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[selectOlderVersion] Enter");
  if (out == nullptr || lwf == nullptr || wfp == nullptr) return;
  std::memcpy(out, lwf, sizeof *out);
  Version l = fieldsOf(lwf), w = fieldsOf(wfp);
  if (olderThan(w, l)) {
    QZ_TRACEW(DBG_LEVEL_INFO, u"[selectOlderVersion] WFP is older than LWF. Overwite.");
    QZ_TRACEW(DBG_LEVEL_INFO, u"[selectOlderVersion] LWF version Major(%d) Minor(%d) Build(%d)", l.major, l.minor, l.build);
    QZ_TRACEW(DBG_LEVEL_INFO, u"[selectOlderVersion] WFP version Major(%d) Minor(%d) Build(%d)", w.major, w.minor, w.build);
    std::memcpy(out, wfp, 4);  // major, minor, build
  }
  Version o = fieldsOf(out);
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[selectOlderVersion] Leave Major(%d) Minor(%d) Build(%d) HookType(%d) Arch(%d)", o.major,
            o.minor, o.build, o.hookType, o.architecture);
}

}  // namespace channel

using namespace channel;

namespace {

// The walk's opening line is logged by the caller, its closing line here.
template <class Close>
std::int32_t walkAndClose(const RecordWalk& walk, void** list, Close close) {
  bool walked = false;
  std::int32_t status = WalkRecords(walk, list, &walked);
  if (walked) close(status);
  return status;
}

}  // namespace

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetIpInfo(void** list) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetIpInfo] to WFP");
  return walkAndClose(kIpWalk, list, [](std::int32_t s) { QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetIpInfo] return %d", s); });
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetNicInfo(void** list) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetNicInfo] to LWF");
  return walkAndClose(kNicWalk, list, [](std::int32_t s) { QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetNicInfo] return %d", s); });
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetStatistics(void*, void** list) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetStatistics] to LWF");
  return walkAndClose(kStatisticsWalk, list,
                      [](std::int32_t s) { QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetStatistics] return %d", s); });
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetSessionInfo(void** list) {
  if (g_DisableFlag & 1) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetSessionInfo] to LWF");
  return walkAndClose(kSessionWalk, list, [](std::int32_t) { QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetSessionInfo] return"); });
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetLastNetworkLocationInfo(void** record) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetLastNetworkLocationInfo] to LWF");
  if (record == nullptr) return kInvalidArgument;
  *record = os::HeapAllocZero(QZ_CFW_LOCATION_INFO_SIZE);
  if (*record == nullptr) return AllocationError();
  std::int32_t status;
  {
    ScopedNamedMutex mutex("LocationNotification");
    if (!mutex.owned()) {
      os::HeapFreeBlock(*record);
      *record = nullptr;
      return static_cast<std::int32_t>(mutex.status());
    }
    status = qzCfwRequestChannel(IOCTRL_CFW_GET_LAST_NETWORK_LOCATION, nullptr, 0, *record, QZ_CFW_LOCATION_INFO_SIZE,
                                 kDriverLwf);
    if (status != 0) {
      os::HeapFreeBlock(*record);
      *record = nullptr;
    }
  }
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetLastNetworkLocationInfo] return %d", status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwEnableStatistics(void) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwEnableStatistics] to LWF");
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_ENABLE_STATISTICS, nullptr, 0, nullptr, 0, kDriverLwf);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwEnableStatistics] return %d", status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDisableStatistics(void) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDisableStatistics] to LWF");
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_DISABLE_STATISTICS, nullptr, 0, nullptr, 0, kDriverLwf);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDisableStatistics] return %d", status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwClearStatistics(void) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwClearStatistics] to LWF");
  std::uint8_t zeros[QZ_CFW_STATISTICS_SIZE] = {};
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_CLEAR_STATISTICS, zeros, sizeof zeros, nullptr, 0, kDriverLwf);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwClearStatistics] return %d", status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwClearSession(std::int32_t sessionId) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwClearSession] to WFP, sessid=%d", sessionId);
  return 0;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetLog(void) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetLog] return %d", kNotAvailable);
  return kNotAvailable;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetVersion(void** version) {
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[qzCfwGetVersion] Enter");
  if (version == nullptr) return kInvalidArgument;
  auto* out = static_cast<QZ_CFW_VERSION_INFO*>(os::HeapAllocZero(sizeof(QZ_CFW_VERSION_INFO)));
  *version = out;
  if (out == nullptr) {
    QZ_TRACEW(DBG_LEVEL_ERROR, u"[qzCfwGetVersion] Failed to allocate outBuf");
    return kNoMemory;
  }
  auto discard = [&] {
    os::HeapFreeBlock(out);
    *version = nullptr;
  };
  std::int32_t status;
  if (NoTdiLwf != 0) {
    QZ_TRACEW(DBG_LEVEL_TRACE, u"[qzCfwGetVersion] no LWF, get WFP version.");
    status = callGetVersionToDriver(out, kDriverWfp);
    if (status < 0) discard();
  } else {
    QZ_CFW_VERSION_INFO lwf{}, wfp{};
    status = callGetVersionToDriver(&lwf, kDriverLwf);
    if (status < 0) {
      QZ_TRACEW(DBG_LEVEL_ERROR, u"Failed to get version from LWF (%d)", status);
      discard();
    } else if (std::int32_t wfpStatus = callGetVersionToDriver(&wfp, kDriverWfp); wfpStatus < 0) {
      QZ_TRACEW(DBG_LEVEL_ERROR, u"Failed to get WFP version. Use LWF version wfpRet(%d)", wfpStatus);
      std::memcpy(out, &lwf, sizeof lwf);
    } else {
      selectOlderVersion(out, &lwf, &wfp);
    }
  }
  QZ_TRACEW(DBG_LEVEL_TRACE, u"[qzCfwGetVersion] return %d", status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetDriverVersion(std::uint32_t* major, std::uint32_t* minor,
                                                             std::uint32_t* build, const char* path) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetDriverVersion] enter");
  if (major == nullptr || minor == nullptr || build == nullptr || path == nullptr) return kInvalidArgument;
  return fileVersion(path, major, minor, build);
}
