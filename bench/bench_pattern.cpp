// Firewall patterns: loading a pattern of 10,000 and of 100,000 lines, against the same lines
// given to the rule commands directly from memory. Prints the ratios and whether each goal holds.
// Both sizes have one shape: half macro definitions, half GSS scan rules, rule i naming macro i.
// Rule indices are 16-bit, so 100,000 lines stay within them only split this way: 50,000 macros
// take indices 1 to 50,000 and 50,000 rules 11 to 50,010 (above the exception limit of 10).
// Each run has a newly installed machine of its own, whatever ran before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pattern/container.h"
#include "pattern/rule_pattern.h"
#include "qzwfpapi.h"
#include "rules/rules.h"

namespace {

constexpr std::uint16_t kLimit = 10;

std::unique_ptr<qzbench::LibraryHost> g_host;

// Every run starts on a newly installed machine: a 10,000-line run after a 100,000-line one
// measured about 40% slower on the machine that run left behind than on a new one.
qzbench::LibraryHost& FreshHost() {
  g_host.reset();
  g_host = std::make_unique<qzbench::LibraryHost>([](emu::Machine& m) {
    m.registry().setDword("SYSTEM\\CurrentControlSet\\Services\\qzwfp\\Parameters", "MaxGssException", kLimit);
  });
  return *g_host;
}

struct Lines {
  std::vector<std::string> macros, rules;
};

// Distinct definitions and rules: rule i names macro i.
Lines MakeLines(std::size_t total) {
  Lines l;
  for (std::size_t i = 0; i < total / 2; ++i) {
    l.macros.push_back("M" + std::to_string(i) + " = 10." + std::to_string(i >> 16 & 0xFF) + "." +
                       std::to_string(i >> 8 & 0xFF) + "." + std::to_string(i & 0xFF));
    l.rules.push_back("STREAM,TCP,M" + std::to_string(i) + ",,," + std::to_string(1 + i % 60000) +
                      ",OUT,1,0,0,DROP,0,1:100:probe,GET /" + std::to_string(i));
  }
  return l;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += line + "\n";
  return s;
}

// The bytes of the pattern file of `total` lines, sealed once per size.
const std::string& PatternBytes(std::size_t total) {
  static std::map<std::size_t, std::string> files;
  std::string& file = files[total];
  if (!file.empty()) return file;
  const Lines l = MakeLines(total);
  pattern::PackFormat1Container({{QZ_CFW_PATTERN_ENTRY_GSS_MACROS, Joined(l.macros)},
                                 {QZ_CFW_PATTERN_ENTRY_GSS_RULES, Joined(l.rules)}},
                                7, &file);
  return file;
}

void BM_Load(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  const std::string path = "C:\\patterns\\bench" + std::to_string(total) + ".ptn";
  for (auto _ : state) {
    state.PauseTiming();
    FreshHost().machine().fs().writeFile(path, PatternBytes(total));
    state.ResumeTiming();
    if (qzCfwLoadPatternFile(path.c_str()) != 0) state.SkipWithError("load failed");
  }
}

// The same lines to qzCfwAddRule from memory: the parsing and the filters, without the file.
void BM_Raw(benchmark::State& state) {
  const Lines l = MakeLines(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    FreshHost();
    state.ResumeTiming();
    std::uint16_t n = 1;
    for (const std::string& m : l.macros) qzCfwAddRule(1, n++, QZ_CFW_RULE_TYPE_MACRO_GSS, m.c_str(), nullptr, 0);
    n = kLimit + 1;
    for (const std::string& r : l.rules)
      if (qzCfwAddRule(1, n++, QZ_CFW_RULE_TYPE_GSS, r.c_str(), nullptr, 0) != 0) state.SkipWithError("add failed");
  }
}

void Fastest(benchmark::internal::Benchmark* b) {
  qzbench::Fastest(b);
  b->Iterations(1);
}

BENCHMARK(BM_Load)->Arg(10000)->Arg(100000)->Apply(Fastest);
BENCHMARK(BM_Raw)->Arg(10000)->Arg(100000)->Apply(Fastest);

class RatioReporter : public qzbench::FastestReporter {
 public:
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double small = times_["BM_Load"][10000] / 10000, large = times_["BM_Load"][100000] / 100000;
    if (small > 0 && large > 0)
      std::printf("\nload, cost per line at 100,000 lines / at 10,000 lines: %.2fx (goal <= 1.20: %s)\n", large / small,
                  large / small <= 1.2 ? "holds" : "missed");
    for (const auto& [lines, load] : times_["BM_Load"]) {
      const double raw = times_["BM_Raw"][lines];
      if (load > 0 && raw > 0)
        std::printf("load speed against the rule commands from memory, %lld lines: %.2fx (goal >= 0.50: %s)\n", lines,
                    raw / load, raw / load >= 0.5 ? "holds" : "missed");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  qzbench::InitializeInterleaved(argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_host.reset();  // before the library's own statics go
  benchmark::Shutdown();
  return 0;
}
