/* A client of qzwfpapi.dll built as Visual Studio builds one: the Microsoft ABI (clang for
 * x86_64-pc-windows-msvc, lld-link), the public header and qzwfpapi.lib. There is no Windows SDK
 * or C run time here, so it declares the few kernel32 calls it makes and has its own entry point.
 * It prints a line per check and exits with the number of failed checks. */
#include "qzwfpapi.h"

typedef void* HANDLE;
typedef unsigned long DWORD;
__declspec(dllimport) HANDLE __stdcall GetStdHandle(DWORD which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, DWORD size, DWORD* written, void* overlapped);
__declspec(dllimport) HANDLE __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) DWORD __stdcall GetModuleFileNameA(HANDLE module, char* path, DWORD size);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
#define STD_OUTPUT_HANDLE ((DWORD)-11)

static unsigned failures;

static void put(const char* text) {
  DWORD length = 0, written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, 0);
}

static void putNumber(int64_t value) {
  char digits[24];
  char* at = digits + sizeof digits;
  uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
  *--at = '\0';
  do {
    *--at = (char)('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--at = '-';
  put(at);
}

static void check(int ok, const char* what, int64_t got) {
  put(ok ? "ok     " : "FAILED ");
  put(what);
  put(" (");
  putNumber(got);
  put(")\r\n");
  if (!ok) ++failures;
}

static void memoryExports(void) {
  unsigned char* block = (unsigned char*)qzCfwAlloc(16);
  check(block != 0, "qzCfwAlloc(16) gives a block", block != 0);
  if (block == 0) return;
  int zero = 1;
  for (int i = 0; i < 16; ++i) zero = zero && block[i] == 0;
  check(zero, "the block is zero-filled", zero);
  block[0] = 0x5A;
  block[15] = 0xA5;
  unsigned char* grown = (unsigned char*)qzCfwReAlloc(block, 4096);
  check(grown != 0, "qzCfwReAlloc(block, 4096) gives a block", grown != 0);
  if (grown == 0) {
    qzCfwFree(block);
    return;
  }
  check(grown[0] == 0x5A && grown[15] == 0xA5, "it keeps the content", grown[0]);
  check(grown[4095] == 0, "and its new part is zero-filled", grown[4095]);
  check(qzCfwFree(grown) != 0, "qzCfwFree succeeds", 1);
}

static void versionResource(void) {
  static const uint32_t version[] = {QZ_FILE_VERSION};
  char path[260];
  DWORD length = GetModuleFileNameA(GetModuleHandleA("qzwfpapi.dll"), path, sizeof path);
  check(length > 0 && length < sizeof path, "the DLL's path is known", length);
  if (length == 0 || length >= sizeof path) return;
  uint32_t major = 0xFFFFFFFF, minor = 0xFFFFFFFF, build = 0xFFFFFFFF;
  int32_t status = qzCfwGetDriverVersion(&major, &minor, &build, path);
  check(status == 0, "qzCfwGetDriverVersion on the DLL", status);
  check(major == version[0] && minor == version[1] && build == version[3], "it reads the project's version",
        (int64_t)major * 1000000 + minor * 1000 + build);
  status = qzCfwGetDriverVersion(0, &minor, &build, path);
  check(status == QZ_CFW_E_INVALID, "a null argument gives -22", status);
}

static void channel(void) {
  /* No product drivers: the devices do not open (-16). A real engine that refuses a callout
   * (no rights to it) makes the registration fail first (-22). */
  int32_t status = qzCfwChannelInitialize();
  check(status == QZ_CFW_E_OPEN || status == QZ_CFW_E_INVALID, "qzCfwChannelInitialize without drivers", status);
  status = qzCfwChannelFinalize();
  check(status == 0, "qzCfwChannelFinalize", status);
}

void clientMain(void) {
  memoryExports();
  versionResource();
  channel();
  ExitProcess(failures);
}
