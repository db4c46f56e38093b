// Rule commands on the emulated machine: adding ACL rules of four filters each and deleting them
// again by rule set, at 1,000 and at 10,000 rules (goal: the per-rule cost at 10,000 at most 1.5x
// the cost at 1,000); and a GSS rule whose macro lists expand to 1,000 filters, converted, against
// adding the same filters raw in one transaction (goal: at least 0.7x the raw speed). Each
// figure is the best of the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "channel/channel.h"
#include "emu/bfe/pack.h"
#include "emu/machine.h"
#include "entry/entry.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace {

using namespace os;

// A machine with the library attached and its channel open, for one benchmark.
class Host {
 public:
  Host() : machine_(std::make_unique<emu::Machine>()) {
    machine_->installProduct();
    machine_->install();
    entry::attach();
    ok_ = qzCfwChannelInitialize() == 0;
  }
  ~Host() {
    qzCfwChannelFinalize();
    entry::detach();
    machine_->uninstall();
  }
  bool ok() const { return ok_; }
  emu::Machine& machine() { return *machine_; }

 private:
  std::unique_ptr<emu::Machine> machine_;
  bool ok_ = false;
};

QZ_CFW_ACL_RULE fourFilterRule() {
  QZ_CFW_ACL_RULE r{};
  r.family = 0;  // both families
  r.protocol = QZ_CFW_ACL_PROTO_TCPUDP;
  r.direction = QZ_CFW_ACL_DIR_OUT;
  r.localAddress.kind = r.remoteAddress.kind = QZ_CFW_ACL_ADDR_ANY;
  r.localPort.kind = r.remotePort.kind = QZ_CFW_ACL_PORT_ANY;
  return r;
}

void BM_AclRulesAddAndDeleteBySet(benchmark::State& state) {
  Host host;
  const auto rules = static_cast<std::uint16_t>(state.range(0));
  const QZ_CFW_ACL_RULE rule = fourFilterRule();
  for (auto _ : state) {
    qzCfwAddRuleSet(7, QZ_CFW_RULE_TYPE_ACL);
    for (std::uint16_t i = 1; i <= rules; ++i) {
      if (qzCfwAddRuleEx(7, i, QZ_CFW_ADD_RULE_EX_ACL, &rule) != 0) state.SkipWithError("add failed");
    }
    if (host.machine().bfe().filterCount() < 4u * rules) state.SkipWithError("fewer filters than expected");
    qzCfwDelRuleSet(7, QZ_CFW_RULE_TYPE_ACL);
    if (host.machine().qzwfpRules().filterCount() != 0) state.SkipWithError("filters left");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rules);
}

// A scan rule of 1,000 filters: 500 ports from a macro naming a macro, both directions, IPv4.
bool defineGssMacros() {
  std::string p50 = "P50 = 1";
  for (int p = 2; p <= 50; ++p) p50 += ", " + std::to_string(p);
  std::string p500 = "P500 = P50";
  for (int i = 1; i < 10; ++i) p500 += ", P50";
  return qzCfwAddRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, p50.c_str(), nullptr, 0) == 0 &&
         qzCfwAddRule(1, 2, QZ_CFW_RULE_TYPE_MACRO_GSS, p500.c_str(), nullptr, 0) == 0;
}

std::unique_ptr<QZ_CFW_GSS_REQUEST> gssRequest() {
  auto request = std::make_unique<QZ_CFW_GSS_REQUEST>();
  const char* line = "STREAM,TCP,10.0.0.1,,,P500,ANY,1,0,0,DROP,0,1:1:bench,PAYLOAD";
  QZ_CFW_GSS_RULE rule{};
  std::uint32_t isException = 0;
  if (rules::ParseGSScanRule(line, &rule, &isException) != rules::kGssRuleValid) return nullptr;
  std::memcpy(&request->rule, &rule, sizeof rule);
  request->ruleSet = 1;
  request->ruleIndex = 500;
  request->ruleType = QZ_CFW_RULE_TYPE_GSS;
  std::strncpy(request->text, line, sizeof request->text - 1);
  return request;
}

