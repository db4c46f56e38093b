// The emulated filtering engine at scale: filter add, delete by id (random filters, and a rule's
// filters together as the library deletes them), and enumeration of one layer, with 10k, 100k and
// 1M filters in the engine. Prints the cost per operation at 1M against 10k (goal: at most 2;
// random deletes, bounded by memory, at most about three cache misses more than at 10k) and the
// bytes each filter costs. Each figure is the best of the repetitions.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "emu/bfe/arena.h"
#include "emu/bfe/engine.h"
#include "emu/bfe/layer_fields.h"

namespace {

using namespace os;
using emu::bfe::Engine;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 1000;         // operations per timed iteration
constexpr std::size_t kMeasuredLayer = 1000; // filters in the enumerated layer, at every size
constexpr std::size_t kRule = 10;            // filters a rule adds, one after the other
const GUID kProvider{0x0b0e0c0d, 1, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
const GUID kSublayer{0x0b0e0c0d, 2, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
const GUID& kEnumerated = FWPM_LAYER_STREAM_V4;
using Rule = std::array<UINT64, kRule>;  // a rule's filter ids, in order of addition

// A filter like the library's rule filters: a name, its provider and sublayer, a weight index,
// a remote address with mask and a remote port.
class FilterMaker {
 public:
  FilterMaker() {
    conds_[0].fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
    conds_[0].matchType = FWP_MATCH_EQUAL;
    conds_[0].conditionValue.type = FWP_UINT16;
    conds_[1].fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    conds_[1].matchType = FWP_MATCH_EQUAL;
    conds_[1].conditionValue.type = FWP_V4_ADDR_MASK;
    conds_[1].conditionValue.v4AddrMask = &addr_;
    f_.displayData.name = name_;
    f_.displayData.description = name_;
    f_.providerKey = const_cast<GUID*>(&kProvider);
    f_.subLayerKey = kSublayer;
    f_.weight.type = FWP_UINT8;
    f_.weight.uint8 = 7;
    f_.action.type = FWP_ACTION_BLOCK;
    f_.numFilterConditions = 2;
    f_.filterCondition = conds_;
  }
  // Whether the layer offers the fields the filter names, with an IPv4 address.
  static bool fits(const GUID& layer) {
    const emu::bfe::LayerField* address = emu::bfe::layerField(layer, FWPM_CONDITION_IP_REMOTE_ADDRESS);
    return emu::bfe::layerField(layer, FWPM_CONDITION_IP_REMOTE_PORT) != nullptr && address != nullptr &&
           address->takes(FWP_V4_ADDR_MASK);
  }
  const FWPM_FILTER0& make(const GUID& layer, std::uint32_t n) {
    f_.layerKey = layer;
    conds_[0].conditionValue.uint16 = static_cast<UINT16>(n);
    addr_ = {0x0a000000u | (n & 0xFFFFFF), 0xFFFFFFFFu};
    return f_;
  }

 private:
  char16_t name_[32] = u"Vestrix bench filter";
  FWP_V4_ADDR_AND_MASK addr_{};
  FWPM_FILTER_CONDITION0 conds_[2]{};
  FWPM_FILTER0 f_{};
};

// Bytes the heap has handed out, with the blocks it maps on its own and the engine's own
// huge-page blocks.
std::size_t heapBytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd + emu::bfe::hugeBytesInUse();
}

// Bytes per filter by population size: all the heap grew by, and the filters' own records.
std::map<long, std::pair<double, double>> g_bytes;

// An engine holding n filters: kMeasuredLayer of them in the enumerated layer, spread evenly
// through the others' order of addition; the rest round-robin over the other layers.
struct Population {
  explicit Population(std::size_t n) : size(n) {
    engine.setJournalLimit(0);
    FWPM_SESSION0 s{};
    engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h);
    FWPM_PROVIDER0 p{};
    p.providerKey = kProvider;
    p.displayData.name = const_cast<char16_t*>(u"bench provider");
    engine.FwpmProviderAdd0(h, &p, nullptr);
    FWPM_SUBLAYER0 sl{};
    sl.subLayerKey = kSublayer;
    sl.displayData.name = const_cast<char16_t*>(u"bench sublayer");
    sl.providerKey = const_cast<GUID*>(&kProvider);
    engine.FwpmSubLayerAdd0(h, &sl, nullptr);
    for (auto& l : emu::bfe::knownLayers())
      if (l.key != kEnumerated && FilterMaker::fits(l.key)) otherLayers.push_back(l.key);
    others.reserve(n + kBatch);
    rules.reserve(n / kRule + kBatch);

    const std::size_t before = heapBytes();
    const std::size_t every = n / kMeasuredLayer;
    engine.FwpmTransactionBegin0(h, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (i % every == 0 && measured < kMeasuredLayer) {
        add(kEnumerated, static_cast<std::uint32_t>(i));
        ++measured;
      } else {
        others.push_back(add(nextOtherLayer(), static_cast<std::uint32_t>(i)));
      }
    }
    engine.FwpmTransactionCommit0(h);
    for (std::size_t i = 0; i + kRule <= others.size(); i += kRule)
      std::copy_n(others.begin() + static_cast<long>(i), kRule, rules.emplace_back().begin());
    g_bytes[n] = {double(heapBytes() - before) / double(n), double(engine.counters().filterBytes) / double(n)};
  }
  ~Population() { engine.FwpmEngineClose0(h); }

  const GUID& nextOtherLayer() { return otherLayers[next++ % otherLayers.size()]; }
  UINT64 add(const GUID& layer, std::uint32_t n) {
    UINT64 id = 0;
    if (engine.FwpmFilterAdd0(h, &maker.make(layer, n), nullptr, &id) != 0) ++failedAdds;
    return id;
  }

  std::size_t size;
  Engine engine;
  HANDLE h = nullptr;
  FilterMaker maker;
  std::vector<GUID> otherLayers;
  std::size_t next = 0;
  std::size_t measured = 0;
  std::size_t failedAdds = 0;  // a benchmark whose adds fail measures nothing
  std::vector<UINT64> others;             // ids outside the enumerated layer, in order of addition
  std::vector<Rule> rules;  // runs of kRule of them, as a rule's filters
  std::mt19937_64 rng{42};
};

std::unique_ptr<Population> g_population;
std::string g_populationFor;

// One population per benchmark and size, so that one benchmark's churn does not shape another's.
Population& population(const char* family, std::size_t n) {
  std::string tag = std::string(family) + "/" + std::to_string(n);
  if (!g_population || g_populationFor != tag) {
    g_population.reset();
    g_population = std::make_unique<Population>(n);
    g_populationFor = tag;
  }
  return *g_population;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void FilterAdd(benchmark::State& state) {
  Population& p = population("FilterAdd", static_cast<std::size_t>(state.range(0)));
  std::vector<UINT64> added(kBatch);
  for (auto _ : state) {
    auto t0 = Clock::now();
    p.engine.FwpmTransactionBegin0(p.h, 0);
    for (std::size_t i = 0; i < kBatch; ++i)
      added[i] = p.add(p.nextOtherLayer(), static_cast<std::uint32_t>(i));
    p.engine.FwpmTransactionCommit0(p.h);
    state.SetIterationTime(seconds(t0, Clock::now()));
    p.engine.FwpmTransactionBegin0(p.h, 0);
    for (UINT64 id : added) p.engine.FwpmFilterDeleteById0(p.h, id);
    p.engine.FwpmTransactionCommit0(p.h);
  }
  if (p.failedAdds != 0) state.SkipWithError("a filter add failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

void FilterDeleteById(benchmark::State& state) {
  Population& p = population("FilterDeleteById", static_cast<std::size_t>(state.range(0)));
  std::vector<UINT64> doomed(kBatch);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {  // random filters of the population
      std::size_t k = p.rng() % p.others.size();
      doomed[i] = p.others[k];
      p.others[k] = p.others.back();
      p.others.pop_back();
    }
    auto t0 = Clock::now();
    p.engine.FwpmTransactionBegin0(p.h, 0);
    for (UINT64 id : doomed) p.engine.FwpmFilterDeleteById0(p.h, id);
    p.engine.FwpmTransactionCommit0(p.h);
    state.SetIterationTime(seconds(t0, Clock::now()));
    p.engine.FwpmTransactionBegin0(p.h, 0);
    for (std::size_t i = 0; i < kBatch; ++i) p.others.push_back(p.add(p.nextOtherLayer(), static_cast<std::uint32_t>(i)));
    p.engine.FwpmTransactionCommit0(p.h);
  }
  if (p.failedAdds != 0) state.SkipWithError("a filter add failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// The library deletes a rule's filters together: ids that were added one after the other,
// read from one list as the driver's reply holds them.
void FilterDeleteRuleOrder(benchmark::State& state) {
  Population& p = population("FilterDeleteRuleOrder", static_cast<std::size_t>(state.range(0)));
  std::vector<Rule> doomed(kBatch / kRule);
  for (auto _ : state) {
    for (Rule& rule : doomed) {
      std::size_t k = p.rng() % p.rules.size();
      rule = p.rules[k];
      p.rules[k] = p.rules.back();
      p.rules.pop_back();
    }
    auto t0 = Clock::now();
    p.engine.FwpmTransactionBegin0(p.h, 0);
    for (auto& rule : doomed)
      for (UINT64 id : rule) p.engine.FwpmFilterDeleteById0(p.h, id);
    p.engine.FwpmTransactionCommit0(p.h);
    state.SetIterationTime(seconds(t0, Clock::now()));
    p.engine.FwpmTransactionBegin0(p.h, 0);
    for (std::size_t r = 0; r < doomed.size(); ++r) {
      Rule& rule = p.rules.emplace_back();
      for (std::size_t i = 0; i < kRule; ++i)
        rule[i] = p.add(p.nextOtherLayer(), static_cast<std::uint32_t>(i));
    }
    p.engine.FwpmTransactionCommit0(p.h);
  }
  if (p.failedAdds != 0) state.SkipWithError("a filter add failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

// One whole enumeration of the layer (create, one page of everything, free, destroy); the cost
// per operation is per filter returned.
void EnumerateLayer(benchmark::State& state) {
  Population& p = population("EnumerateLayer", static_cast<std::size_t>(state.range(0)));
  FWPM_FILTER_ENUM_TEMPLATE0 t{};
  t.providerKey = const_cast<GUID*>(&kProvider);
  t.layerKey = kEnumerated;
  t.enumType = FWP_FILTER_ENUM_FULLY_CONTAINED;
  t.actionMask = 0xFFFFFFFF;
  UINT32 returned = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    HANDLE e = nullptr;
    FWPM_FILTER0** entries = nullptr;
    p.engine.FwpmFilterCreateEnumHandle0(p.h, &t, &e);
    p.engine.FwpmFilterEnum0(p.h, e, 0xFFFFFFFF, &entries, &returned);
    p.engine.FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
    p.engine.FwpmFilterDestroyEnumHandle0(p.h, e);
    state.SetIterationTime(seconds(t0, Clock::now()));
  }
  if (returned != p.measured) state.SkipWithError("the layer returned the wrong number of filters");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * returned));
}

// Keeps the best time per operation of each benchmark and size over its repetitions.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      std::string family = name.substr(0, name.find('/'));
      long size = std::stol(name.substr(name.find('/') + 1));
      double perBatch = r.real_accumulated_time / double(r.iterations);
      double ops = family == "EnumerateLayer" ? double(kMeasuredLayer) : double(kBatch);
      double ns = perBatch / ops * 1e9;
      auto [it, fresh] = perOp[family].emplace(size, ns);
      if (!fresh) it->second = std::min(it->second, ns);  // the best of the repetitions
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<long, double>> perOp;  // ns per operation
};

// Nanoseconds per load that misses every cache: a walk of one random cycle through a buffer far
// larger than the caches, each step depending on the last, as a random delete's lookups do.
double missNs() {
  std::vector<std::uint32_t> next(std::size_t{1} << 25);  // 128 MiB
  std::iota(next.begin(), next.end(), 0u);
  std::mt19937_64 rng{7};
  for (std::size_t i = next.size() - 1; i > 0; --i) std::swap(next[i], next[rng() % i]);  // one cycle
  constexpr std::size_t kSteps = std::size_t{1} << 22;
  std::uint32_t at = 0;
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < kSteps; ++i) at = next[at];
  double ns = seconds(t0, Clock::now()) / double(kSteps) * 1e9;
  benchmark::DoNotOptimize(at);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  // A single run at each size drifts with the machine's load by more than the goals' margins:
  // report the best of three unless the command line says otherwise.
  qzbench::InitializeWithDefaults(argc, argv, {"--benchmark_repetitions=3"});
  const std::vector<long> sizes = {10'000, 100'000, 1'000'000};
  // Grouped by size, so that each population is built once.
  for (long n : sizes) {
    benchmark::RegisterBenchmark("FilterAdd", FilterAdd)->Arg(n)->UseManualTime();
    benchmark::RegisterBenchmark("FilterDeleteById", FilterDeleteById)
        ->Arg(n)
        ->UseManualTime();
    benchmark::RegisterBenchmark("FilterDeleteRuleOrder", FilterDeleteRuleOrder)->Arg(n)->UseManualTime();
    benchmark::RegisterBenchmark("EnumerateLayer", EnumerateLayer)
        ->Arg(n)
        ->UseManualTime();
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  g_population.reset();

  const double miss = missNs();
  std::printf("\n%-22s %12s %12s %12s %8s  %s\n", "ns per operation", "10k", "100k", "1M", "1M/10k", "goal");
  for (auto& [family, bySize] : collector.perOp) {
    auto at = [&](long n) { return bySize.count(n) ? bySize.at(n) : 0.0; };
    if (at(10'000) <= 0 || at(1'000'000) <= 0) continue;
    double ratio = at(1'000'000) / at(10'000);
    std::printf("%-22s %12.1f %12.1f %12.1f %8.2f  ", family.c_str(), at(10'000), at(100'000), at(1'000'000), ratio);
    if (family == "FilterDeleteById") {
      // Its id slot, record and key slot each miss at 1M, so the ratio follows the memory.
      double misses = (at(1'000'000) - at(10'000)) / miss;
      std::printf("1M - 10k <= about 3 misses of %.0f ns: %.1f, %s\n", miss, misses,
                  misses <= 3.5 ? "holds" : "does not hold");
    } else {
      std::printf("1M/10k <= 2: %s\n", ratio <= 2 ? "holds" : "does not hold");
    }
  }
  std::printf("\n%-22s %12s %12s %12s\n", "bytes per filter", "10k", "100k", "1M");
  std::printf("%-22s %12.0f %12.0f %12.0f\n", "heap (all)", g_bytes[10'000].first, g_bytes[100'000].first,
              g_bytes[1'000'000].first);
  std::printf("%-22s %12.0f %12.0f %12.0f\n", "filter records", g_bytes[10'000].second, g_bytes[100'000].second,
              g_bytes[1'000'000].second);
  benchmark::Shutdown();
  return 0;
}
