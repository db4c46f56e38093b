// Rules becoming filters on the emulated engine. The largest rule there is (TCP and UDP, both
// families and directions, 16 local and 16 remote ports: 2048 main filters and 1024 listen
// filters) converted, against adding the same filters prebuilt (contexts and conditions ready)
// in one transaction; goal: the conversion at least 0.8 times the raw speed. And a 16-filter rule
// converted into an engine holding 100,000 filters against an empty one; goal: at most 1.5 times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/machine.h"
#include "entry/entry.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "wfp/wfp.h"

namespace {

using namespace os;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

QZ_CFW_ACL_PORT portList() {
  QZ_CFW_ACL_PORT p{};
  p.kind = QZ_CFW_ACL_PORT_LIST;
  p.list.count = QZ_CFW_ACL_PORT_LIST_MAX;
  for (UINT16 i = 0; i < QZ_CFW_ACL_PORT_LIST_MAX; ++i) p.list.items[i] = {i, static_cast<UINT16>(1000 + i), 2000};
  return p;
}

wfp::ConversionInput ruleInput(UINT32 family, UINT32 protocol, UINT32 direction, bool remoteList,
                               std::vector<UINT64>* ids) {
  wfp::ConversionInput in{};
  in.ruleSet = 1;
  in.ruleIndex = 1;
  in.recordType = QZ_CFW_RULE_TYPE_ACL;
  QZ_CFW_ACL_RULE& r = in.rule.acl;
  r.family = family;
  r.protocol = protocol;
  r.direction = direction;
  r.localAddress.kind = QZ_CFW_ACL_ADDR_ANY;
  r.remoteAddress.kind = QZ_CFW_ACL_ADDR_ANY;
  r.localPort = portList();
  if (remoteList) {
    r.remotePort = portList();
  } else {
    r.remotePort.kind = QZ_CFW_ACL_PORT_ANY;
  }
  in.filterIds = ids;
  return in;
}
// 2048 main filters and 1024 listen filters.
wfp::ConversionInput bigRule(std::vector<UINT64>* ids) { return ruleInput(0, QZ_CFW_ACL_PROTO_TCPUDP, 0, true, ids); }
// 16 outbound UDP filters.
wfp::ConversionInput smallRule(std::vector<UINT64>* ids) {
  return ruleInput(QZ_CFW_ACL_FAMILY_V4, 17, QZ_CFW_ACL_DIR_OUT, false, ids);
}

// A filter record with everything it points to, ready to add again.
struct Prebuilt {
  FWPM_FILTER0 filter;
  std::u16string name;
  std::vector<UINT8> context;
  std::vector<FWPM_FILTER_CONDITION0> conditions;  // IP protocol only: no pointers inside
  UINT64 weight;
  GUID provider;
};

class World {
 public:
  World() {
    machine_.installProduct();
    machine_.install();
    entry::attach();
    if (qzCfwChannelInitialize() != 0) std::fprintf(stderr, "initialisation failed\n");
    rules::g_RuleSetOrder = {1};
  }
  ~World() {
    qzCfwChannelFinalize();
    entry::detach();
    machine_.uninstall();
  }
  emu::bfe::Engine& engine() { return machine_.bfe(); }

  void remove(std::vector<UINT64>& ids) {
    HANDLE h = nullptr;
    engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h);
    engine().FwpmTransactionBegin0(h, 0);
    for (UINT64 id : ids) engine().FwpmFilterDeleteById0(h, id);
    engine().FwpmTransactionCommit0(h);
    engine().FwpmEngineClose0(h);
    ids.clear();
  }

  // The filters a conversion of `in` makes, as records to add raw.
  std::vector<std::unique_ptr<Prebuilt>> prebuild(wfp::ConversionInput in) {
    std::vector<UINT64> ids;
    in.filterIds = &ids;
    wfp::ConvertAndAdd2WFP(in);
    std::vector<std::unique_ptr<Prebuilt>> out;
    for (UINT64 id : ids) {
      const auto info = engine().filter(id);
      const FWPM_FILTER0& f = *info->record;
      auto p = std::make_unique<Prebuilt>();
      p->filter = f;
      p->name = f.displayData.name;
      p->context.assign(f.providerData.data, f.providerData.data + f.providerData.size);
      p->conditions.assign(f.filterCondition, f.filterCondition + f.numFilterConditions);
      p->weight = *f.weight.uint64;
      p->provider = *f.providerKey;
      p->filter.filterKey = GUID{};
      p->filter.displayData.name = p->filter.displayData.description = p->name.data();
      p->filter.providerKey = &p->provider;
      p->filter.providerData.data = p->context.data();
      p->filter.filterCondition = p->conditions.empty() ? nullptr : p->conditions.data();
      p->filter.weight.uint64 = &p->weight;
      p->filter.filterId = 0;
      p->filter.effectiveWeight = FWP_VALUE0{};
      out.push_back(std::move(p));
    }
    remove(ids);
    return out;
  }

