// Classify against one layer holding 10k and 100k filters, none of which matches, so that every
// filter is considered: the cost per filter considered, with and without the trace, and its
// growth from 10k to 100k (goal: at most 1.2), best of the repetitions.
//
// What a classify costs here: the layer view (the copy of the layer's filters and their compiled
// form) is built once per population, outside the timed loop, as by a caller classifying many
// connections against an unchanged engine; the time is one classify on it (the incoming values
// looked up for the view's fields, the scan of every filter, the result). ViewBuild reports the
// building of the view per filter, which the tool pays once per classify; it has no goal.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "emu/bfe/classify.h"

namespace {

using namespace os;
using emu::bfe::Engine;
using emu::bfe::Incoming;
using emu::bfe::IncomingValues;
using emu::bfe::LayerView;
using Run = benchmark::BenchmarkReporter::Run;

const GUID kLayer = FWPM_LAYER_ALE_AUTH_CONNECT_V4;

// An engine whose layer holds n block filters on TCP to 10.0.0.0 + i, and the view of it.
struct Population {
  explicit Population(long n) {
    HANDLE h = nullptr;
    engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h);
    engine.FwpmTransactionBegin0(h, 0);
    FWPM_FILTER_CONDITION0 c[2]{};
    c[0].fieldKey = FWPM_CONDITION_IP_PROTOCOL;
    c[0].conditionValue.type = FWP_UINT8;
    c[0].conditionValue.uint8 = 6;
    c[1].fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    c[1].conditionValue.type = FWP_UINT32;
    FWPM_FILTER0 f{};
    f.displayData.name = const_cast<char16_t*>(u"bench");
    f.layerKey = kLayer;
    f.action.type = FWP_ACTION_BLOCK;
    f.numFilterConditions = 2;
    f.filterCondition = c;
    for (long i = 0; i < n; ++i) {
      c[1].conditionValue.uint32 = 0x0A000000u + static_cast<UINT32>(i);
      UINT64 id = 0;
      engine.FwpmFilterAdd0(h, &f, nullptr, &id);
    }
    engine.FwpmTransactionCommit0(h);
    engine.FwpmEngineClose0(h);
    view = std::make_unique<LayerView>(engine, kLayer);
    values.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, 6));
    values.set(FWPM_CONDITION_IP_REMOTE_ADDRESS, Incoming::num(FWP_UINT32, 0x09090909));
  }
  Engine engine;
  std::unique_ptr<LayerView> view;
  IncomingValues values;
};

std::map<long, std::unique_ptr<Population>> g_populations;

Population& population(long n) {
  auto& p = g_populations[n];
  if (!p) p = std::make_unique<Population>(n);
  return *p;
}

void classify(benchmark::State& state, bool trace) {
  Population& p = population(state.range(0));
  std::size_t considered = 0;
  for (auto _ : state) {
    const emu::bfe::ClassifyResult r = p.view->classify(p.values, {}, trace);
    considered = r.sublayers.empty() ? 0 : r.sublayers[0].considered;
    benchmark::DoNotOptimize(r.verdict);
  }
  if (considered != static_cast<std::size_t>(state.range(0))) state.SkipWithError("not every filter was considered");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * considered));
}

void ViewBuild(benchmark::State& state) {
  Population& p = population(state.range(0));
  for (auto _ : state) {
    const LayerView view(p.engine, kLayer);
    benchmark::DoNotOptimize(view.filterCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Classify(benchmark::State& state) { classify(state, false); }
void ClassifyTraced(benchmark::State& state) { classify(state, true); }

// Keeps the best time per filter considered over the repetitions, by benchmark and size.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const std::string name = r.benchmark_name();
      const long size = std::stol(name.substr(name.find('/') + 1));
      const double ns = r.real_accumulated_time / double(r.iterations) / double(size) * 1e9;
      double& best = perFilter[name.substr(0, name.find('/'))][size];
      if (best == 0 || ns < best) best = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<long, double>> perFilter;  // ns per filter considered, best run
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (long n : {10'000L, 100'000L}) {
    benchmark::RegisterBenchmark("Classify", Classify)->Arg(n);
    benchmark::RegisterBenchmark("ClassifyTraced", ClassifyTraced)->Arg(n);
    benchmark::RegisterBenchmark("ViewBuild", ViewBuild)->Arg(n)->Unit(benchmark::kMillisecond);
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  g_populations.clear();

  std::printf("\n%-16s %10s %10s %14s %s\n", "ns per filter", "10k", "100k", "100k/10k", "goal <= 1.2");
  bool all = true;
  for (auto& [family, bySize] : collector.perFilter) {
    const auto at = [&](long n) { return bySize.count(n) ? bySize.at(n) : 0.0; };
    const double ratio = at(10'000) > 0 ? at(100'000) / at(10'000) : 0.0;
    const bool goal = family != "ViewBuild", holds = ratio > 0 && ratio <= 1.2;
    if (goal) all = all && holds;
    std::printf("%-16s %10.1f %10.1f %14.2f %s\n", family.c_str(), at(10'000), at(100'000), ratio,
                !goal ? "(no goal)" : holds ? "holds" : "MISSED");
  }
  std::printf("goal (cost per filter grows at most 1.2x from 10k to 100k filters): %s\n", all ? "holds" : "missed");
  benchmark::Shutdown();
  return 0;
}
