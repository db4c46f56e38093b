// A case of this test program run as a process of its own, for what must happen at a process's
// start or end.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

namespace qze2e {

// Wine reports the Windows version `version` (a name of Wine's: "winxp", "win7") to the
// programs of this program's name started while the value lives.
class WineVersion {
 public:
  explicit WineVersion(const char* version) {
    if (version == nullptr) return;
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string name(program);
    key_ = "Software\\Wine\\AppDefaults\\" + name.substr(name.find_last_of('\\') + 1);
    RegSetKeyValueA(HKEY_CURRENT_USER, key_.c_str(), "Version", REG_SZ, version, static_cast<DWORD>(std::strlen(version) + 1));
  }
  ~WineVersion() {
    if (!key_.empty()) RegDeleteTreeA(HKEY_CURRENT_USER, key_.c_str());
  }
  WineVersion(const WineVersion&) = delete;
  WineVersion& operator=(const WineVersion&) = delete;

 private:
  std::string key_;
};

// Runs the DISABLED_ case `name` (Suite.DISABLED_Case) of this program, on the Windows version
// `version` when given; its exit code.
inline DWORD runCaseInChild(const std::string& name, const char* version = nullptr) {
  WineVersion reported(version);
  char program[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, program, MAX_PATH);
  std::string command =
      std::string("\"") + program + "\" --gtest_also_run_disabled_tests --gtest_filter=" + name;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    ADD_FAILURE() << "CreateProcess: " << GetLastError();
    return 1;
  }
  DWORD code = 1;
  if (WaitForSingleObject(child.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(child.hProcess, &code);
  else ADD_FAILURE() << name << " did not end";
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return code;
}

}  // namespace qze2e
