// The uniform fault counter: one count over every fallible call of the machine, whatever its
// part, the engine's included.
#include "os/fwp.h"
#include "support/fixture.h"

namespace {

class SeamFaultsTest : public qztest::MachineTest {};

TEST_F(SeamFaultsTest, CountsEveryPartAndFailsTheNthCallWhateverItIs) {
  emu::Faults& faults = machine().faults();
  auto run = [&] {
    os::HKEY key = nullptr;
    os::LONG opened = os::registry().RegOpenKeyExA(os::hkeyLocalMachine(), "SOFTWARE", 0, os::KEY_READ, &key);
    if (opened == 0) os::registry().RegCloseKey(key);
    void* block = os::heap().HeapAlloc(os::heap().GetProcessHeap(), 0, 8);
    os::heap().HeapFree(os::heap().GetProcessHeap(), 0, block);
    os::HANDLE engine = nullptr;
    os::DWORD open = machine().bfe().FwpmEngineOpen0(nullptr, os::RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine);
    if (open == 0) machine().bfe().FwpmEngineClose0(engine);
    return std::vector<bool>{opened != os::ERROR_NOT_ENOUGH_MEMORY, block != nullptr, open == 0};
  };
  faults.clearSeamCalls();
  unsigned before = faults.seamCalls();
  EXPECT_EQ(run(), (std::vector<bool>{true, true, true}));
  // Releases (the key's and the heap block's, the engine's close) are not counted.
  EXPECT_EQ(faults.seamCalls() - before, 3u);
  EXPECT_EQ(faults.seamCallNames(), (std::vector<std::string>{"RegOpenKeyExA", "HeapAlloc", "FwpmEngineOpen0"}));

  for (unsigned n = 1; n <= 3; ++n) {
    faults.failSeamCall(n, os::ERROR_NOT_ENOUGH_MEMORY);
    std::vector<bool> expected{true, true, true};
    expected[n - 1] = false;
    EXPECT_EQ(run(), expected) << n;
    EXPECT_EQ(faults.failedSeamCall(), faults.seamCallNames()[n - 1]);
    faults.clearSeamCalls();
  }
  EXPECT_EQ(machine().bfe().counters().openSessions, 0u);
}

}  // namespace
