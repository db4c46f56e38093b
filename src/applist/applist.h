// Application lists: the item walk, the item callback of the loaders, the platform bit of the
// running system and the Kernel32 holder it uses.
#pragma once

#include <cstdint>

#include "channel/ioctl_codes.h"
#include "common/library.h"
#include "os/os.h"
#include "qzwfpapi.h"

namespace applist {

using namespace channel::ioctl;

inline constexpr std::uint32_t kSettingAskModeFirst = 5;
inline constexpr std::uint32_t kSettingAskModeSecond = 6;

inline constexpr const char* kAppListKindValue = "AppListKindOfInfo";
inline constexpr const char* kAppListItemsMutex = "GetApplicationList";

// The checks of ReadPatternFile on an image read whole (a block of at least 80 bytes holding
// `size` file bytes): magic, format, container digest, then header and table to host order.
std::int32_t CheckPatternImage(std::uint8_t* image, std::uint32_t size);

// The item walk of addAppListPatterns over an opened part (lengths in host order).
std::int32_t WalkAppList(const QZ_CFW_PATTERN_PART_HEADER& header, const std::uint8_t* body, std::uint16_t platformMask,
                         std::int32_t kindMask, PFN_APPLIST_ITEM fn, std::uintptr_t context);

// The loaders' item function: adds the item to the driver, a duplicate counting as done.
std::int32_t QZ_CALL CallBackReturnItem(const QZ_CFW_APPLIST_ITEM* item, std::uint32_t kind, std::uintptr_t context);

// The one platform bit of the running system, 0 when no item applies to it.
std::uint16_t GetAppListOsMask();

// The loaders' kind mask: AppListKindOfInfo when it is a 4-byte REG_DWORD, else 1.
std::int32_t ReadAppListKindMask();

// Kernel32.dll, loaded by name, with its optional entry points.
class Kernel32 : public QzCommon::DynLib {
 public:
  using RegisterServiceProcessFn = os::DWORD (*)(os::DWORD processId, os::DWORD type);
  using IsWow64ProcessFn = os::BOOL (*)(os::HANDLE process, os::BOOL* wow64);
  using Wow64DisableFn = os::BOOL (*)(void** oldValue);
  using Wow64RevertFn = os::BOOL (*)(void* oldValue);
  using GetSystemInfoFn = void (*)(os::SYSTEM_INFO* info);

  ~Kernel32() override;
  std::uint32_t OnLoad(std::uint32_t loaded) override;

  RegisterServiceProcessFn registerServiceProcess = nullptr;
  IsWow64ProcessFn isWow64Process = nullptr;
  Wow64DisableFn wow64DisableWow64FsRedirection = nullptr;
  Wow64RevertFn wow64RevertWow64FsRedirection = nullptr;
  GetSystemInfoFn getSystemInfo = nullptr;
  GetSystemInfoFn getNativeSystemInfo = nullptr;
};

}  // namespace applist
