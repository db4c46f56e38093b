// Rule text parsing against a baseline that only splits the same text into lines, both walking
// the text as the pattern loader walks a part. Prints both throughputs and parse speed as a
// fraction of split speed, from the fastest of interleaved repetitions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rules/rules.h"

namespace {

// Sets the number of generated lines, the count BM_ParseLines must find valid and the figure main
// prints, so the three change together.
constexpr int kLines = 100000;

// A generated GSS rule text with a realistic mix of field forms; the macros it names are defined
// once, as the pattern's macro part would have done.
const std::string& ruleText() {
  // The static initializer runs once per process and defines the macros before it returns the
  // text, so no caller can hold lines whose NETn or PORTSn names are still undefined.
  static const std::string text = [] {
    for (int i = 0; i < 10; ++i)
      rules::ParseMacroDefinition(("NET" + std::to_string(i) + " = 10." + std::to_string(i) + ".0.0/16, 192.168." +
                                   std::to_string(i) + ".1:192.168." + std::to_string(i) + ".99")
                                      .c_str(),
                                  rules::kGssMacroMask);
    for (int i = 0; i < 5; ++i)
      rules::ParseMacroDefinition(("PORTS" + std::to_string(i) + " = 80, 443, " + std::to_string(8000 + i) + ":9000")
                                      .c_str(),
                                  rules::kGssMacroMask);

    // The fixed seed and plain modulo give one build the same text on each run, which keeps
    // results comparable between runs.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto octet = [&] { return std::to_string(pick(256)); };
    auto address = [&]() -> std::string {
      switch (pick(7)) {
        case 0: return "";
        case 1: return "NET" + std::to_string(pick(10));
        // The prefix length is 8 plus 0 to 16, so it runs from /8 to /24.
        case 2: return octet() + "." + octet() + ".0.0/" + std::to_string(8 + pick(17));
        case 3: return "10." + octet() + ".0.0/255.255.0.0";
        case 4: return octet() + "." + octet() + ".1.1:" + octet() + "." + octet() + ".2.2";
        case 5: return "!" + octet() + "." + octet() + "." + octet() + "." + octet();
        default: return pick(2) ? "%LocalIPAddress" : "%LocalNetwork";
      }
    };
    auto port = [&]() -> std::string {
      switch (pick(6)) {
        case 0: return "";
        case 1: return "-1";
        case 2: return std::to_string(pick(65536));
        case 3: return std::to_string(1024 + pick(1000)) + ":" + std::to_string(pick(1024));
        case 4: return "PORTS" + std::to_string(pick(5));
        default: return "!" + std::to_string(pick(1024));
      }
    };
    // The pick() bounds used with these three arrays (4, 7 and 3) are written by hand. Change them
    // with the arrays, as a larger bound would read past the end.
    static const char* const kTypes[] = {"ACCESS", "STREAM", "GENSTREAM", "access2"};
    static const char* const kProtocols[] = {"TCP", "udp", "ICMP", "ANY", "6", "17", "TCPUDP"};
    static const char* const kDirections[] = {"IN", "OUT", "ANY"};
    std::string out;
    for (int i = 0; i < kLines; ++i) {
      std::string line = std::string(kTypes[pick(4)]) + ", " + kProtocols[pick(7)] + ", " + address() + ", " +
                         address() + ", " + port() + ", " + port() + ", " + kDirections[pick(3)] + ", " +
                         std::to_string(pick(100)) + ", " + std::to_string(pick(3)) + ", , " +
                         (pick(2) ? "DROP" : "ACCEPT") + ", " + std::to_string(pick(10)) + ", ";
      // Two lines in three get this field. In the others the trailing comma above leaves it empty,
      // so the filler text added next keeps its position.
      if (pick(3) != 0) line += std::to_string(1 + pick(8)) + ":" + std::to_string(pick(65536)) + ":Signature " + std::to_string(i);
      // Three lines in five end in 20 to 59 copies of one letter, which varies the line length.
      if (pick(5) < 3) line += ", " + std::string(static_cast<std::size_t>(20 + pick(40)), static_cast<char>('a' + pick(26)));
      out += line + "\r\n";
    }
    return out;
  }();
  return text;
}

// The loader's walk: CR becomes NUL, LF ends a line. Calls line(start) for each line.
template <typename Line>
void walk(std::string& work, Line line) {
  // For "ab\r\n" the CR becomes a NUL that ends "ab", and the LF then triggers line("ab"). Text
  // after the last LF or NUL is never passed on, so the input must end with one.
  char* start = work.data();
  char* end = work.data() + work.size();
  for (char* p = start; p < end; ++p) {
    if (*p == '\r') {
      *p = '\0';
    } else if (*p == '\n' || *p == '\0') {
      *p = '\0';
      line(start);
      start = p + 1;
    }
  }
}

// Both sides start on a cache line: the walk is one tight byte loop whose speed moved by a third
// with where the rest of the program put it (16 bytes further on, the split ran at 1000 MB/s
// instead of 1450), so the ratio followed the layout of unrelated code.
[[gnu::aligned(64)]] void BM_SplitLines(benchmark::State& state) {
  const std::string& text = ruleText();
  std::string work;
  for (auto _ : state) {
    work = text;
    std::size_t lines = 0;
    walk(work, [&](const char* line) {
      benchmark::DoNotOptimize(line);
      ++lines;
    });
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

[[gnu::aligned(64)]] void BM_ParseLines(benchmark::State& state) {
  const std::string& text = ruleText();
  std::string work;
  std::size_t valid = 0;
  for (auto _ : state) {
    work = text;
    valid = 0;
    walk(work, [&](const char* line) {
      QZ_CFW_GSS_RULE rule{};
      std::uint32_t isException = 0;
      valid += rules::ParseGSScanRule(line, &rule, &isException) == rules::kGssRuleValid;
      benchmark::DoNotOptimize(rule);
    });
  }
  if (valid != kLines) state.SkipWithError("generated lines failed to parse");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both benchmarks need the same unit, because the reporter stores times in that unit and main
// divides them directly.
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's fastest repetition (CPU time, which other load on the machine disturbs
// least) for the throughputs and their ratio.
class FastestCpuReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double& best = fastest[run.run_name.function_name];
      const double t = run.GetAdjustedCPUTime();
      if (best == 0 || t < best) best = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> fastest;  // milliseconds per pass over the text
};

constexpr double kGoal = 0.35;

}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved in random order, so that both sides see the same machine load.
  qzbench::InitializeWithDefaults(argc, argv,
                                  {"--benchmark_repetitions=15", "--benchmark_enable_random_interleaving=true",
                                   "--benchmark_min_time=0.2"});
  ruleText();
  FastestCpuReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double split = reporter.fastest["BM_SplitLines"], parse = reporter.fastest["BM_ParseLines"];
  if (split > 0 && parse > 0) {
    const double megabytes = static_cast<double>(ruleText().size()) / 1e6;
    std::printf("split %.0f MB/s, parse %.0f MB/s (fastest repetitions, CPU time; %d lines, %.1f MB)\n",
                megabytes / (split / 1e3), megabytes / (parse / 1e3), kLines, megabytes);
    std::printf("parse speed / split speed = %.3f (goal >= %.2f: %s)\n", split / parse, kGoal,
                split / parse >= kGoal ? "holds" : "does not hold");
  }
  benchmark::Shutdown();
  return 0;
}