  // Adds the filters in one transaction; their ids go to `ids`.
  void addRaw(const std::vector<std::unique_ptr<Prebuilt>>& filters, std::vector<UINT64>* ids, std::size_t times = 1) {
    HANDLE h = nullptr;
    engine().FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h);
    engine().FwpmTransactionBegin0(h, 0);
    for (std::size_t t = 0; t < times; ++t)
      for (const auto& p : filters) {
        UINT64 id = 0;
        engine().FwpmFilterAdd0(h, &p->filter, nullptr, &id);
        if (ids != nullptr) ids->push_back(id);
      }
    engine().FwpmTransactionCommit0(h);
    engine().FwpmEngineClose0(h);
  }

 private:
  emu::Machine machine_;
};

std::unique_ptr<World> g_world;

void ConvertBigRule(benchmark::State& state) {
  std::vector<UINT64> ids;
  for (auto _ : state) {
    wfp::ConversionInput in = bigRule(&ids);
    auto t0 = Clock::now();
    const bool ok = wfp::ConvertAndAdd2WFP(in);
    state.SetIterationTime(seconds(t0, Clock::now()));
    if (!ok || ids.size() != 3072) state.SkipWithError("the conversion failed");
    g_world->remove(ids);
  }
}

void AddBigRuleRaw(benchmark::State& state) {
  std::vector<UINT64> ignored;
  const auto prebuilt = g_world->prebuild(bigRule(&ignored));
  std::vector<UINT64> ids;
  for (auto _ : state) {
    auto t0 = Clock::now();
    g_world->addRaw(prebuilt, &ids);
    state.SetIterationTime(seconds(t0, Clock::now()));
    if (ids.size() != 3072) state.SkipWithError("the raw additions failed");
    g_world->remove(ids);
  }
}

// Arg: filters already in the engine, on the layer the rule's filters go to.
void ConvertSmallRule(benchmark::State& state) {
  std::vector<UINT64> population, ids;
  if (state.range(0) > 0) {
    const auto prebuilt = g_world->prebuild(smallRule(&ids));
    g_world->addRaw(prebuilt, &population, static_cast<std::size_t>(state.range(0)) / prebuilt.size());
  }
  for (auto _ : state) {
    wfp::ConversionInput in = smallRule(&ids);
    auto t0 = Clock::now();
    const bool ok = wfp::ConvertAndAdd2WFP(in);
    state.SetIterationTime(seconds(t0, Clock::now()));
    if (!ok || ids.size() != 16) state.SkipWithError("the conversion failed");
    g_world->remove(ids);
  }
  g_world->remove(population);
}

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations != 0) {
        const double t = r.real_accumulated_time / double(r.iterations);
        const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
        auto [it, added] = seconds.emplace(name, t);
        if (!added && t < it->second) it->second = t;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  // Per iteration, the best of the repetitions: the machine is shared, and the least disturbed
  // run is the one that compares.
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_world = std::make_unique<World>();
  constexpr int kRepetitions = 5;
  benchmark::RegisterBenchmark("ConvertBigRule", ConvertBigRule)
      ->UseManualTime()
      ->Repetitions(kRepetitions)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("AddBigRuleRaw", AddBigRuleRaw)
      ->UseManualTime()
      ->Repetitions(kRepetitions)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ConvertSmallRule", ConvertSmallRule)
      ->Arg(0)
      ->Arg(100'000)
      ->UseManualTime()
      ->Repetitions(kRepetitions)
      ->Unit(benchmark::kMicrosecond);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  g_world.reset();

  auto at = [&](const char* name) { return collector.seconds.count(name) ? collector.seconds[name] : 0.0; };
  const double convert = at("ConvertBigRule"), raw = at("AddBigRuleRaw");
  const double empty = at("ConvertSmallRule/0"), full = at("ConvertSmallRule/100000");
  const double speed = convert > 0 ? raw / convert : 0.0;
  const double growth = empty > 0 ? full / empty : 0.0;
  std::printf("\nconversion speed / raw speed, 3072 filters:        %5.2f  (goal >= 0.8: %s)\n", speed,
              speed >= 0.8 ? "met" : "NOT met");
  std::printf("16-filter rule, 100,000 filters present / empty:  %5.2f  (goal <= 1.5: %s)\n", growth,
              growth > 0 && growth <= 1.5 ? "met" : "NOT met");
  benchmark::Shutdown();
  return 0;
}
