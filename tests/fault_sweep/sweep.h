// The fault-injection sweep: an export runs once on a fresh machine to count the calls it makes
// through the seam (every part: heap, registry, files, devices, kernel objects, waits, modules,
// engine), then once per call position on a fresh machine with that one call failing. After
// each run: no crash (and, under the sanitizer presets, no report), a status the export may
// return, and the machine either back where it was or where the successful run left it:
// handles, heap blocks, threads, engine objects and sessions, registry, files, loaded modules and
// driver registrations.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "emu/machine.h"

namespace qzsweep {

// What the steps of one case share within a run.
struct Context {
  emu::Machine& machine;
  void* list = nullptr;  // a block an export handed out, freed by the case's undo
  std::uint32_t value = 0;
  std::vector<std::uint8_t> bytes = {};  // room an export fills, or the case's input
};

using Step = std::function<void(Context&)>;

// The statuses a run with a failed call may end with; 0 always may.
struct Allowed {
  std::set<std::int32_t> statuses;
  bool systemErrors = false;  // any positive Win32 error (allocation and named-mutex failures)
};

struct Case {
  const char* name;  // the test's name: letters, digits and underscores
  std::function<std::int32_t(Context&)> run;
  Allowed allowed;
  // Brings the library to where the export runs; not failed, not counted. Null: initialised.
  Step setup = {};
  // Releases what the export hands over or keeps by design (a list to free, a registration to
  // end), so that the machine can be compared; not failed.
  Step undo = {};
  std::int32_t succeeds = 0;  // the status of the run without a fault
  // How the export's engine work stands or falls: in one batch (every change or none), in one
  // batch per kind of object (providers, sublayers, callouts, filters), or with each filter in
  // a session of its own besides (any filter of the change may be done or not).
  enum class Batches { Whole, PerObjectKind, PerFilter } batches = Batches::Whole;
};

void PrintTo(const Case& c, std::ostream* os);

// Runs the case as the sweep does and reports every fault found as a test failure.
void Sweep(const Case& c);

// The common setups.
void Initialised(Context& c);
void InitialisedWithLwf(Context& c);  // the LWF device opened and answering with zeros

}  // namespace qzsweep
