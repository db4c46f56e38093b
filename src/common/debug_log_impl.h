// The debug log object. Library code traces through the macros of debug_log.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

#include "common/debug_log.h"
#include "common/library.h"
#include "common/sharemem.h"
#include "common/storage.h"
#include "common/sync.h"
#include "os/types.h"

namespace QzCommon {

#pragma pack(push, 1)
// The settings block handed to the bridge's QzDbgInitialize.
struct QZ_DBG_SETTINGS_BLOCK {
  std::uint8_t serviceSession;
  std::uint8_t robust;
  std::uint8_t debugger;
  std::uint8_t zero;
  os::SYSTEMTIME loadTime;
  std::uint32_t logProcess;
  std::uint32_t logUnitType;
  char16_t name[32];
  char16_t logFolder[260];
  char16_t logPrefix[256];
  char16_t logFile[256];
  char16_t logExtension[256];
};
#pragma pack(pop)
static_assert(sizeof(QZ_DBG_SETTINGS_BLOCK) == 2148);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, loadTime) == 4);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, logProcess) == 20);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, logUnitType) == 24);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, name) == 28);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, logFolder) == 92);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, logPrefix) == 612);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, logFile) == 1124);
static_assert(offsetof(QZ_DBG_SETTINGS_BLOCK, logExtension) == 1636);

// What Initialize reads from storage.
struct DebugLogSettings {
  bool serviceSession = false;
  bool robust = false;
  bool debugger = false;
  os::SYSTEMTIME loadTime{};
  std::uint32_t logProcess = 0;
  std::uint32_t logUnitType = 0;
  std::string name;       // at most 31 characters
  std::string logFolder;  // at most 259
  std::string logPrefix = "jlx";
  std::string logFile;
  std::string logExtension = "log";
  // Not part of the block: the switch and the mask are applied here.
  bool enable = false;
  std::uint32_t level = DBG_LEVEL_ERROR;
};

class DebugLog {
 public:
  static constexpr const char* kSwitchName = "VESTRIX_PFW_DEUBG_PARAM_1";
  static constexpr const char* kMaskName = "VESTRIX_PFW_DEUBG_PARAM_2";
  static constexpr const char* kCounterName = "VESTRIX_PFW_DEUBG_PARAM_3";

  // Decides the session and maps the shared values; turns the switch and mask off.
  DebugLog();
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  bool Initialize(const std::string& name, const Storage::Key& key);
  // At process termination (`terminating`) the bridge may already be gone: it is forgotten
  // without a call, and the counter and shared values are still brought down.
  bool Uninitialize(bool terminating = false);
  bool Trace(const char* file, std::uint32_t line, std::uint32_t level, const char* format, va_list args);
  bool TraceW(const char16_t* file, std::uint32_t line, std::uint32_t level, const char16_t* format, va_list args);
  bool DumpMemory(const char* file, std::uint32_t line, const void* data, std::size_t size);

  bool serviceSession() const { return serviceSession_; }
  bool sharedValues() const { return switch_ != &localSwitch_; }

  // The process-wide instance; null while the library is not attached.
  static DebugLog* instance();
  static void createInstance();
  static void destroyInstance();

 private:
  static bool decideServiceSession();
  void mapSharedValues();
  bool readSettings(const Storage::Key& key, DebugLogSettings& s);
  void publish(bool enable, std::uint32_t level);
  bool loadBridge(const std::string& folder);
  void unloadBridge();
  void forgetBridge();
  // The state checks shared by the trace operations: 0 write, 1 return true, -1 return false.
  int admit(std::uint32_t level);
  bool send(const os::SYSTEMTIME& time, const std::u16string& line);
  std::string header(const os::SYSTEMTIME& t, std::uint32_t level);

  bool initialized_ = false;
  std::uint8_t localSwitch_ = 0;
  std::uint32_t localMask_ = 0;
  std::uint32_t localCounter_ = 0;
  Synchronize::CriticalSection stateLock_;
  std::string name_;  // written by Initialize under both locks, read by traces under the state lock
  Library::QzDbg bridge_;
  Synchronize::CriticalSection libraryLock_;
  ShareMem switchMem_, maskMem_, counterMem_;
  std::uint8_t* switch_ = &localSwitch_;
  std::uint32_t* mask_ = &localMask_;
  std::uint32_t* counter_ = &localCounter_;
  bool serviceSession_ = false;
};

// The message texts the formatting rule produces, for the trace operations and their tests.
std::string FormatMessage(const char* format, va_list args);
std::u16string FormatMessageW(const char16_t* format, va_list args);
// The dump rows of `n` bytes, each row ending with "\r\n".
std::string DumpRows(const std::uint8_t* data, std::size_t n);

}  // namespace QzCommon
