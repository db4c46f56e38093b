#include "channel/channel.h"

#include <cstdio>
#include <cstring>

#include "common/debug_log.h"
#include "common/endian.h"
#include "common/security.h"
#include "os/helpers.h"

namespace channel {

DriverChannel g_DriverChannels[2] = {{kDriverWfp, "\\\\.\\qzwfp", nullptr}, {kDriverLwf, "\\\\.\\QZLWF", nullptr}};
std::atomic<std::uint32_t> g_IoctlKeys[2] = {kKeySentinel, kKeySentinel};
std::uint32_t NoTdiLwf = 0;

namespace {

using QzCommon::Endian::LoadLe32;
using QzCommon::Endian::StoreLe64;

constexpr std::size_t kFieldSize = 4;  // the key in front of a request, the status in front of a reply
constexpr os::DWORD kWaitFailedWithoutError = os::ERROR_GEN_FAILURE;

// (code, status) pairs that are expected answers, not failures.
constexpr struct {
  std::uint32_t code;
  std::uint32_t status;
} kToleratedPairs[] = {
    {IOCTRL_CFW_ADD_RULE, 0xC0000C12}, {IOCTRL_CFW_SHOW_RULE, 0xFFFFFFFE}, {IOCTRL_CFW_GET_EVENT, 0xFFFFFDCD},
    {IOCTRL_CFW_GET_RULE_FILTERS, 0xC0000C23}, {IOCTRL_CFW_APPLIST_ADD_ITEM, 0xC0002001},
};

bool tolerated(std::uint32_t code, std::int32_t status) {
  for (const auto& p : kToleratedPairs)
    if (p.code == code && p.status == static_cast<std::uint32_t>(status)) return true;
  return false;
}

std::uint32_t functionNumber(std::uint32_t code) { return (code >> 2) & 0x7FF; }

DriverChannel& entryOf(std::uint32_t driverType) { return g_DriverChannels[driverType - 1]; }

bool isOpen(os::HANDLE h) { return h != os::invalidHandle(); }

void logFailure(std::uint32_t code, std::int32_t status, const void* in, std::size_t inSize) {
  if (tolerated(code, status)) {
    QZ_TRACE(DBG_LEVEL_INFO, "qzCfwRequestChannel: error, but not serious (ioctl=%u, Ret=%d (0x%X))",
             functionNumber(code), status, static_cast<unsigned>(status));
    return;
  }
  QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwRequestChannel: error (ioctl=%u, Ret=%d (0x%X))", functionNumber(code), status,
           static_cast<unsigned>(status));
  // The rule look-ups carry whole rule records; they are not dumped.
  if (in != nullptr && code != IOCTRL_CFW_GET_RULE_FILTERS && code != IOCTRL_CFW_DEL_RULE_RANGE) {
    QZ_TRACE(DBG_LEVEL_ERROR, "Dump input buffer...");
    QZ_DUMP(in, inSize);
  }
}

}  // namespace

std::int32_t qzCfwRequestChannel(std::uint32_t code, const void* in, std::size_t inSize, void* out, std::size_t outSize,
                                 std::uint32_t driverType) {
  os::HANDLE device;
  if (driverType == kDriverWfp) {
    device = entryOf(kDriverWfp).handle;
  } else if (driverType == kDriverLwf) {
    if (NoTdiLwf != 0) return kNotAvailable;
    device = entryOf(kDriverLwf).handle;
  } else {
    return kNotReady;
  }
  if (!isOpen(device)) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwRequestChannel: invalid parameter or driver not ready, driver=(%d)",
             static_cast<int>(driverType));
    return kNotReady;
  }
  // A frame must fit the 32-bit sizes of the I/O control call.
  if (inSize > 0xFFFFFFFFu - kFieldSize || outSize > 0xFFFFFFFFu - kFieldSize || (in == nullptr && inSize != 0) ||
      (out == nullptr && outSize != 0))
    return kInvalidArgument;

  auto* reply = static_cast<std::uint8_t*>(os::HeapAllocZero(outSize + kFieldSize));
  if (reply == nullptr) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwRequestChannel: Failed to allocate memory for output buffer");
    return kNoMemory;
  }
  auto* request = static_cast<std::uint8_t*>(os::HeapAllocZero(inSize + kFieldSize));
  if (request == nullptr) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwRequestChannel: Failed to allocate memory for intput buffer");
    os::HeapFreeBlock(reply);
    return kNoMemory;
  }
  if (inSize != 0) std::memcpy(request + kFieldSize, in, inSize);

  std::uint32_t key = 0;
  std::int32_t status = qzCfwGetDriverIoctlKey(driverType, &key);
  if (status == 0) {
    QzCommon::Endian::StoreLe32(request, key);
    QZ_TRACE(DBG_LEVEL_INFO, "qzCfwRequestChannel: ioctl=0x%X", code);
    os::DWORD returned = 0;
    if (!os::devices().DeviceIoControl(device, code, request, static_cast<os::DWORD>(inSize + kFieldSize), reply,
                                       static_cast<os::DWORD>(outSize + kFieldSize), &returned, nullptr)) {
      QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwRequestChannel: DeviceIoControl() failed (err=%lu)",
               static_cast<unsigned long>(os::kernel().GetLastError()));
      status = kIoFailed;
    } else {
      status = static_cast<std::int32_t>(LoadLe32(reply));
      if (returned > outSize + kFieldSize) {
        QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwRequestChannel: Too small output buffer (dwValue=%zu, outRealSize=%zu)",
                 static_cast<std::size_t>(returned), outSize + kFieldSize);
        status = kReplyTooLarge;
      } else if (status == 0 && outSize != 0 && returned > kFieldSize) {
        std::memcpy(out, reply + kFieldSize, returned - kFieldSize);
      }
    }
  }
  std::memset(request, 0, kFieldSize);  // the key does not outlive the request
  os::HeapFreeBlock(request);
  os::HeapFreeBlock(reply);
  if (status != 0) logFailure(code, status, in, inSize);
  return status;
}

