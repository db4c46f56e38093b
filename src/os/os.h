// The seam: everything the library needs of Windows, shaped like the Win32 calls it makes.
// Two backends implement it: os/win32 (the real API) and emu (the emulated machine).
// Statuses and last-error values are Windows' own numbers on both.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace os {

struct Devices {
  virtual ~Devices() = default;
  virtual HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa,
                             DWORD disposition, DWORD flags, HANDLE templateFile) = 0;
  virtual BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out,
                               DWORD outSize, DWORD* bytesReturned, void* overlapped) = 0;
};

struct Registry {
  virtual ~Registry() = default;
  virtual LONG RegOpenKeyExA(HKEY root, const char* subKey, DWORD options, DWORD sam, HKEY* result) = 0;
  virtual LONG RegCreateKeyExA(HKEY root, const char* subKey, DWORD reserved, char* cls, DWORD options,
                               DWORD sam, const SECURITY_ATTRIBUTES* sa, HKEY* result,
                               DWORD* disposition) = 0;
  virtual LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                                DWORD* size) = 0;
  virtual LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size) = 0;
  virtual LONG RegDeleteValueA(HKEY key, const char* name) = 0;
  virtual LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameSize) = 0;
  virtual LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* type, BYTE* data,
                             DWORD* dataSize) = 0;
  virtual LONG RegCloseKey(HKEY key) = 0;
};

struct Profile {
  virtual ~Profile() = default;
  virtual DWORD GetPrivateProfileStringA(const char* app, const char* key, const char* def, char* out,
                                         DWORD size, const char* file) = 0;
  virtual UINT GetPrivateProfileIntA(const char* app, const char* key, int def, const char* file) = 0;
  virtual BOOL WritePrivateProfileStringA(const char* app, const char* key, const char* value,
                                          const char* file) = 0;
};

using ThreadStart = unsigned (*)(void*);

struct Kernel {
  virtual ~Kernel() = default;
  virtual BOOL CloseHandle(HANDLE h) = 0;
  virtual HANDLE CreateMutexA(const SECURITY_ATTRIBUTES* sa, BOOL initialOwner, const char* name) = 0;
  virtual BOOL ReleaseMutex(HANDLE mutex) = 0;
  virtual HANDLE CreateEventA(const SECURITY_ATTRIBUTES* sa, BOOL manualReset, BOOL initialState,
                              const char* name) = 0;
  virtual HANDLE OpenEventA(DWORD access, BOOL inherit, const char* name) = 0;
  virtual BOOL SetEvent(HANDLE event) = 0;
  virtual BOOL ResetEvent(HANDLE event) = 0;
  virtual DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) = 0;
  virtual DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                       DWORD milliseconds) = 0;
  // Returns the thread handle as an integer, 0 on failure (the run-time library's shape).
  virtual std::uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadStart start, void* arg,
                                        unsigned initFlag, unsigned* threadId) = 0;
  // The run-time library's error number of the calling thread (errno), as _beginthreadex left it.
  virtual int _get_errno(int* value) = 0;
  virtual BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) = 0;
  virtual void Sleep(DWORD milliseconds) = 0;
  virtual HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name) = 0;
  virtual HANDLE CreateFileMappingA(HANDLE file, const SECURITY_ATTRIBUTES* sa, DWORD protect,
                                    DWORD sizeHigh, DWORD sizeLow, const char* name) = 0;
  virtual void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                              SIZE_T bytes) = 0;
  virtual BOOL UnmapViewOfFile(const void* view) = 0;
  virtual DWORD GetCurrentProcessId() = 0;
  virtual DWORD GetCurrentThreadId() = 0;
  virtual BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) = 0;
  virtual DWORD GetLastError() = 0;
  virtual void SetLastError(DWORD error) = 0;
};

using FILE = void;  // a run-time library stream, opaque to the library

struct Files {
  virtual ~Files() = default;
  // The C run-time library's binary file I/O.
  virtual FILE* fopen(const char* path, const char* mode) = 0;
  virtual int fclose(FILE* f) = 0;
  virtual SIZE_T fread(void* buffer, SIZE_T size, SIZE_T count, FILE* f) = 0;
  virtual SIZE_T fwrite(const void* buffer, SIZE_T size, SIZE_T count, FILE* f) = 0;
  virtual int fseek(FILE* f, long offset, int origin) = 0;
  virtual long ftell(FILE* f) = 0;
  virtual int remove(const char* path) = 0;
  // Renames a file; with MOVEFILE_REPLACE_EXISTING an existing target is replaced in one step.
  virtual BOOL MoveFileExA(const char* from, const char* to, DWORD flags) = 0;

