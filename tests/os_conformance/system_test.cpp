// Modules, system queries and the process heap behave alike on every backend.
#include <cstring>

#include "backend.h"

namespace {

using os::DWORD;

using Modules = qzconf::Backend;
// Checks module loading, version and machine queries, SIDs, text widening and the process heap,
// with the backend as the test parameter. Calls that fail return null, false or zero and leave the
// reason in GetLastError, so the tests read it straight after the failing call, before another
// call can replace it. Output variables often start at a value the call must change, which tells a
// written result from an untouched one.
QZCONF_ON_EVERY_BACKEND(Modules);

TEST_P(Modules, TheSafeSearchFindsTheProductModuleAndItsExport) {
  os::Modules& m = os::modules();
  os::HMODULE hash = m.LoadLibraryExA("qzHash.dll", nullptr,
                                      os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR | os::LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Fatal, since the export lookups below need a loaded module.
  ASSERT_NE(hash, nullptr) << "error " << os::kernel().GetLastError() << ", looked beside " << moduleFolder();
  EXPECT_NE(m.GetProcAddress(hash, "qzCfwGetHashValue"), nullptr);
  EXPECT_EQ(m.GetProcAddress(hash, "qzCfwNoSuchExport"), nullptr);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_PROC_NOT_FOUND);
  // A second load counts a reference; both frees succeed.
  os::HMODULE again = m.LoadLibraryA((moduleFolder() + "qzHash.dll").c_str());
  // The full path and the bare name must resolve to one module, so the handles are equal and two
  // frees balance two loads.
  EXPECT_EQ(again, hash);
  EXPECT_TRUE(m.FreeLibrary(again));
  EXPECT_TRUE(m.FreeLibrary(hash));

  EXPECT_EQ(m.LoadLibraryA("qzNoSuchModule.dll"), nullptr);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_MOD_NOT_FOUND);
  // Restricting the search to the application folder must not change the error code.
  EXPECT_EQ(m.LoadLibraryExA("qzNoSuchModule.dll", nullptr, os::LOAD_LIBRARY_SEARCH_APPLICATION_DIR), nullptr);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_MOD_NOT_FOUND);
}

TEST_P(Modules, Kernel32ExportsTheWow64Query) {
  os::Modules& m = os::modules();
  os::HMODULE k32 = m.LoadLibraryA("Kernel32.dll");
  ASSERT_NE(k32, nullptr);
  using Fn = os::BOOL (*)(os::HANDLE, os::BOOL*);
  auto isWow64 = reinterpret_cast<Fn>(m.GetProcAddress(k32, "IsWow64Process"));
  ASSERT_NE(isWow64, nullptr);
  // Starts as TRUE, so FALSE afterwards proves that the call wrote it.
  os::BOOL wow64 = os::TRUE;
  EXPECT_TRUE(isWow64(os::system().GetCurrentProcess(), &wow64));
  EXPECT_FALSE(wow64);  // a 64-bit process
  m.FreeLibrary(k32);
}

using System = qzconf::Backend;
QZCONF_ON_EVERY_BACKEND(System);

TEST_P(System, TheVersionRecordIsFilledByItsSizeField) {
  os::System& s = os::system();
  os::OSVERSIONINFOA v{};
  // The size field must be set before the call: it tells which form of the record the caller
  // supplied.
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(s.GetVersionExA(&v));
  EXPECT_EQ(v.dwPlatformId, os::VER_PLATFORM_WIN32_NT);
  EXPECT_GE(v.dwMajorVersion, 6u);

  os::OSVERSIONINFOEXA ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  // The extended record begins with the same fields as the short one, so it goes through the same
  // pointer type, and its larger size asks for the extra fields such as wProductType.
  ASSERT_TRUE(s.GetVersionExA(reinterpret_cast<os::OSVERSIONINFOA*>(&ex)));
  EXPECT_EQ(ex.dwMajorVersion, v.dwMajorVersion);
  EXPECT_TRUE(ex.wProductType == os::VER_NT_WORKSTATION || ex.wProductType == os::VER_NT_SERVER);

  os::OSVERSIONINFOA bad{};
  // 100 matches the size of neither record, so the call must refuse it.
  bad.dwOSVersionInfoSize = 100;
  EXPECT_FALSE(s.GetVersionExA(&bad));
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
}

