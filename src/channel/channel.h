// The driver channel: the driver table, the IOCTL key handshake, the request frame, the
// cross-process named mutexes, and the library-wide settings read at load and initialisation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "channel/ioctl_codes.h"
#include "os/os.h"
#include "qzwfpapi.h"

namespace channel {

inline constexpr std::uint32_t kDriverWfp = 1;
inline constexpr std::uint32_t kDriverLwf = 2;

inline constexpr std::int32_t kNotReady = QZ_CFW_E_NOT_READY;
inline constexpr std::int32_t kNoFile = QZ_CFW_E_NO_FILE;
inline constexpr std::int32_t kNoFunction = QZ_CFW_E_NO_FUNCTION;
inline constexpr std::int32_t kIoFailed = QZ_CFW_E_IO;
inline constexpr std::int32_t kNoMemory = QZ_CFW_E_NO_MEMORY;
inline constexpr std::int32_t kOpenFailed = QZ_CFW_E_OPEN;
inline constexpr std::int32_t kInvalidArgument = QZ_CFW_E_INVALID;
inline constexpr std::int32_t kNotAvailable = QZ_CFW_E_NOT_AVAILABLE;
inline constexpr std::int32_t kReplyTooLarge = QZ_CFW_E_REPLY_TOO_LARGE;


// No key fetched yet; the drivers never hand out 0.
inline constexpr std::uint32_t kKeySentinel = 0;

struct DriverChannel {
  std::uint32_t driverType;
  const char* devicePath;
  os::HANDLE handle;
};

extern DriverChannel g_DriverChannels[2];
extern std::atomic<std::uint32_t> g_IoctlKeys[2];  // by driver type - 1
extern std::uint32_t NoTdiLwf;

// Library-wide settings.
extern std::uint32_t g_txnWaitTimeoutInMSec;
extern std::uint32_t g_txnTimeoutRetry;
extern std::uint32_t NoTdi;
extern std::uint32_t g_DisableFlag;
extern std::uint16_t g_GssExceptLimit;

inline constexpr const char* kPfwKey = "SOFTWARE\\Vestrix\\KPL\\PFW";

std::int32_t qzCfwRequestChannel(std::uint32_t code, const void* in, std::size_t inSize, void* out,
                                 std::size_t outSize, std::uint32_t driverType);
std::int32_t qzCfwGetDriverIoctlKey(std::uint32_t driverType, std::uint32_t* key);
std::int32_t qzCfwOpenChannel();
std::int32_t qzCfwCloseChannel();

// 0 when the calling thread owns the mutex, else a non-zero system error code.
os::DWORD AcquireNamedMutex(const char* name, os::HANDLE* mutex);

// Owns a named mutex for a scope: acquired on construction, released and closed on exit.
class ScopedNamedMutex {
 public:
  explicit ScopedNamedMutex(const char* name) : status_(AcquireNamedMutex(name, &mutex_)) {}
  ~ScopedNamedMutex();
  ScopedNamedMutex(const ScopedNamedMutex&) = delete;
  ScopedNamedMutex& operator=(const ScopedNamedMutex&) = delete;
  os::DWORD status() const { return status_; }
  bool owned() const { return status_ == 0; }

 private:
  os::HANDLE mutex_ = nullptr;
  os::DWORD status_;
};

#pragma pack(push, 1)
// Payload of the settings command, and of its reply.
struct QZ_CFW_SETTING_REQUEST {
  std::uint32_t subCommand;
  std::uint32_t value;
  std::uint32_t flag;
};
#pragma pack(pop)
static_assert(sizeof(QZ_CFW_SETTING_REQUEST) == 12);

// The settings command; `reply` may be null when no reply is asked for.
std::int32_t SendSetting(std::uint32_t subCommand, std::uint32_t value, std::uint32_t flag,
                         QZ_CFW_SETTING_REQUEST* reply, std::uint32_t driverType = kDriverWfp);

// Back to load-time values (the driver table closed, keys unfetched, settings at defaults).
void ResetState();

}  // namespace channel
