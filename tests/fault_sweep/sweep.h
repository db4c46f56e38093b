// The fault-injection sweep: an export runs once on a fresh machine to count the calls it makes
// through the seam (every part: heap, registry, files, devices, kernel objects, waits, modules,
// engine), then once per call position on a fresh machine with that one call failing. After
// each run, before the case's undo step: no crash (and, under the sanitizer presets, no report),
// one of the statuses the case lists, and the machine where that status says it is: as before
// the run after a failure, as the successful run left it after a success. Both cover handles,
// heap blocks, threads, engine objects and sessions, registry, files, loaded modules, driver
// registrations, the drivers' stores and the library's own memory. After the undo nothing may
// be left that neither run leaves. A run that failed runs again with every call after the
// failed one failing too (its undo fails): no crash, and still a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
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

// The statuses a run with a failed call may end with; 0 only when listed (a call whose failure
// the export passes over by design).
struct Allowed {
  std::set<std::int32_t> statuses;
  bool systemErrors = false;  // any positive Win32 error (allocation and named-mutex failures)
};

// Everything a run may leave behind.
struct Footprint {
  std::size_t handles = 0, heapBlocks = 0, threads = 0;
  std::size_t sessions = 0, enumHandles = 0, engineBlocks = 0;
  unsigned hashLoads = 0, bridgeLoads = 0;
  std::vector<std::uint32_t> eventRegistrations;
  std::string engine, registry, files;
  std::string providers, sublayers, callouts, filters;  // the keys of each kind
  std::string drivers;  // the WFP driver's rule, macro, Teredo, settings and application-list stores
  std::string library;  // the library's macro list, rule-set order, exception store and switches

  bool operator==(const Footprint&) const = default;
  // Equal but for the engine objects, whose kinds each equal one of the two; with
  // `filterByFilter`, the filters only lie between the two (those both have, and some of the
  // others).
  bool equalByKind(const Footprint& a, const Footprint& b, bool filterByFilter) const;
  // The fields in which `after` differs from this one.
  std::string diff(const Footprint& after) const;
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
  // Clears in a footprint what a run with a failed call and this status may leave either way
  // (what the export's behaviour lets stay, such as a filter that is logged and passed over);
  // applied to the faulted run and to the runs it is compared with. Null: nothing.
  std::function<void(Footprint&, std::int32_t status)> mayDiffer = {};
  // A stub that must make no seam call and change nothing; any other case must make one.
  bool touchesNothing = false;
  // With every call after the failed one failing too, the export may still end as it succeeds
  // (it counts only some of its steps' failures, and those never ran).
  bool laterFailuresMayPass = false;
};

void PrintTo(const Case& c, std::ostream* os);

// Drops from a footprint's text each line that starts with one of the prefixes (for allowances).
void dropLines(std::string& text, std::initializer_list<const char*> prefixes);

// Runs the case as the sweep does and reports every fault found as a test failure.
void Sweep(const Case& c);

// The common setups.
void Initialised(Context& c);
void InitialisedWithLwf(Context& c);  // the LWF device opened and answering with zeros

}  // namespace qzsweep
