// Who the emulated host and its one process are.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os/types.h"

namespace emu {

class Identity {
 public:
  os::DWORD majorVersion = 10;
  os::DWORD minorVersion = 0;
  os::DWORD buildNumber = 19045;
  os::DWORD platformId = os::VER_PLATFORM_WIN32_NT;
  os::BYTE productType = os::VER_NT_WORKSTATION;
  os::WORD architecture = os::PROCESSOR_ARCHITECTURE_AMD64;
  bool wow64 = false;
  bool versionQueryFails = false;
  os::DWORD sessionId = 0;  // the service session
  bool localSystemToken = true;
  os::DWORD processId = 0x1a0;
  std::string hostExecutable = "C:\\Program Files\\Vestrix\\PFW\\QzPfw.exe";
  std::string libraryPath = "C:\\Program Files\\Vestrix\\PFW\\qzwfpapi.dll";
  std::string currentDirectory = "C:\\Users\\Public";
  std::vector<std::string> searchPath = {"C:\\Tools"};
  std::string systemDirectory = "C:\\Windows\\System32";
  std::string windowsDirectory = "C:\\Windows";
  std::optional<os::SYSTEMTIME> fixedTime;  // local time, when a test needs it fixed

  // The host executable's folder, ending with a backslash.
  std::string hostFolder() const { return hostExecutable.substr(0, hostExecutable.rfind('\\') + 1); }
};

}  // namespace emu
