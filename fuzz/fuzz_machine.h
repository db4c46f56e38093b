// The machine the rule and pattern targets run on: the product installed with room for four GSS
// exception rules, the library attached and its channel initialised; and its end.
#pragma once

#include <memory>

#include "emu/machine.h"
#include "entry/entry.h"
#include "fuzz_common.h"
#include "qzwfpapi.h"

namespace qzfuzz {

inline std::unique_ptr<emu::Machine> StartMachine() {
  auto machine = std::make_unique<emu::Machine>();
  machine->installProduct();
  machine->registry().setDword("SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters", "MaxGssException", 4);
  machine->install();
  entry::attach();
  check(qzCfwChannelInitialize() == 0);
  return machine;
}

inline void StopMachine(emu::Machine& machine) {
  qzCfwChannelFinalize();
  entry::detach();
  machine.uninstall();
}

}  // namespace qzfuzz