void deleteAllFilters(emu::bfe::Engine& engine, const GUID& sublayer) {
  HANDLE h = nullptr;
  engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h);
  engine.FwpmTransactionBegin0(h, 0);
  for (const auto& f : engine.filters())
    if (f.record->subLayerKey == sublayer) engine.FwpmFilterDeleteById0(h, f.record->filterId);
  engine.FwpmTransactionCommit0(h);
  engine.FwpmEngineClose0(h);
}

void BM_GssRuleConvert1000(benchmark::State& state) {
  Host host;
  if (!defineGssMacros()) state.SkipWithError("macros");
  auto request = gssRequest();
  if (!request) state.SkipWithError("parse");
  auto& engine = host.machine().bfe();
  for (auto _ : state) {
    if (!wfp::ConvertAndAdd2WFPGSS(request.get(), 0)) state.SkipWithError("conversion failed");
    state.PauseTiming();
    if (engine.filterCount() < 1000) state.SkipWithError("fewer filters than expected");
    deleteAllFilters(engine, wfp::VESTRIX_KPL_SUBLAYER_GSS);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
}

// The same 1,000 filters, copied from one conversion, added in one transaction.
void BM_GssSameFiltersRaw(benchmark::State& state) {
  Host host;
  if (!defineGssMacros()) state.SkipWithError("macros");
  auto request = gssRequest();
  auto& engine = host.machine().bfe();
  if (!request || !wfp::ConvertAndAdd2WFPGSS(request.get(), 0)) state.SkipWithError("conversion failed");
  std::vector<emu::bfe::Copy<FWPM_FILTER0>> records;
  for (const auto& f : engine.filters())
    if (f.record->subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_GSS) records.push_back(f.record);
  deleteAllFilters(engine, wfp::VESTRIX_KPL_SUBLAYER_GSS);
  for (auto _ : state) {
    HANDLE h = nullptr;
    engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h);
    engine.FwpmTransactionBegin0(h, 0);
    for (auto& r : records) {
      FWPM_FILTER0 f = *r;
      f.filterId = 0;
      UINT64 id = 0;
      if (engine.FwpmFilterAdd0(h, &f, nullptr, &id) != 0) state.SkipWithError("raw add failed");
    }
    engine.FwpmTransactionCommit0(h);
    engine.FwpmEngineClose0(h);
    state.PauseTiming();
    deleteAllFilters(engine, wfp::VESTRIX_KPL_SUBLAYER_GSS);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(records.size()));
}

BENCHMARK(BM_AclRulesAddAndDeleteBySet)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_GssRuleConvert1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GssSameFiltersRaw)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's best time per item over its repetitions for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0 ||
          !r.counters.count("items_per_second"))
        continue;
      const double ns = 1e9 / static_cast<double>(r.counters.at("items_per_second"));
      auto [it, fresh] = nsPerItem.emplace(r.benchmark_name(), ns);
      if (!fresh) it->second = std::min(it->second, ns);
    }
  }
  std::map<std::string, double> nsPerItem;
};

void goal(const char* what, double ratio, bool holds) {
  std::printf("  %-58s x%.2f  %s\n", what, ratio, holds ? "goal holds" : "GOAL MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  // One run of each drifts with the machine's load by about the goals' margins: compare the
  // best of five unless the command line says otherwise.
  qzbench::InitializeWithDefaults(argc, argv, {"--benchmark_repetitions=5"});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.nsPerItem;
  std::printf("\nratios (same run):\n");
  const char* small = "BM_AclRulesAddAndDeleteBySet/1000/iterations:2";
  const char* large = "BM_AclRulesAddAndDeleteBySet/10000/iterations:2";
  if (t.count(small) && t.count(large)) {
    const double r = t[large] / t[small];
    goal("per-rule cost at 10,000 rules / at 1,000 (at most 1.5)", r, r <= 1.5);
  }
  if (t.count("BM_GssRuleConvert1000") && t.count("BM_GssSameFiltersRaw")) {
    const double r = t["BM_GssSameFiltersRaw"] / t["BM_GssRuleConvert1000"];
    goal("GSS conversion speed / raw add of the same filters (at least 0.7)", r, r >= 0.7);
  }
  benchmark::Shutdown();
  return 0;
}