std::int32_t qzCfwGetDriverIoctlKey(std::uint32_t driverType, std::uint32_t* key) {
  if (key == nullptr || (driverType != kDriverWfp && driverType != kDriverLwf)) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwGetDriverIoctlKey: Invalid argument to get driver IOCTL key");
    return kInvalidArgument;
  }
  if (driverType == kDriverLwf && NoTdiLwf != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwGetDriverIoctlKey: There is no TDI nor LWF");
    return kNotAvailable;
  }
  os::HANDLE device = entryOf(driverType).handle;
  if (!isOpen(device)) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwGetDriverIoctlKey: invalid parameter or driver not ready, driver=(%d)",
             static_cast<int>(driverType));
    return kNotReady;
  }
  std::atomic<std::uint32_t>& cache = g_IoctlKeys[driverType - 1];
  std::uint32_t cached = cache.load();
  if (cached != kKeySentinel) {
    *key = cached;
    QZ_TRACE(DBG_LEVEL_INFO, "qzCfwGetDriverIoctlKey: Use cached IOCTL key, driver type=%ld", static_cast<long>(driverType));
    return 0;
  }
  std::uint64_t pid = os::kernel().GetCurrentProcessId(), tid = os::kernel().GetCurrentThreadId();
  QZ_TRACE(DBG_LEVEL_INFO, "qzCfwGetDriverIoctlKey: Getting QZLWF/QZWFP driver IOCTL key, driver type=%ld, pid=%lld, tid=%lld\n",
           static_cast<long>(driverType), static_cast<long long>(pid), static_cast<long long>(tid));
  std::uint8_t input[16];
  StoreLe64(input, pid);
  StoreLe64(input + 8, tid);
  std::int32_t status;
  std::uint32_t received = 0;
  auto* output = static_cast<std::uint8_t*>(os::HeapAllocZero(8));
  os::DWORD returned = 0;
  if (output == nullptr) {
    status = kNoMemory;
  } else if (!os::devices().DeviceIoControl(device, IOCTRL_CFW_GET_IOCTL_KEY, input, sizeof input, output, 8, &returned,
                                            nullptr)) {
    QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwGetDriverIoctlKey: DeviceIoControl() failed (err=%lu)",
             static_cast<unsigned long>(os::kernel().GetLastError()));
    status = kIoFailed;
  } else {
    status = static_cast<std::int32_t>(LoadLe32(output));
    if (returned > 8) {
      QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwGetDriverIoctlKey: Too small output buffer (dwValue=%zu, outRealSize=%zu)",
               static_cast<std::size_t>(returned), std::size_t{8});
      status = kReplyTooLarge;
    } else if (status == 0) {
      std::uint8_t keyBytes[4] = {};
      if (returned > kFieldSize) std::memcpy(keyBytes, output + kFieldSize, returned - kFieldSize);
      received = LoadLe32(keyBytes);
    }
  }
  if (output != nullptr) {
    std::memset(output, 0, 8);
    os::HeapFreeBlock(output);
  }
  if (status != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "Failed to get driver IOCTL key, driver type=%ld, ret=%ld", static_cast<long>(driverType),
             static_cast<long>(status));
    return status;
  }
  cache.store(received);
  *key = received;
  QZ_TRACE(DBG_LEVEL_INFO, "qzCfwGetDriverIoctlKey: Got IOCTL key, driver type=%ld", static_cast<long>(driverType));
  return 0;
}

