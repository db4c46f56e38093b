// What the library benchmarks share: a machine with the library loaded, the fastest-of-N
// reporting, and interleaved repetitions.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "channel/channel.h"
#include "emu/machine.h"
#include "entry/entry.h"
#include "qzwfpapi.h"

namespace qzbench {

// A machine with the product installed, the debug log off, and the library attached and
// initialised. `configure` runs after the product is installed and before the machine starts.
class LibraryHost {
 public:
  explicit LibraryHost(const std::function<void(emu::Machine&)>& configure = {}) {
    machine_.installProduct();
    machine_.writeLogSettings("ServiceSession", false, 0);
    if (configure) configure(machine_);
    machine_.install();
    entry::attach();
    qzCfwChannelInitialize();
  }
  ~LibraryHost() {
    qzCfwChannelFinalize();
    entry::detach();
    machine_.uninstall();
  }
  LibraryHost(const LibraryHost&) = delete;
  LibraryHost& operator=(const LibraryHost&) = delete;

  emu::Machine& machine() { return machine_; }
  // The journals grow with every request; a benchmark clears them alike on both sides.
  void trim() {
    machine_.qzwfp().clearJournal();
    machine_.journal().clear();
  }

 private:
  emu::Machine machine_;
};

// The fastest of several repetitions is the least disturbed by other load on the machine.
inline void Fastest(benchmark::internal::Benchmark* b, int repetitions = 5) {
  b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(repetitions)->ReportAggregatesOnly(true);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Shows only the "min" aggregate of each benchmark and keeps its real time by function name and
// argument, for the ratios a benchmark prints when the runs end.
class FastestReporter : public benchmark::ConsoleReporter {
 public:
  FastestReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "min") continue;
      shown.push_back(r);
      if (!r.error_occurred) times_[r.run_name.function_name][std::stoll(r.run_name.args)] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(shown);
  }

 protected:
  std::map<std::string, std::map<long long, double>> times_;
};

// Initialises Google Benchmark with `defaults` (flags such as "--benchmark_repetitions=3") put
// before the command line's own arguments, so that the command line still wins.
inline void InitializeWithDefaults(int argc, char** argv, std::initializer_list<const char*> defaults) {
  std::vector<char*> args(argv, argv + argc);
  std::vector<std::string> flags(defaults.begin(), defaults.end());
  for (std::size_t i = 0; i < flags.size(); ++i) args.insert(args.begin() + 1 + static_cast<long>(i), flags[i].data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

// Initialises Google Benchmark with the repetitions of every benchmark interleaved in random
// order, so that both sides of a ratio see the same machine load; the command line still wins.
inline void InitializeInterleaved(int argc, char** argv) {
  InitializeWithDefaults(argc, argv, {"--benchmark_enable_random_interleaving=true"});
}

}  // namespace qzbench