  virtual HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) = 0;
  virtual BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) = 0;
  virtual BOOL FindClose(HANDLE find) = 0;
  virtual DWORD GetFileAttributesA(const char* path) = 0;
  virtual DWORD GetFileVersionInfoSizeA(const char* path, DWORD* handle) = 0;
  virtual BOOL GetFileVersionInfoA(const char* path, DWORD handle, DWORD size, void* data) = 0;
  virtual BOOL VerQueryValueA(const void* block, const char* subBlock, void** buffer, UINT* length) = 0;
  virtual DWORD QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, DWORD max) = 0;
  virtual DWORD GetModuleFileNameA(HMODULE module, char* path, DWORD size) = 0;
  virtual DWORD GetShortPathNameA(const char* longPath, char* shortPath, DWORD size) = 0;
};

inline constexpr int SEEK_SET_ = 0;
inline constexpr int SEEK_CUR_ = 1;
inline constexpr int SEEK_END_ = 2;

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

inline constexpr int WinLocalSystemSid = 22;

struct System {
  virtual ~System() = default;
  // Fills an OSVERSIONINFOA or, when its size field says so, an OSVERSIONINFOEXA.
  virtual BOOL GetVersionExA(OSVERSIONINFOA* info) = 0;
  virtual void GetSystemInfo(SYSTEM_INFO* info) = 0;
  virtual BOOL IsWow64Process(HANDLE process, BOOL* wow64) = 0;
  virtual HANDLE GetCurrentProcess() = 0;
  virtual void GetLocalTime(SYSTEMTIME* time) = 0;
  virtual BOOL CreateWellKnownSid(int type, const void* domainSid, void* sid, DWORD* sidSize) = 0;
  virtual BOOL CheckTokenMembership(HANDLE token, const void* sid, BOOL* isMember) = 0;
  // ANSI (code page 0, CP_ACP) to UTF-16; the shape of MultiByteToWideChar.
  virtual int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, char16_t* out,
                                  int outLength) = 0;
  // UTF-16 to ANSI (code page 0); the shape of WideCharToMultiByte without the default-character
  // arguments (the system's default character stands in for what the code page lacks).
  virtual int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* text, int length, char* out,
                                  int outLength) = 0;
  // Whether the byte leads a two-byte character in the ANSI code page (IsDBCSLeadByte).
  virtual BOOL IsDBCSLeadByte(BYTE c) = 0;
};

struct Modules {
  virtual ~Modules() = default;
  virtual HMODULE LoadLibraryA(const char* name) = 0;
  virtual HMODULE LoadLibraryExA(const char* name, HANDLE file, DWORD flags) = 0;
  virtual FARPROC GetProcAddress(HMODULE module, const char* name) = 0;
  virtual BOOL FreeLibrary(HMODULE module) = 0;
  virtual BOOL DisableThreadLibraryCalls(HMODULE module) = 0;
};

struct Heap {
  virtual ~Heap() = default;
  virtual HANDLE GetProcessHeap() = 0;
  virtual void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) = 0;
  virtual void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, SIZE_T bytes) = 0;
  virtual BOOL HeapFree(HANDLE heap, DWORD flags, void* block) = 0;
};

struct FilterEngine;  // the Fwpm* management calls, declared in os/fwp.h

// One backend: a full set of interfaces. The library reaches Windows only through the
// installed one.
struct Platform {
  Devices* devices = nullptr;
  Registry* registry = nullptr;
  Profile* profile = nullptr;
  Kernel* kernel = nullptr;
  Files* files = nullptr;
  System* system = nullptr;
  Modules* modules = nullptr;
  Heap* heap = nullptr;
  FilterEngine* engine = nullptr;
  HMODULE self = nullptr;  // the library's own module handle
};

// Installs the backend every later call goes to (not owned); nullptr uninstalls.
void install(const Platform* platform);
const Platform& platform();
bool installed();

inline Devices& devices() { return *platform().devices; }
inline Registry& registry() { return *platform().registry; }
inline Profile& profile() { return *platform().profile; }
inline Kernel& kernel() { return *platform().kernel; }
inline Files& files() { return *platform().files; }
inline System& system() { return *platform().system; }
inline Modules& modules() { return *platform().modules; }
inline Heap& heap() { return *platform().heap; }

}  // namespace os
