// A case of this test program run as a process of its own, for what must happen at a process's
// start or end.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace qze2e {

// Runs the DISABLED_ case `name` (Suite.DISABLED_Case) of this program; its exit code.
inline DWORD runCaseInChild(const std::string& name) {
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
