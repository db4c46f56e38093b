#include "support/fixture.h"

#include "entry/entry.h"

namespace qztest {

MachineTest::MachineTest() : machine_(std::make_unique<emu::Machine>()) {
  machine_->installProduct();
  // Both sections, so that the log is on whichever session the process turns out to be in.
  machine_->fs().writeFile(machine_->identity().hostFolder() + "QzPfw.ini",
                           "[ServiceSession]\r\nEnable=1\r\nLevel=0xFFFFFFFF\r\n"
                           "[InteractiveSession]\r\nEnable=1\r\nLevel=0xFFFFFFFF\r\n");
  machine_->install();
}

MachineTest::~MachineTest() { machine_->uninstall(); }

std::vector<std::string> MachineTest::logLines() const { return machine_->bridge().linesUtf8(); }

std::vector<std::string> MachineTest::logMessages() const {
  std::vector<std::string> messages;
  for (const std::string& line : logLines()) {
    std::size_t start = line.find("> ");
    std::size_t end = line.rfind(" - ");
    if (start == std::string::npos || end == std::string::npos || end < start) continue;
    messages.push_back(line.substr(start + 2, end - start - 2));
  }
  return messages;
}

bool MachineTest::logged(const std::string& text) const {
  for (const std::string& m : logMessages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

void MachineTest::clearLog() { machine_->bridge().clear(); }

void LibraryTest::SetUp() { entry::attach(); }
void LibraryTest::TearDown() { entry::detach(); }

void LibraryTest::reattach() {
  entry::detach();
  entry::attach();
}

}  // namespace qztest
