// QzDbg64.dll, the debugger bridge: appends every line it is given, as UTF-8, to the file
// <folder>\<prefix><file>.<extension> of the settings block. An empty file name takes the log's
// name; an empty folder is the bridge's own. Several processes may append to one file. The file
// is made when the first line comes, so a log that is off leaves no empty file behind.
#include "common/debug_log_impl.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace {

using Block = QzCommon::QZ_DBG_SETTINGS_BLOCK;

struct Session {
  std::wstring path;
  HANDLE file = INVALID_HANDLE_VALUE;  // opened by the first line
  CRITICAL_SECTION lock;
};

// A terminated UTF-16 field of the block; a field without its terminator counts as empty.
template <std::size_t N>
std::wstring field(const char16_t (&text)[N]) {
  std::size_t n = 0;
  while (n < N && text[n] != 0) ++n;
  if (n == N) return {};
  return std::wstring(reinterpret_cast<const wchar_t*>(text), n);
}

std::wstring ownFolder() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ownFolder), &self);
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::wstring logPath(const Block& block) {
  std::wstring folder = field(block.logFolder);
  if (folder.empty()) folder = ownFolder();
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  std::wstring file = field(block.logFile);
  if (file.empty()) file = field(block.name);
  std::wstring extension = field(block.logExtension);
  return folder + field(block.logPrefix) + file + (extension.empty() ? L"" : L"." + extension);
}

bool isFolder(const std::wstring& folder) {
  DWORD attributes = GetFileAttributesW(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Called with the session's lock held.
DWORD openOnFirstLine(Session& session) {
  if (session.file != INVALID_HANDLE_VALUE) return 0;
  session.file = CreateFileW(session.path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return session.file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

}  // namespace

extern "C" int QzDbgInitialize(void** handle, const void* settings) {
  if (handle == nullptr || settings == nullptr) return ERROR_INVALID_PARAMETER;
  *handle = nullptr;
  Block block;
  std::memcpy(&block, settings, sizeof block);
  std::wstring path = logPath(block);
  std::wstring folder = path.substr(0, path.find_last_of(L"\\/") + 1);
  if (!folder.empty()) {
    CreateDirectoryW(folder.c_str(), nullptr);  // one level, as a convenience
    if (!isFolder(folder)) return ERROR_PATH_NOT_FOUND;
  }
  auto* session = new (std::nothrow) Session;
  if (session == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  session->path = std::move(path);
  InitializeCriticalSection(&session->lock);
  *handle = session;
  return 0;
}

extern "C" int QzDbgTrace(void* handle, const SYSTEMTIME* /*time*/, const char16_t* line) {
  auto* session = static_cast<Session*>(handle);
  if (session == nullptr || line == nullptr) return ERROR_INVALID_PARAMETER;
  const wchar_t* text = reinterpret_cast<const wchar_t*>(line);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return bytes == 1 ? 0 : static_cast<int>(GetLastError());
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), bytes, nullptr, nullptr);
  utf8.pop_back();  // the terminator
  EnterCriticalSection(&session->lock);
  DWORD status = openOnFirstLine(*session);
  if (status == 0) {
    DWORD written = 0;
    BOOL ok = WriteFile(session->file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    if (!ok || written != utf8.size()) status = ok ? ERROR_WRITE_FAULT : GetLastError();
  }
  LeaveCriticalSection(&session->lock);
  return static_cast<int>(status);
}

extern "C" int QzDbgUninitialize(void* handle) {
  auto* session = static_cast<Session*>(handle);
  if (session == nullptr) return ERROR_INVALID_PARAMETER;
  if (session->file != INVALID_HANDLE_VALUE) CloseHandle(session->file);
  DeleteCriticalSection(&session->lock);
  delete session;
  return 0;
}
