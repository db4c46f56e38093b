#include <cstdio>
#include <cstring>
#include <vector>

#include "common/debug_log_impl.h"
#include "common/wformat.h"
#include "os/os.h"

namespace QzCommon {
namespace {

constexpr std::size_t kBufferSizes[] = {256, 1024, 4096};
constexpr std::size_t kDumpLimit = 1800;
constexpr const char* kFormatError = "(debug log error)";

std::unique_ptr<DebugLog> g_instance;

const char* levelTag(std::uint32_t level) {
  switch (level) {
    case DBG_LEVEL_TRACE: return ".w.";
    case DBG_LEVEL_INFO: return "@@@";
    case DBG_LEVEL_ERROR: return "!!!";
    default: return "???";
  }
}

template <class C>
const C* fileNamePart(const C* path) {
  const C* name = path;
  for (const C* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

// A text longer than its field leaves the field empty.
std::string fit(const std::string& text, std::size_t field) { return text.size() < field ? text : std::string(); }

template <std::size_t N>
void putWide(char16_t (&field)[N], const std::string& text) {
  std::u16string w = AnsiToWide(text);
  std::size_t n = std::min(w.size(), N - 1);
  std::memcpy(field, w.data(), n * sizeof(char16_t));
  field[n] = u'\0';
}

std::string footer(const char* file, std::uint32_t line) {
  char buf[320];
  std::snprintf(buf, sizeof buf, " - %s(%lu)\r\n", fileNamePart(file), static_cast<unsigned long>(line));
  return buf;
}

}  // namespace

// ---- message formatting ----

std::string FormatMessage(const char* format, va_list args) {
  for (std::size_t size : kBufferSizes) {
    std::vector<char> buffer(size);
    va_list ap;
    va_copy(ap, args);
    int n = std::vsnprintf(buffer.data(), size, format, ap);
    va_end(ap);
    if (n < 0) return kFormatError;
    if (static_cast<std::size_t>(n) < size) return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  return {};
}

std::u16string FormatMessageW(const char16_t* format, va_list args) {
  std::u16string text;
  if (!FormatW(text, format, args)) return AnsiToWide(kFormatError);
  for (std::size_t size : kBufferSizes)
    if (text.size() < size) return text;
  return {};
}

std::string DumpRows(const std::uint8_t* data, std::size_t n) {
  std::string rows;
  std::size_t end = (n & ~std::size_t{15}) + 16;
  char hex[8];
  for (std::size_t row = 0; row < end; row += 16) {
    for (std::size_t pos = row; pos < row + 16; ++pos) {
      if (pos < n) {
        std::snprintf(hex, sizeof hex, " %02x", data[pos]);
        rows += hex;
      } else {
        rows += "   ";
      }
    }
    rows += "   ";
    for (std::size_t pos = row; pos < row + 16; ++pos)
      rows += pos >= n ? ' ' : (data[pos] >= 0x20 && data[pos] <= 0x7E) ? static_cast<char>(data[pos]) : '.';
    rows += "\r\n";
  }
  return rows;
}

// ---- the instance ----

DebugLog* DebugLog::instance() { return g_instance.get(); }
void DebugLog::createInstance() { g_instance = std::make_unique<DebugLog>(); }
void DebugLog::destroyInstance() { g_instance.reset(); }

bool DebugLog::decideServiceSession() {
  os::OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!os::system().GetVersionExA(&v) || v.dwPlatformId != os::VER_PLATFORM_WIN32_NT) return false;
  if (v.dwMajorVersion >= 6) {
    os::DWORD session = 1;
    return os::kernel().ProcessIdToSessionId(os::kernel().GetCurrentProcessId(), &session) && session == 0;
  }
  if (v.dwMajorVersion == 5) {
    std::uint8_t sid[68];
    os::DWORD size = sizeof sid;
    os::BOOL member = os::FALSE;
    return os::system().CreateWellKnownSid(os::WinLocalSystemSid, nullptr, sid, &size) &&
           os::system().CheckTokenMembership(nullptr, sid, &member) && member;
  }
  return false;
}

void DebugLog::mapSharedValues() {
  if (auto* p = static_cast<std::uint8_t*>(switchMem_.Map(kSwitchName, 1))) switch_ = p;
  if (auto* p = static_cast<std::uint32_t*>(maskMem_.Map(kMaskName, 4))) mask_ = p;
  if (auto* p = static_cast<std::uint32_t*>(counterMem_.Map(kCounterName, 4))) counter_ = p;
}

DebugLog::DebugLog() {
  serviceSession_ = decideServiceSession();
  if (serviceSession_) mapSharedValues();
  {
    Synchronize::SingleLock state(&stateLock_);
    initialized_ = false;
  }
  publish(false, 0);
}

DebugLog::~DebugLog() = default;

void DebugLog::publish(bool enable, std::uint32_t level) {
  Synchronize::SingleLock state(&stateLock_);
  *switch_ = localSwitch_ = enable ? 1 : 0;
  *mask_ = localMask_ = level;
}

bool DebugLog::readSettings(const Storage::Key& key, DebugLogSettings& s) {
  os::system().GetLocalTime(&s.loadTime);
  s.serviceSession = serviceSession_;
  s.name = name_.substr(0, 31);
  std::unique_ptr<Storage::Base> storage;
  if (key.kind == Storage::kIniFile)
    storage = std::make_unique<Storage::IniFile>();
  else if (key.kind == Storage::kRegistry || key.kind == Storage::kRegistryKey)
    storage = std::make_unique<Storage::Registry>();
  else
    return false;
  try {
    storage->Open(key, serviceSession_ ? "ServiceSession" : "InteractiveSession");
    s.enable = storage->ReadInt("Enable", 0) != 0;
    s.level = storage->ReadInt("Level", DBG_LEVEL_ERROR);
    s.logProcess = storage->ReadInt("LogProcess", 0);
    s.logUnitType = storage->ReadInt("LogUnitType", 0);
    s.logFolder = fit(storage->ReadString("LogFolder", ""), 260);
    s.logPrefix = fit(storage->ReadString("LogPrefix", "jlx"), 256);
    s.logFile = fit(storage->ReadString("LogFile", ""), 256);
    s.logExtension = fit(storage->ReadString("LogExtension", "log"), 256);
    s.robust = storage->ReadInt("Robust", 0) != 0;
    s.debugger = storage->ReadInt("Debugger", 0) != 0;
    const int noFlush = 0;
    storage->Close(noFlush);
  } catch (Storage::Exception* e) {
    delete e;  // what was read stands; the rest keeps its default
  }
  publish(s.enable, s.level);
  return true;
}

bool DebugLog::loadBridge(const std::string& folder) {
  if (bridge_.bound || bridge_.module() != nullptr) return false;
  std::string path = folder;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += "QzDbg64.dll";
  os::HMODULE module = os::modules().LoadLibraryA(path.c_str());
  if (module == nullptr) return false;
  bridge_.attach(module);
  if (!bridge_.Bind(true, nullptr)) {
    unloadBridge();
    return false;
  }
  return true;
}

void DebugLog::forgetBridge() {
  bridge_.Bind(false, nullptr);
  bridge_.handle = nullptr;
  bridge_.attach(nullptr);
}

void DebugLog::unloadBridge() {
  bridge_.Free();
  bridge_.Bind(false, nullptr);
  bridge_.handle = nullptr;
}

bool DebugLog::Initialize(const std::string& name, const Storage::Key& key) {
  Synchronize::SingleLock library(&libraryLock_);
  {
    Synchronize::SingleLock state(&stateLock_);
    name_ = name;
  }
  DebugLogSettings s;
  if (!readSettings(key, s)) return false;
  bool already;
  {
    Synchronize::SingleLock state(&stateLock_);
    already = initialized_;
  }
  if (!already) {
    if (!loadBridge(key.folder)) return false;
    QZ_DBG_SETTINGS_BLOCK block{};
    block.serviceSession = s.serviceSession;
    block.robust = s.robust;
    block.debugger = s.debugger;
    block.loadTime = s.loadTime;
    block.logProcess = s.logProcess;
    block.logUnitType = s.logUnitType;
    putWide(block.name, s.name);
    putWide(block.logFolder, s.logFolder);
    putWide(block.logPrefix, s.logPrefix);
    putWide(block.logFile, s.logFile);
    putWide(block.logExtension, s.logExtension);
    void* handle = nullptr;
    if (bridge_.initialize(&handle, &block) != 0 || handle == nullptr) {
      unloadBridge();
      return false;
    }
    bridge_.handle = handle;
  }
  // Formatting here is bounded and reports overflow itself, so no run-time handler is needed
  // to keep a too long message from ending the process.
  {
    Synchronize::SingleLock state(&stateLock_);
    initialized_ = true;
  }
  {
    Synchronize::SingleLock state(&stateLock_);
    ++*counter_;
  }
  return true;
}

bool DebugLog::Uninitialize(bool terminating) {
  Synchronize::SingleLock library(&libraryLock_);
  {
    Synchronize::SingleLock state(&stateLock_);
    if (!initialized_) return false;
  }
  if (terminating) {
    forgetBridge();
  } else if (bridge_.bound) {
    bridge_.uninitialize(bridge_.handle);
    unloadBridge();
  }
  bool last;
  {
    Synchronize::SingleLock state(&stateLock_);
    initialized_ = false;
  }
  {
    Synchronize::SingleLock state(&stateLock_);
    if (*counter_ != 0) --*counter_;
    last = *counter_ == 0;
  }
  if (last) publish(false, 0);
  return true;
}

int DebugLog::admit(std::uint32_t level) {
  {
    Synchronize::SingleLock state(&stateLock_);
    if (!initialized_) return -1;
  }
  {
    Synchronize::SingleLock state(&stateLock_);
    if (*switch_ != 1) return 1;
  }
  Synchronize::SingleLock state(&stateLock_);
  return (*mask_ & level) ? 0 : -1;
}

std::string DebugLog::header(const os::SYSTEMTIME& t, std::uint32_t level) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d.%03d", t.wDay, t.wMonth, t.wYear, t.wHour,
                        t.wMinute, t.wSecond, t.wMilliseconds);
  std::string h(buf, static_cast<std::size_t>(n));
  // The name is appended whole: a fixed buffer would cut a long name and the line with it.
  std::snprintf(buf, sizeof buf, " %04x:%04x %3s <", os::kernel().GetCurrentProcessId(),
                os::kernel().GetCurrentThreadId(), levelTag(level));
  std::string name;
  {
    Synchronize::SingleLock state(&stateLock_);
    name = name_;
  }
  return h + buf + name + "> ";
}

bool DebugLog::send(const os::SYSTEMTIME& time, const std::u16string& line) {
  Synchronize::SingleLock library(&libraryLock_);
  if (!bridge_.bound) return false;
  return bridge_.trace(bridge_.handle, &time, line.c_str()) == 0;
}

bool DebugLog::Trace(const char* file, std::uint32_t line, std::uint32_t level, const char* format, va_list args) {
  if (int verdict = admit(level)) return verdict > 0;
  std::string message = FormatMessage(format, args);
  os::SYSTEMTIME t{};
  os::system().GetLocalTime(&t);
  return send(t, AnsiToWide(header(t, level) + message + footer(file, line)));
}

bool DebugLog::TraceW(const char16_t* file, std::uint32_t line, std::uint32_t level, const char16_t* format,
                      va_list args) {
  if (int verdict = admit(level)) return verdict > 0;
  std::u16string message = FormatMessageW(format, args);
  os::SYSTEMTIME t{};
  os::system().GetLocalTime(&t);
  char number[16];
  std::snprintf(number, sizeof number, "(%lu)\r\n", static_cast<unsigned long>(line));
  return send(t, AnsiToWide(header(t, level)) + message + u" - " + fileNamePart(file) + AnsiToWide(number));
}

bool DebugLog::DumpMemory(const char* file, std::uint32_t line, const void* data, std::size_t size) {
  Synchronize::SingleLock library(&libraryLock_);
  if (int verdict = admit(DBG_LEVEL_ERROR)) return verdict > 0;
  std::string message = ">>> dump memory";
  std::size_t n = size;
  if (size > kDumpLimit) {
    char extra[64];
    std::snprintf(extra, sizeof extra, "??? size too big, dump %d bytes only!", static_cast<int>(kDumpLimit));
    message += extra;
    n = kDumpLimit;
  }
  os::SYSTEMTIME t{};
  os::system().GetLocalTime(&t);
  std::string text = header(t, DBG_LEVEL_ERROR) + message + footer(file, line);
  // No bytes still make one blank row, whatever the pointer.
  if (data != nullptr || n == 0) text += DumpRows(static_cast<const std::uint8_t*>(data), n);
  return send(t, AnsiToWide(text));
}

// ---- the free functions ----

bool DebugTrace(const char* file, std::uint32_t line, std::uint32_t level, const char* format, ...) {
  DebugLog* log = DebugLog::instance();
  if (log == nullptr) return false;
  va_list args;
  va_start(args, format);
  bool r = log->Trace(file, line, level, format, args);
  va_end(args);
  return r;
}

bool DebugTraceW(const char16_t* file, std::uint32_t line, std::uint32_t level, const char16_t* format, ...) {
  DebugLog* log = DebugLog::instance();
  if (log == nullptr) return false;
  va_list args;
  va_start(args, format);
  bool r = log->TraceW(file, line, level, format, args);
  va_end(args);
  return r;
}

bool DebugDumpMemory(const char* file, std::uint32_t line, const void* data, std::size_t size) {
  DebugLog* log = DebugLog::instance();
  return log != nullptr && log->DumpMemory(file, line, data, size);
}

}  // namespace QzCommon
