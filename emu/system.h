// Version, architecture, time and token queries, answered from the machine's identity.
#pragma once

#include "emu/util.h"
#include "os/os.h"

namespace emu {

class Identity;
class Kernel;

class System final : public os::System {
 public:
  System(Identity& identity, Kernel& kernel, Faults& faults);
  os::BOOL GetVersionExA(os::OSVERSIONINFOA* info) override;
  void GetSystemInfo(os::SYSTEM_INFO* info) override;
  os::BOOL IsWow64Process(os::HANDLE process, os::BOOL* wow64) override;
  os::HANDLE GetCurrentProcess() override;
  void GetLocalTime(os::SYSTEMTIME* time) override;
  os::BOOL CreateWellKnownSid(int type, const void* domainSid, void* sid, os::DWORD* sidSize) override;
  os::BOOL CheckTokenMembership(os::HANDLE token, const void* sid, os::BOOL* isMember) override;
  int MultiByteToWideChar(os::UINT codePage, os::DWORD flags, const char* text, int length, char16_t* out,
                          int outLength) override;
  // Latin-1 stands in for the ANSI code page; '?' for what it lacks.
  int WideCharToMultiByte(os::UINT codePage, os::DWORD flags, const char16_t* text, int length, char* out,
                          int outLength) override;
  // Lead bytes of the ANSI code page set with setAnsiCodePage: none for the default (1252), the
  // documented ranges for the double-byte code pages 932, 936, 949 and 950.
  os::BOOL IsDBCSLeadByte(os::BYTE c) override;

  // Control surface: the code page whose lead bytes IsDBCSLeadByte reports (text conversion
  // stays Latin-1).
  void setAnsiCodePage(os::UINT codePage) { ansiCodePage_ = codePage; }

 private:
  os::UINT ansiCodePage_ = 1252;
  Identity& identity_;
  Kernel& kernel_;
  Faults& faults_;
};

}  // namespace emu
