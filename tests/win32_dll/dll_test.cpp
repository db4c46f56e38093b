// qzwfpapi.dll and the two outside modules as a service loads them: LoadLibrary, the real
// Windows backend, and the lines the bridge writes to its file.
#include <gtest/gtest.h>

// The seam's names before the platform headers, which define many of them as macros.
#include "common/debug_log_impl.h"
#include "support/wine.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path programFolder() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

unsigned threadsOfThisProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  unsigned n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

// The library loaded with QzPfw.ini beside the program turning the log on, into a scratch folder.
class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    logFolder_ = fs::temp_directory_path() / ("qzdll-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(logFolder_);
    std::string settings = "Enable=1\r\nLevel=4294967295\r\nLogFolder=" + logFolder_.string() +
                           "\r\nLogPrefix=qz\r\nLogFile=wfpapi\r\nLogExtension=log\r\n";
    std::ofstream(ini(), std::ios::binary) << "[ServiceSession]\r\n" << settings << "[InteractiveSession]\r\n" << settings;
  }
  void TearDown() override {
    if (library_) FreeLibrary(library_);
    SetEnvironmentVariableA("QZWFPAPI_PLATFORM", nullptr);
    std::error_code ec;
    fs::remove(ini(), ec);
    fs::remove_all(logFolder_, ec);
  }
  static fs::path ini() { return programFolder() / "QzPfw.ini"; }
  std::string log() const { return readAll(logFolder_ / "qzwfpapi.log"); }

  template <class Fn>
  Fn entry(const char* name) {
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library_, name)));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

  HMODULE library_ = nullptr;
  fs::path logFolder_;
};

TEST_F(LoadedLibrary, AttachStartsNoThreadAndInitialisationFailsAsDocumentedWithoutDrivers) {
  unsigned before = threadsOfThisProcess();
  library_ = LoadLibraryA("qzwfpapi.dll");
  ASSERT_NE(library_, nullptr) << GetLastError();
  EXPECT_EQ(threadsOfThisProcess(), before);
  EXPECT_NE(log().find("g_txnWaitTimeoutInMSec = "), std::string::npos) << log();

  auto initialize = entry<std::int32_t (*)()>("qzCfwChannelInitialize");
  auto finalize = entry<std::int32_t (*)()>("qzCfwChannelFinalize");
  ASSERT_TRUE(initialize && finalize);
  std::int32_t status = initialize();
  std::string text = log();
  // Without the product's drivers the devices do not open: -16.
  EXPECT_NE(text.find("[qzCfwChannelInitialize] NoTdiLwf = 1"), std::string::npos) << text;
  EXPECT_NE(text.find("[qzCfwChannelInitialize] qzCfwOpenChannel() return -16"), std::string::npos) << text;
  EXPECT_NE(text.find("!!! <QzWfpApi> "), std::string::npos) << text;
  EXPECT_NE(text.find("[qzCfwChannelInitialize] return " + std::to_string(status)), std::string::npos) << text;
  const bool calloutFailed = text.find("FwpmCalloutAdd0() return") != std::string::npos;
  if (qztest::underWine()) {
    // Wine's engine refuses every session (RPC_S_CANNOT_SUPPORT), so the provider, sublayer
    // and callout steps each stop at the open; no callout addition failed, so the registration
    // succeeds and -16 stands. Nothing reaches the calls Wine lacks.
    EXPECT_EQ(status, -16) << text;
    EXPECT_EQ(occurrences(text, "FwpmEngineOpen0: status[0x6e4]"), 3u) << text;
    EXPECT_FALSE(calloutFailed) << text;
  } else {
    // A real engine registers the objects; only a failed callout addition (no rights to the
    // engine, say) makes the result -22.
    EXPECT_EQ(status, calloutFailed ? -22 : -16) << text;
  }
  EXPECT_EQ(finalize(), 0);
}

TEST_F(LoadedLibrary, MemoryExportsUseTheProcessHeap) {
  library_ = LoadLibraryA("qzwfpapi.dll");
  ASSERT_NE(library_, nullptr);
  auto alloc = entry<void* (*)(size_t)>("qzCfwAlloc");
  auto realloc = entry<void* (*)(void*, size_t)>("qzCfwReAlloc");
  auto release = entry<std::int32_t (*)(void*)>("qzCfwFree");
  ASSERT_TRUE(alloc && realloc && release);
  auto* block = static_cast<unsigned char*>(alloc(8));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, block), 8u);  // a block of the process heap
  block[0] = 1;
  block = static_cast<unsigned char*>(realloc(block, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 1);
  EXPECT_EQ(block[63], 0);
  EXPECT_TRUE(release(block));
}

TEST_F(LoadedLibrary, TheEmulatedMachineIsChosenByTheEnvironment) {
  ASSERT_TRUE(SetEnvironmentVariableA("QZWFPAPI_PLATFORM", "emu"));
  library_ = LoadLibraryA("qzwfpapi.dll");
  ASSERT_NE(library_, nullptr);
  auto initialize = entry<std::int32_t (*)()>("qzCfwChannelInitialize");
  auto finalize = entry<std::int32_t (*)()>("qzCfwChannelFinalize");
  ASSERT_TRUE(initialize && finalize);
  // A fresh emulated machine has no product installed: qzHash.dll is missing there, while
  // the real backend finds it beside the program.
  EXPECT_EQ(initialize(), -2);
  EXPECT_EQ(finalize(), 0);
  EXPECT_EQ(log(), "");  // its log goes to the emulated bridge, not to the real one
}