std::int32_t qzCfwOpenChannel() {
  ScopedNamedMutex lock("qzcfw_open_driver_mutex");
  if (!lock.owned()) return kOpenFailed;
  std::int32_t result = 0;
  for (DriverChannel& entry : g_DriverChannels) {
    if (isOpen(entry.handle)) continue;
    if (NoTdiLwf != 0 && entry.driverType == kDriverLwf) {
      QZ_TRACE(DBG_LEVEL_INFO, "qzCfwOpenChannel: Skip LWF");
      continue;
    }
    os::HANDLE h = os::devices().CreateFileA(entry.devicePath, 0, os::FILE_SHARE_READ | os::FILE_SHARE_WRITE, nullptr,
                                             os::OPEN_EXISTING, os::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!isOpen(h)) {
      result = kOpenFailed;
      QZ_TRACE(DBG_LEVEL_ERROR, "qzCfwOpenChannel: CreateFile() failed (name=\"%s\", err=%lu)", entry.devicePath,
               static_cast<unsigned long>(os::kernel().GetLastError()));
      continue;
    }
    entry.handle = h;
  }
  return result;
}

std::int32_t qzCfwCloseChannel() {
  std::int32_t result = 0;
  for (DriverChannel& entry : g_DriverChannels) {
    if (!isOpen(entry.handle)) continue;
    if (os::kernel().CloseHandle(entry.handle))
      entry.handle = os::invalidHandle();
    else
      result = kOpenFailed;
  }
  return result;
}

os::DWORD AcquireNamedMutex(const char* name, os::HANDLE* mutex) {
  if (name == nullptr || mutex == nullptr) return os::ERROR_INVALID_PARAMETER;
  *mutex = nullptr;
  os::OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  char objectName[300];
  if (os::system().GetVersionExA(&v) && v.dwPlatformId == os::VER_PLATFORM_WIN32_NT && v.dwMajorVersion >= 5)
    std::snprintf(objectName, sizeof objectName, "Global\\%s", name);
  else
    std::snprintf(objectName, sizeof objectName, "%s", name);

  // Every account may wait on and release the mutex; all other rights stay with the system and
  // the administrators.
  using QzCommon::AccessControl::MakeSid;
  static const std::vector<std::uint8_t> descriptor = QzCommon::AccessControl::BuildSelfRelativeDescriptor({
      {MakeSid(5, {18}), os::MUTEX_ALL_ACCESS},
      {MakeSid(5, {32, 544}), os::MUTEX_ALL_ACCESS},
      {MakeSid(1, {0}), os::SYNCHRONIZE | os::MUTEX_MODIFY_STATE},
  });
  os::SECURITY_ATTRIBUTES sa{sizeof sa, const_cast<std::uint8_t*>(descriptor.data()), os::TRUE};
  os::HANDLE h = os::kernel().CreateMutexA(&sa, os::FALSE, objectName);
  if (h == nullptr) {
    os::DWORD error = os::kernel().GetLastError();
    return error != 0 ? error : kWaitFailedWithoutError;  // 0 would read as ownership
  }

  os::DWORD wait = os::kernel().WaitForSingleObject(h, os::INFINITE);
  if (wait == os::WAIT_OBJECT_0) {
    *mutex = h;
    return 0;
  }
  os::DWORD error = os::kernel().GetLastError();
  os::kernel().ReleaseMutex(h);
  os::kernel().CloseHandle(h);
  return error != 0 ? error : kWaitFailedWithoutError;
}

ScopedNamedMutex::~ScopedNamedMutex() {
  if (mutex_ != nullptr) {
    os::kernel().ReleaseMutex(mutex_);
    os::kernel().CloseHandle(mutex_);
  }
}

std::int32_t SendSetting(std::uint32_t subCommand, std::uint32_t value, std::uint32_t flag, QZ_CFW_SETTING_REQUEST* reply,
                         std::uint32_t driverType) {
  std::uint8_t in[12];
  QzCommon::Endian::StoreLe32(in, subCommand);
  QzCommon::Endian::StoreLe32(in + 4, value);
  QzCommon::Endian::StoreLe32(in + 8, flag);
  std::uint8_t out[12] = {};
  std::int32_t status = qzCfwRequestChannel(IOCTRL_CFW_SETTING, in, sizeof in, reply ? out : nullptr,
                                            reply ? sizeof out : 0, driverType);
  if (status == 0 && reply != nullptr)
    *reply = {LoadLe32(out), LoadLe32(out + 4), LoadLe32(out + 8)};
  return status;
}

}  // namespace channel
