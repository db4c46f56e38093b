// Test fixtures: a fresh emulated machine per test, with or without the library attached.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "support/machine_flow_host.h"

namespace qztest {

// A fresh emulated machine, installed as the backend. The host executable's folder holds
// QzPfw.ini (log on at every level in both sessions), qzHash.dll and QzDbg64.dll unless a test removes them.
class MachineTest : public ::testing::Test {
 protected:
  MachineTest();
  ~MachineTest() override;

  emu::Machine& machine() { return *machine_; }
  // The machine as the cases shared with the end-to-end tests read it.
  MachineFlowHost& host() { return host_; }

  // Lines the emulated debugger bridge received, as UTF-8, each ending with "\r\n".
  std::vector<std::string> logLines() const;
  // Only the message part of each line (between "<QzWfpApi> " and " - file(line)\r\n").
  std::vector<std::string> logMessages() const;
  // True when some message contains the text.
  bool logged(const std::string& text) const;
  void clearLog();

 private:
  std::unique_ptr<emu::Machine> machine_;
  MachineFlowHost host_{*machine_};
};

// MachineTest with the library attached (process attach) before the test body and detached after.
class LibraryTest : public MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Detaches and attaches again: a fresh process of the same machine.
  void reattach();
};

}  // namespace qztest
