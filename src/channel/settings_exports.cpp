// The driver settings exports: thin requests to one driver or to both in a fixed order.
#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "channel/record_walk.h"
#include "common/debug_log.h"
#include "common/endian.h"
#include "os/helpers.h"
#include "qzwfpapi.h"
#include "wfp/wfp.h"

using namespace channel;

namespace {


constexpr std::uint32_t kDumpStatus = 1;
constexpr std::uint32_t kSetDbg = 2;
constexpr std::uint32_t kConflictDevice = 4;
constexpr std::uint32_t kGetGssExceptLimit = 7;

constexpr const char* kQzwfpParameters = "SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters";
constexpr const char* kQzProxyKey = "SOFTWARE\\Vestrix\\KPL\\QzProxy";
constexpr const char* kQzTdiDevice = "\\\\.\\QZTDI";
constexpr std::uint32_t kDefaultProxyPort = 6999;

constexpr RecordWalk kDumpWalk{IOCTRL_CFW_GET_DUMP_RECORD, kDriverLwf, sizeof(QZ_CFW_DUMP_RECORD), CursorInput::None,
                               "GetDump", Growth::OneRecord};

bool gated() { return (g_DisableFlag & 1) != 0; }

// A 32-bit value as its little-endian payload.
std::int32_t sendU32(std::uint32_t code, std::uint32_t value, std::uint32_t driverType) {
  std::uint8_t in[4];
  QzCommon::Endian::StoreLe32(in, value);
  return qzCfwRequestChannel(code, in, sizeof in, nullptr, 0, driverType);
}

std::int32_t sendU16(std::uint32_t code, std::uint16_t value, std::uint32_t driverType) {
  std::uint8_t in[2];
  QzCommon::Endian::StoreLe16(in, value);
  return qzCfwRequestChannel(code, in, sizeof in, nullptr, 0, driverType);
}

// A 32-bit reply; the output keeps its value unless the exchange succeeded.
std::int32_t readU32(std::uint32_t code, std::uint32_t* value, std::uint32_t driverType) {
  std::uint8_t out[4] = {};
  std::int32_t status = qzCfwRequestChannel(code, nullptr, 0, out, sizeof out, driverType);
  if (status == 0) *value = QzCommon::Endian::LoadLe32(out);
  return status;
}

// A decimal number and a comma, zero-terminated in a zero-filled 32-byte buffer.
std::int32_t sendDecimalText(std::uint32_t code, std::uint32_t value, std::uint32_t driverType) {
  char text[32] = {};
  std::snprintf(text, sizeof text, "%d,", static_cast<int>(value));
  return qzCfwRequestChannel(code, text, sizeof text, nullptr, 0, driverType);
}

// A command without payload to the WFP driver and, while the LWF driver is in use, to it as
// well: the status of the last exchange.
std::int32_t sendToBoth(std::uint32_t code) {
  std::int32_t status = qzCfwRequestChannel(code, nullptr, 0, nullptr, 0, kDriverWfp);
  if (NoTdiLwf == 0) status = qzCfwRequestChannel(code, nullptr, 0, nullptr, 0, kDriverLwf);
  return status;
}

// The TDI driver's proxy redirect port, asked without key frame; false when the driver could
// not be asked or answered 0.
bool qzCfwGetRedirectPortInfo(std::uint32_t* port) {
  os::ScopedHandle device(os::devices().CreateFileA(kQzTdiDevice, 0, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE,
                                                    nullptr, os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) {
    const os::DWORD error = os::kernel().GetLastError();
    QZ_TRACE(DBG_LEVEL_ERROR, "[qzCfwGetRedirectPortInfo] Open QzTdi driver failed (name=\"%s\", err=%lu)", kQzTdiDevice,
             static_cast<unsigned long>(error));
    return false;
  }
  std::uint8_t out[4] = {};
  os::DWORD returned = 0;
  if (!os::devices().DeviceIoControl(device.get(), IOCTRL_TDI_GET_REDIRECT_PORT, nullptr, 0, out, sizeof out, &returned,
                                     nullptr)) {
    const os::DWORD error = os::kernel().GetLastError();
    QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwGetRedirectPortInfo] failed to get QzProxy Redirection Port from QzTDI (err=%lu)",
             static_cast<unsigned long>(error));
    return false;
  }
  *port = QzCommon::Endian::LoadLe32(out);
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwGetRedirectPortInfo] Successfully got the QzProxy Redirect Port \"%d\" from QzTDI.",
           static_cast<int>(*port));
  return *port != 0;
}

std::uint32_t proxyRedirectPort() {
  std::uint32_t port = 0;
  if (qzCfwGetRedirectPortInfo(&port)) return port;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwEnableFW] failed to get redirect port from QzTdi, use default from registry");
  return os::ReadRegDword(os::hkeyLocalMachine(), kQzProxyKey, "ProxyPort", kDefaultProxyPort);
}

