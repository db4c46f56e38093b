#include "backend.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "emu/machine.h"
#include "version_numbers.h"

#ifdef _WIN32
#include "os/win32/win32.h"

#include <windows.h>
#endif

namespace qzconf {
namespace {

constexpr const char* kRegistryRoot = "SOFTWARE\\QzwfpapiConformance";
std::atomic<unsigned> g_serial{0};

std::string uniqueName() {
  return std::to_string(static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007)) +
         "-" + std::to_string(g_serial++);
}

#ifndef _WIN32
// A PE-less file that carries the fixed version block as a version resource would.
std::string syntheticVersionedFile() {
  const std::uint32_t file[] = {QZCONF_FILE_VERSION}, product[] = {QZCONF_PRODUCT_VERSION};
  os::VS_FIXEDFILEINFO info{};
  info.dwSignature = 0xFEEF04BD;
  info.dwStrucVersion = 0x00010000;
  info.dwFileVersionMS = file[0] << 16 | file[1];
  info.dwFileVersionLS = file[2] << 16 | file[3];
  info.dwProductVersionMS = product[0] << 16 | product[1];
  info.dwProductVersionLS = product[2] << 16 | product[3];
  std::string bytes = "MZ" + std::string(62, '\0') + "VS_VERSION_INFO";
  bytes.append(reinterpret_cast<const char*>(&info), sizeof info);
  return bytes;
}
#endif

#ifdef _WIN32
std::string exeFolder() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string p(path, n);
  return p.substr(0, p.find_last_of('\\') + 1);
}
#endif

}  // namespace

std::vector<std::string> backends() {
#ifdef _WIN32
  return {"emu", "win32"};
#else
  return {"emu"};
#endif
}

struct Backend::State {
  std::unique_ptr<emu::Machine> machine;
  os::Platform platform;
  std::filesystem::path hostScratch;  // win32: the real folder
};

void Backend::SetUp() {
  state_ = std::make_shared<State>();
  std::string unique = uniqueName();
  registryPath_ = std::string(kRegistryRoot) + "\\" + unique;
  if (emulated()) {
    state_->machine = std::make_unique<emu::Machine>();
    state_->machine->installProduct();
    state_->machine->install();
    scratch_ = "C:\\Scratch\\" + unique + "\\";
    std::filesystem::create_directories(*state_->machine->fs().hostPath(scratch_));
    moduleFolder_ = state_->machine->identity().hostFolder();
    return;
  }
#ifdef _WIN32
  state_->platform = os::win32::platform(GetModuleHandleA(nullptr));
  os::install(&state_->platform);
  state_->hostScratch = std::filesystem::temp_directory_path() / ("qzconf-" + unique);
  std::filesystem::create_directories(state_->hostScratch);
  scratch_ = state_->hostScratch.string() + "\\";
  moduleFolder_ = exeFolder();
#endif
}

void Backend::TearDown() {
  if (state_->machine) {
    state_->machine->uninstall();
    return;
  }
#ifdef _WIN32
  os::install(nullptr);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, registryPath_.c_str());
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kRegistryRoot);  // only when no other run is using it
  std::error_code ec;
  std::filesystem::remove_all(state_->hostScratch, ec);
#endif
}

std::string Backend::versionedFile() {
  std::string path = scratch_ + "versioned.dll";
#ifdef _WIN32
  // The DLL windres gave a VERSIONINFO resource, whichever backend reads it.
  std::ifstream in(exeFolder() + "qzconf_version.dll", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  EXPECT_FALSE(bytes.str().empty()) << "qzconf_version.dll missing beside the test program";
  writeFile(path, bytes.str());
#else
  writeFile(path, syntheticVersionedFile());
#endif
  return path;
}

void Backend::writeFile(const std::string& path, const std::string& bytes) {
  os::FILE* f = os::files().fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(os::files().fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  EXPECT_EQ(os::files().fclose(f), 0);
}

std::string Backend::readFile(const std::string& path) {
  os::FILE* f = os::files().fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  std::string bytes;
  char buffer[4096];
  for (os::SIZE_T n; (n = os::files().fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  os::files().fclose(f);
  return bytes;
}

}  // namespace qzconf
