// Installs and starts the Wine-hosted drivers as a kernel-driver service, or stops and removes
// them: the set-up and clean-up of the end-to-end tests under Wine.
//   qzemuhost-service start DRIVER.sys     (waits until the control device opens)
//   qzemuhost-service stop
// Exit code 0 when done; otherwise a message says which step failed and with what error.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "emu/wine/control.h"

namespace {

constexpr const wchar_t* kService = L"QzEmuHost";
constexpr DWORD kStartSeconds = 30;

int fail(const char* step, DWORD error) {
  std::fprintf(stderr, "qzemuhost-service: %s failed with error %lu\n", step, error);
  return 1;
}

bool controlDeviceOpens() {
  HANDLE h = CreateFileA(qzwine::kControlPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

std::wstring widen(const char* s) { return std::wstring(s, s + std::strlen(s)); }

// A start right after the prefix booted can time out (1053, then 1055 while the first attempt
// is still pending): it is tried again until the deadline.
int start(const char* driverPath) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return fail("OpenSCManager", GetLastError());
  std::wstring path = widen(driverPath);
  SC_HANDLE service = CreateServiceW(manager, kService, kService, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS) service = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS);
  if (!service) return fail("CreateService", GetLastError());
  DWORD error = 0;
  for (DWORD waited = 0; waited < kStartSeconds * 10; ++waited) {
    if (controlDeviceOpens()) {
      CloseServiceHandle(service);
      CloseServiceHandle(manager);
      return 0;
    }
    if (waited % 10 == 0 && !StartServiceW(service, 0, nullptr)) {
      error = GetLastError();
      if (error != ERROR_SERVICE_ALREADY_RUNNING && error != ERROR_SERVICE_REQUEST_TIMEOUT &&
          error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL && error != ERROR_SERVICE_DATABASE_LOCKED)
        return fail("StartService", error);
    }
    Sleep(100);
  }
  return fail("waiting for \\\\.\\QzEmuControl (last StartService error)", error);
}

int stop() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return fail("OpenSCManager", GetLastError());
  SC_HANDLE service = OpenServiceW(manager, kService, SERVICE_ALL_ACCESS);
  if (!service) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 0 : fail("OpenService", GetLastError());
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  BOOL deleted = DeleteService(service);
  DWORD error = GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return deleted || error == ERROR_SERVICE_MARKED_FOR_DELETE ? 0 : fail("DeleteService", error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "start") == 0) return start(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "stop") == 0) return stop();
  std::fprintf(stderr, "usage: qzemuhost-service start DRIVER.sys | stop\n");
  return 2;
}
