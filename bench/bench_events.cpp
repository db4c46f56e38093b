// Events from raise to callback through the event manager (waiter thread, one fetch thread per
// signal, the "GetEvt" mutex, the callback), against the raw cost of signalling an emulated
// event and fetching one record on the same machine. Prints the ratios after the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/endian.h"
#include "events/event_mgr.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kType = 0x1;

using Host = qzbench::LibraryHost;

std::atomic<std::uint64_t> g_delivered{0};
std::atomic<std::int64_t> g_lastArrival{0};

void onEvent(void*, void*) {
  g_lastArrival.store(Clock::now().time_since_epoch().count());
  g_delivered.fetch_add(1);
}

// Latency of one event, or of a whole burst (raise to the last callback) when it is one.
void setPercentiles(benchmark::State& state, std::vector<double>& micros, bool burst = false) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters[burst ? "burst_p50_us" : "p50_us"] = micros[micros.size() / 2];
  state.counters[burst ? "burst_p99_us" : "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Baseline: the driver queues a record and signals an event registered by hand; this thread
// waits for it, resets it and fetches the record.
void BM_RawSignalAndFetch(benchmark::State& state) {
  Host host;
  auto& kernel = host.machine().kernel();
  os::HANDLE event = kernel.CreateEventA(nullptr, os::TRUE, os::FALSE, "bench raw event");
  std::uint8_t reg[16];
  QzCommon::Endian::StoreLe32(reg, kType);
  QzCommon::Endian::StoreLe32(reg + 4, 0);
  QzCommon::Endian::StoreLe64(reg + 8, reinterpret_cast<std::uintptr_t>(event));
  channel::qzCfwRequestChannel(0x220048, reg, sizeof reg, nullptr, 0, channel::kDriverWfp);
  std::uint8_t in[4], record[731];
  QzCommon::Endian::StoreLe32(in, kType);
  std::vector<double> micros;
  std::size_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    host.machine().qzwfpEvents().raise(kType, 1);
    kernel.WaitForSingleObject(event, os::INFINITE);
    kernel.ResetEvent(event);
    std::int32_t status = channel::qzCfwRequestChannel(0x220064, in, sizeof in, record, sizeof record, channel::kDriverWfp);
    benchmark::DoNotOptimize(status);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (++n % 4096 == 0) host.trim();
  }
  QzCommon::Endian::StoreLe32(reg + 4, 1);
  channel::qzCfwRequestChannel(0x220048, reg, sizeof reg, nullptr, 0, channel::kDriverWfp);
  kernel.CloseHandle(event);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  setPercentiles(state, micros);
}

// The whole path: raise -> waiter thread -> fetch thread -> callback, `burst` records a time.
void BM_RaiseToCallback(benchmark::State& state) {
  const auto burst = static_cast<unsigned>(state.range(0));
  Host host;
  qzCfwSetEvent(kType, onEvent, nullptr);
  while (!host.machine().qzwfpEvents().registered(kType)) std::this_thread::yield();
  std::vector<double> micros;
  std::size_t n = 0;
  for (auto _ : state) {
    std::uint64_t target = g_delivered.load() + burst;
    auto t0 = Clock::now();
    host.machine().qzwfpEvents().raise(kType, burst);
    while (g_delivered.load() < target) std::this_thread::yield();
    Clock::time_point t1{Clock::duration(g_lastArrival.load())};
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (++n % 4096 == 0) host.trim();
  }
  qzCfwSetEvent(kType, nullptr, nullptr);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * burst));
  setPercentiles(state, micros, burst > 1);
}

BENCHMARK(BM_RawSignalAndFetch)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RaiseToCallback)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps each run's time per item and percentiles for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double nsPerItem, p50, p99;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      double items = r.counters.count("items_per_second") ? static_cast<double>(r.counters.at("items_per_second")) : 0;
      auto get = [&](const char* k) { return r.counters.count(k) ? static_cast<double>(r.counters.at(k)) : 0.0; };
      figures[r.benchmark_name()] = {items > 0 ? 1e9 / items : 0, get("p50_us"), get("p99_us")};
    }
  }
  std::map<std::string, Figures> figures;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto raw = reporter.figures.find("BM_RawSignalAndFetch/real_time");
  if (raw == reporter.figures.end()) return 0;
  std::printf("\nratios to the raw signal-and-fetch (same run):\n");
  for (const auto& [name, f] : reporter.figures) {
    if (name == raw->first) continue;
    std::printf("  %-36s %8.0f events/s  time per event x%.2f", name.c_str(), f.nsPerItem > 0 ? 1e9 / f.nsPerItem : 0.0,
                f.nsPerItem / raw->second.nsPerItem);
    if (f.p50 > 0) std::printf("  p50 x%.2f  p99 x%.2f", f.p50 / raw->second.p50, f.p99 / raw->second.p99);
    std::printf("\n");
  }
  std::printf("  %-36s %8.0f events/s  p50 %.1f us  p99 %.1f us\n", raw->first.c_str(), 1e9 / raw->second.nsPerItem,
              raw->second.p50, raw->second.p99);
  benchmark::Shutdown();
  return 0;
}