std::int32_t notAvailable() { return kNotAvailable; }

std::int32_t notImplemented(const char* line) {
  QZ_TRACE(DBG_LEVEL_TRACE, "%s", line);
  return kInvalidArgument;
}

}  // namespace

// SYN-flood protection, the proxy port and stealth mode are best effort: none changes the result.
extern "C" QZ_API std::int32_t QZ_CALL qzCfwEnableFW(void) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwEnableFW] to both WFP and LWF");
  const std::int32_t status = sendToBoth(IOCTRL_CFW_ENABLE_FW);
  wfp::CreateSFP();
  const std::uint32_t port = proxyRedirectPort();
  sendDecimalText(IOCTRL_CFW_SET_REDIRECT_PORT, port, kDriverWfp);
  QZ_TRACE(DBG_LEVEL_TRACE, " [qzCfwEnableFW] set qzproxy redirect port %d", static_cast<int>(port));
  const std::uint32_t enableStealth = os::ReadRegDword(os::hkeyLocalMachine(), kPfwKey, "EnableStealthMode", 1);
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwEnableFW] bEnableStealth = %d", static_cast<int>(enableStealth));
  if (enableStealth != 0) {
    // Removing first keeps a second enable from doubling the set.
    wfp::DeleteStealthFilter();
    wfp::CreateStealthFilter();
  }
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwEnableFW] return %d", status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDisableFW(void) {
  if (gated()) return 0;
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDisableFW] to both WFP and LWF");
  const std::int32_t status = sendToBoth(IOCTRL_CFW_DISABLE_FW);
  wfp::_del_all_rules();
  wfp::DeleteStealthFilter();
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwDisableFW] return %d", status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetHookIpv6(std::uint32_t value) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[start]qzwfpapi.dll - qzCfwSetHookIpv6() set to LWF and WFP");
  if (NoTdiLwf == 0) {
    std::int32_t lwf = sendU32(IOCTRL_CFW_SET_HOOK_IPV6, value, kDriverLwf);
    if (lwf < 0) {
      QZ_TRACE(DBG_LEVEL_ERROR, "Set IPv6 configuration to LWF failed.(%d)", lwf);
      return lwf;
    }
  }
  std::int32_t status = sendU32(IOCTRL_CFW_SET_HOOK_IPV6, value, kDriverWfp);
  QZ_TRACE(DBG_LEVEL_TRACE, "qzCfwSetHookIpv6() hookIpv6-%d, return-%d", static_cast<int>(value), status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetHookIpv6(std::uint32_t* value) {
  if (value == nullptr) return kInvalidArgument;
  std::int32_t status;
  if (NoTdiLwf != 0) {
    status = readU32(IOCTRL_CFW_GET_HOOK_IPV6, value, kDriverWfp);
  } else {
    QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetHookIpv6] get from LWF and set to WFP");
    status = readU32(IOCTRL_CFW_GET_HOOK_IPV6, value, kDriverLwf);
    sendU32(IOCTRL_CFW_SET_HOOK_IPV6, *value, kDriverWfp);
  }
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwGetHookIpv6] hookIpv6-%d, return-%d", static_cast<int>(*value), status);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetIdsCtrl(std::uint32_t value) {
  std::int32_t status = sendU32(IOCTRL_CFW_SET_IDS_CTRL, value, kDriverLwf);
  if (status != 0) return status;
  return sendU32(IOCTRL_CFW_SET_IDS_CTRL, value, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetIdsCtrl(std::uint32_t* value) {
  if (value == nullptr) return kInvalidArgument;
  std::uint32_t lwf = 0, wfp = 0;
  std::int32_t status = readU32(IOCTRL_CFW_GET_IDS_CTRL, &lwf, kDriverLwf);
  if (status == 0) status = readU32(IOCTRL_CFW_GET_IDS_CTRL, &wfp, kDriverWfp);
  *value = wfp | lwf;
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetGssEnable(std::uint32_t* value) {
  if (value == nullptr) return kInvalidArgument;
  return readU32(IOCTRL_CFW_GET_GSS_ENABLE, value, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetGssEnable(std::uint32_t value) {
  return sendU32(IOCTRL_CFW_SET_GSS_ENABLE, value, kDriverWfp);
}

// Both names lead to one routine: the switch lives in qzCfwSetDbg.
extern "C" QZ_API std::int32_t QZ_CALL qzCfwEnableDbg(void) { return notAvailable(); }
extern "C" QZ_API std::int32_t QZ_CALL qzCfwDisableDbg(void) { return notAvailable(); }

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetDbg(std::uint32_t value) {
  QZ_TRACE(DBG_LEVEL_TRACE, "[qzCfwSetDbg] enter");
  std::int32_t lwf = SendSetting(kSetDbg, value, 1, nullptr, kDriverLwf);
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwSetDbg] qzCfwRequestChannel to LWF [%d]", lwf);
  std::int32_t wfp = SendSetting(kSetDbg, value, 1, nullptr, kDriverWfp);
  QZ_TRACE(DBG_LEVEL_INFO, "[qzCfwSetDbg] qzCfwRequestChannel to WFP [%d]", wfp);
  return wfp;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwEnableDump(std::uint16_t value) {
  return sendU16(IOCTRL_CFW_ENABLE_DUMP, value, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDisableDump(std::uint16_t value) {
  return sendU16(IOCTRL_CFW_DISABLE_DUMP, value, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetDump(std::int16_t kind, void** list) {
  if (kind == 1) {
    if (list == nullptr || *list == nullptr) return kInvalidArgument;
    return qzCfwRequestChannel(IOCTRL_CFW_GET_DUMP, nullptr, 0, *list, QZ_CFW_DUMP_SIZE, kDriverLwf);
  }
  if (kind != 2) return 0;
  bool walked = false;
  return WalkRecords(kDumpWalk, list, &walked);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDumpStatus(std::uint32_t value) {
  return SendSetting(kDumpStatus, value, 0, nullptr, kDriverLwf);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetLocalProcId(std::uint32_t processId) {
  if (gated()) return 0;
  return sendU32(IOCTRL_CFW_SET_LOCAL_PROC_ID, processId, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetQzbmProcId(std::uint32_t processId) {
  if (gated()) return 0;
  return sendU32(IOCTRL_CFW_SET_QZBM_PROC_ID, processId, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwTeredoSetEnable(const std::uint32_t* pair) {
  if (pair == nullptr) return kInvalidArgument;
  std::uint8_t in[8];
  QzCommon::Endian::StoreLe32(in, pair[0]);
  QzCommon::Endian::StoreLe32(in + 4, pair[1]);
  return qzCfwRequestChannel(IOCTRL_CFW_SET_TEREDO_ENABLE, in, sizeof in, nullptr, 0, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwTeredoGetEnable(void* state8) {
  if (state8 == nullptr) return kInvalidArgument;
  return qzCfwRequestChannel(IOCTRL_CFW_GET_TEREDO_STATE, nullptr, 0, state8, 8, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwGetGssExceptLimit(std::uint16_t* limit) {
  if (limit == nullptr) return kInvalidArgument;
  *limit = 0;
  QZ_CFW_SETTING_REQUEST reply{};
  std::int32_t status = SendSetting(kGetGssExceptLimit, 0, 0, &reply, kDriverWfp);
  if (status == 0) *limit = static_cast<std::uint16_t>(reply.value & 0xFFFF);
  return status;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSetGssExceptLimit(std::uint16_t limit) {
  if (limit > QZ_CFW_GSS_EXCEPT_LIMIT_MAX) return kInvalidArgument;
  os::HKEY key = nullptr;
  os::DWORD disposition = 0;
  os::LONG rc = os::registry().RegCreateKeyExA(os::hkeyLocalMachine(), kQzwfpParameters, 0, nullptr,
                                               os::REG_OPTION_NON_VOLATILE, os::KEY_ALL_ACCESS, nullptr, &key,
                                               &disposition);
  if (rc != os::ERROR_SUCCESS) return rc;
  std::uint8_t value[4];
  QzCommon::Endian::StoreLe32(value, limit);
  rc = os::registry().RegSetValueExA(key, "MaxGssException", 0, os::REG_DWORD, value, sizeof value);
  os::registry().RegCloseKey(key);
  return rc;
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwPushPreListenProcInfo(const void* info584) {
  if (info584 == nullptr) return kInvalidArgument;
  return qzCfwRequestChannel(IOCTRL_CFW_PUSH_PRE_LISTEN_PROC_INFO, info584, QZ_CFW_PRE_LISTEN_INFO_SIZE, nullptr, 0,
                             kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwSendConflictDeviceInfo(std::uint32_t value) {
  return SendSetting(kConflictDevice, value, 1, nullptr, kDriverLwf);
}

extern "C" QZ_API std::int32_t QZ_CALL aclDebugbyPID(std::uint32_t processId) {
  return sendDecimalText(IOCTRL_CFW_ACL_DEBUG_BY_PID, processId, kDriverWfp);
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwEnableHelper(void) {
  return notImplemented("[qzCfwEnableHelper] not implemented");
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwDisableHelper(void) {
  return notImplemented("[qzCfwDisableHelper] not implemented");
}

extern "C" QZ_API std::int32_t QZ_CALL qzCfwRespHelperEvent(void) {
  return notImplemented("[qzCfwRespHelperEvent] not implemented");
}