// A text of a version resource's US-English Unicode string table, or "<none>".
std::string versionText(const std::vector<char>& info, const char* name) {
  std::string key = std::string("\\StringFileInfo\\040904b0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), key.c_str(), &value, &length) || value == nullptr) return "<none>";
  return std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
}

TEST_F(LoadedLibrary, EveryShippedBinaryCarriesTheProjectsVersionResource) {
  library_ = LoadLibraryA("qzwfpapi.dll");
  ASSERT_NE(library_, nullptr);
  using DriverVersion = std::int32_t (*)(std::uint32_t*, std::uint32_t*, std::uint32_t*, const char*);
  auto driverVersion = entry<DriverVersion>("qzCfwGetDriverVersion");
  ASSERT_TRUE(driverVersion);
  const unsigned version[] = {QZ_FILE_VERSION};  // major, minor, patch, tweak
  struct { const char* name; DWORD type; } files[] = {
      {"qzwfpapi.dll", VFT_DLL}, {"qzHash.dll", VFT_DLL}, {"QzDbg64.dll", VFT_DLL}, {"qzcfw.exe", VFT_APP}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    std::string path = (programFolder() / file.name).string();
    // The library's own reading, of the name alone as a service passes it (found beside the
    // program): the fourth part of the file version is the build. A file without the resource
    // gives -61 here.
    std::uint32_t major = ~0u, minor = ~0u, build = ~0u;
    ASSERT_EQ(driverVersion(&major, &minor, &build, file.name), 0);
    EXPECT_EQ(major, version[0]);
    EXPECT_EQ(minor, version[1]);
    EXPECT_EQ(build, version[3]);

    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_NE(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, (version[2] << 16) | version[3]);
    EXPECT_EQ(fixed->dwFileType, file.type);
    std::string dotted = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                         std::to_string(version[2]) + "." + std::to_string(version[3]);
    EXPECT_EQ(versionText(info, "CompanyName"), "Vestrix, Inc.");
    EXPECT_EQ(versionText(info, "ProductName"), "Vestrix KPL");
    EXPECT_EQ(versionText(info, "LegalCopyright"), "Copyright (C) Vestrix, Inc. All rights reserved.");
    EXPECT_EQ(versionText(info, "OriginalFilename"), file.name);
    EXPECT_EQ(versionText(info, "FileVersion"), dotted);
    EXPECT_EQ(versionText(info, "ProductVersion"), dotted);
  }
}

using Bridge = LoadedLibrary;

TEST_F(Bridge, WritesEveryLineToTheFileTheSettingsBlockNames) {
  HMODULE bridge = LoadLibraryA("QzDbg64.dll");
  ASSERT_NE(bridge, nullptr);
  using Init = int (*)(void**, const void*);
  using Trace = int (*)(void*, const SYSTEMTIME*, const char16_t*);
  using Uninit = int (*)(void*);
  auto init = reinterpret_cast<Init>(reinterpret_cast<void*>(GetProcAddress(bridge, "QzDbgInitialize")));
  auto trace = reinterpret_cast<Trace>(reinterpret_cast<void*>(GetProcAddress(bridge, "QzDbgTrace")));
  auto uninit = reinterpret_cast<Uninit>(reinterpret_cast<void*>(GetProcAddress(bridge, "QzDbgUninitialize")));
  ASSERT_TRUE(init && trace && uninit);

  auto put = [](char16_t* field, std::size_t n, const std::u16string& text) {
    ASSERT_LT(text.size(), n);
    std::memcpy(field, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  };
  QzCommon::QZ_DBG_SETTINGS_BLOCK block{};
  std::wstring folder = (logFolder_ / "bridge").wstring();
  put(block.logFolder, 260, std::u16string(folder.begin(), folder.end()));
  put(block.name, 32, u"QzWfpApi");
  put(block.logPrefix, 256, u"jlx");
  put(block.logExtension, 256, u"log");  // no file name: the log's name stands in

  void* handle = nullptr;
  ASSERT_EQ(init(&handle, &block), 0);
  ASSERT_NE(handle, nullptr);
  // No line yet, no file: a log that stays off leaves nothing behind.
  EXPECT_FALSE(std::filesystem::exists(logFolder_ / "bridge" / "jlxQzWfpApi.log"));
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(trace(handle, &now, u"first line \u00e9\r\n"), 0);
  EXPECT_EQ(trace(handle, &now, u"second line\r\n"), 0);
  EXPECT_EQ(uninit(handle), 0);
  EXPECT_EQ(readAll(logFolder_ / "bridge" / "jlxQzWfpApi.log"), "first line \xc3\xa9\r\nsecond line\r\n");

  put(block.logFolder, 260, u"Q:\\no\\such\\folder");
  handle = reinterpret_cast<void*>(1);
  EXPECT_NE(init(&handle, &block), 0);
  EXPECT_EQ(handle, nullptr);
  FreeLibrary(bridge);
}

}  // namespace