TEST_P(System, SystemInfoIsA64BitMachine) {
  os::SYSTEM_INFO info{};
  os::system().GetSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, os::PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(info.dwPageSize, 4096u);
  EXPECT_GE(info.dwNumberOfProcessors, 1u);
  os::BOOL wow64 = os::TRUE;
  EXPECT_TRUE(os::system().IsWow64Process(os::system().GetCurrentProcess(), &wow64));
  EXPECT_FALSE(wow64);
}

TEST_P(System, TheLocalSystemSidIsTheWellKnownOne) {
  os::BYTE sid[68] = {};
  // Too small on purpose: the call fails but replaces 4 with the 12 bytes needed.
  DWORD size = 4;
  EXPECT_FALSE(os::system().CreateWellKnownSid(os::WinLocalSystemSid, nullptr, sid, &size));
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 12u);
  // The variable now holds 12; it is set back to the real capacity of 68.
  size = sizeof sid;
  ASSERT_TRUE(os::system().CreateWellKnownSid(os::WinLocalSystemSid, nullptr, sid, &size));
  // Revision 1, one sub-authority, the authority 5 as six big-endian bytes, then 18 as a
  // little-endian 32-bit number: 8 + 4 = 12 bytes.
  const os::BYTE localSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  ASSERT_EQ(size, 12u);
  EXPECT_EQ(std::memcmp(sid, localSystem, 12), 0);
  // 7 is neither TRUE nor FALSE, so an unwritten result fails. Both answers pass because
  // membership depends on the account running the test.
  os::BOOL member = 7;
  EXPECT_TRUE(os::system().CheckTokenMembership(nullptr, sid, &member));
  EXPECT_TRUE(member == os::TRUE || member == os::FALSE);
}

TEST_P(System, AnsiTextWidensWithItsTerminatorWhenAskedTo) {
  os::System& s = os::system();
  // With length -1 the terminator is counted, so 8 letters give 9. A zero output size only asks
  // for the room needed.
  EXPECT_EQ(s.MultiByteToWideChar(0, 0, "QzWfpApi", -1, nullptr, 0), 9);
  char16_t out[16] = {};
  EXPECT_EQ(s.MultiByteToWideChar(0, 0, "QzWfpApi", -1, out, 16), 9);
  EXPECT_EQ(std::u16string(out), u"QzWfpApi");
  EXPECT_EQ(s.MultiByteToWideChar(0, 0, "abc", 3, out, 16), 3);  // no terminator asked for
  // Four units cannot hold nine; the result is 0, not a shortened text.
  EXPECT_EQ(s.MultiByteToWideChar(0, 0, "QzWfpApi", -1, out, 4), 0);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
}

using Heap = qzconf::Backend;
QZCONF_ON_EVERY_BACKEND(Heap);

TEST_P(Heap, ZeroFilledBlocksGrowZeroFilledAndFree) {
  os::Heap& h = os::heap();
  auto* block = static_cast<std::uint8_t*>(h.HeapAlloc(h.GetProcessHeap(), os::HEAP_ZERO_MEMORY, 16));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0);
  // A non-zero fill tells kept bytes from newly cleared ones after the block grows.
  std::memset(block, 0xAB, 16);
  // Growing may move the block, so the old pointer is replaced by the returned one.
  block = static_cast<std::uint8_t*>(h.HeapReAlloc(h.GetProcessHeap(), os::HEAP_ZERO_MEMORY, block, 4096));
  ASSERT_NE(block, nullptr);
  // Byte 15 is the last old byte and must survive; bytes 16 and 4095 are the first and last new
  // ones and must be zero.
  EXPECT_EQ(block[15], 0xAB);
  EXPECT_EQ(block[16], 0);
  EXPECT_EQ(block[4095], 0);
  EXPECT_TRUE(h.HeapFree(h.GetProcessHeap(), 0, block));
}

}  // namespace
