// Loading and saving a kept machine folder whose engine holds 10,000 and 100,000 static filters
// (each with a 749-byte filter context and two conditions, as the library's ACL filters have),
// against reading and writing the same files raw: the same files read whole, written to a new
// generation folder and switched to by the same rename, without parsing or rebuilding anything.
// Goals: the cost per filter at 100k at most 1.2x that at 10k, and load plus save at least
// 0.25x the raw speed at each size. Every run is a process of its own, as a command is. The
// engine state's own work without the files is shown beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "emu/bfe/snapshot.h"
#include "emu/util.h"
#include "os/os.h"

namespace {

using namespace os;
namespace fs = std::filesystem;

fs::path folderFor(long n) { return fs::temp_directory_path() / ("qzbench-machine-" + std::to_string(getpid()) + "-" + std::to_string(n)); }

// A kept machine with n static filters, saved once.
void makeMachine(const fs::path& folder, long n) {
  fs::remove_all(folder);
  emu::Machine m(folder);
  auto& e = m.bfe();
  HANDLE h = nullptr;
  e.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &h);
  e.FwpmTransactionBegin0(h, 0);
  std::vector<UINT8> context(749, 0x5A);
  std::mt19937 random(7);
  for (long i = 0; i < n; ++i) {
    FWP_V4_ADDR_AND_MASK mask{static_cast<UINT32>(random()), 0xFFFFFF00};
    FWPM_FILTER_CONDITION0 c[2] = {};
    c[0].fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
    c[0].matchType = FWP_MATCH_EQUAL;
    c[0].conditionValue.type = FWP_V4_ADDR_MASK;
    c[0].conditionValue.v4AddrMask = &mask;
    c[1].fieldKey = FWPM_CONDITION_IP_LOCAL_PORT;
    c[1].matchType = FWP_MATCH_EQUAL;
    c[1].conditionValue.type = FWP_UINT16;
    c[1].conditionValue.uint16 = static_cast<UINT16>(i);
    const std::u16string name = u"~Vestrix KPL,ACL,7-" + emu::widen(std::to_string(i)) + u",count:1,cond:2,weight:0,Dir:out,Prot:TCP";
    FWPM_FILTER0 f{};
    f.displayData.name = const_cast<char16_t*>(name.c_str());
    f.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    f.weight.type = FWP_UINT8;
    f.weight.uint8 = 3;
    f.numFilterConditions = 2;
    f.filterCondition = c;
    f.providerData = {static_cast<UINT32>(context.size()), context.data()};
    f.action.type = FWP_ACTION_BLOCK;
    e.FwpmFilterAdd0(h, &f, nullptr, nullptr);
  }
  e.FwpmTransactionCommit0(h);
  e.FwpmEngineClose0(h);
  if (auto error = m.save()) std::fprintf(stderr, "save: %s\n", error->c_str());
}

std::map<long, fs::path> g_folders;

const fs::path& folder(long n) {
  auto& f = g_folders[n];
  if (f.empty()) {
    f = folderFor(n);
    makeMachine(f, n);
  }
  return f;
}

// Each run in a process of its own, as each command is: its memory is touched afresh at every
// size (a process that reused its heap would meet the small sizes' memory warm, and the large
// ones' handed back to the system). The child times its own work, without the fork and its exit.
template <class F>
void inChild(benchmark::State& state, F&& body) {
  int fds[2];
  if (pipe(fds) != 0) return state.SkipWithError("no pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool sent = write(fds[1], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
    _exit(ok && sent ? 0 : 1);
  }
  close(fds[1]);
  double seconds = 0;
  const bool got = pid > 0 && read(fds[0], &seconds, sizeof seconds) == static_cast<ssize_t>(sizeof seconds);
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !got)
    return state.SkipWithError("the run failed");
  state.SetIterationTime(seconds);
}

void LoadSave(benchmark::State& state) {
  const fs::path& at = folder(state.range(0));
  for (auto _ : state)
    inChild(state, [&] {
      emu::Machine m(at);
      const bool whole = m.bfe().filterCount() == static_cast<std::size_t>(state.range(0));
      return !m.save() && whole;
    });
}

// The engine state's own work, without the files: decode, restore into a fresh engine, encode.
void StateInMemory(benchmark::State& state) {
  const fs::path& at = folder(state.range(0));
  const std::string current = *emu::readHostFile(at / "current");
  const std::string bytes = *emu::readHostFile(at / current.substr(0, current.size() - 1) / "engine.bin");
  for (auto _ : state)
    inChild(state, [&] {
      emu::bfe::Engine engine;
      emu::bfe::KeptObjects kept;
      if (emu::bfe::readKept(bytes, kept) || emu::bfe::restoreKept(engine, kept)) return false;
      benchmark::DoNotOptimize(emu::bfe::saveKept(engine));
      return true;
    });
}

void RawReadWrite(benchmark::State& state) {
  const fs::path& at = folder(state.range(0));
  for (auto _ : state)
    inChild(state, [&] {
    const std::string current = *emu::readHostFile(at / "current");
    const fs::path from = at / current.substr(0, current.size() - 1);
    const fs::path to = at / "raw-copy";
    fs::create_directory(to);
    for (const char* name : {"registry.reg", "drivers.json", "engine.bin"})
      emu::writeHostFile(to / name, *emu::readHostFile(from / name));
    emu::writeFileAtomically(at / "raw-current", current);
    fs::remove_all(to);
    return true;
    });
}

class Collector : public qzbench::FastestReporter {
 public:
  double at(const char* name, long n) { return times_[name][n]; }
};

}  // namespace

int main(int argc, char** argv) {
  // No export is called: naming the seam here brings the library's half of it onto the link line,
  // which the emulated machine installs itself into.
  os::install(nullptr);
  qzbench::InitializeInterleaved(argc, argv);
  for (long n : {10'000L, 100'000L})
    for (auto [name, fn] : {std::pair<const char*, void (*)(benchmark::State&)>{"LoadSave", LoadSave}, {"StateInMemory", StateInMemory}, {"RawReadWrite", RawReadWrite}})
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(n)
          ->Iterations(3)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Repetitions(5)
          ->ReportAggregatesOnly(true)
          ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  for (auto& [n, f] : g_folders) fs::remove_all(f);

  std::printf("\n%-26s %12s %12s %8s\n", "", "10k", "100k", "100k/10k");
  auto perFilter = [&](const char* name, long n) { return collector.at(name, n) * 1e6 / static_cast<double>(n); };
  const double growth = perFilter("LoadSave", 100'000) / perFilter("LoadSave", 10'000);
  std::printf("%-26s %12.0f %12.0f %8.2f  goal at most 1.2: %s\n", "load+save ns per filter", perFilter("LoadSave", 10'000),
              perFilter("LoadSave", 100'000), growth, growth <= 1.2 ? "holds" : "does not hold");
  for (const char* name : {"StateInMemory", "RawReadWrite"})
    std::printf("%-26s %12.0f %12.0f %8.2f\n", (std::string(name) + " ns per filter").c_str(), perFilter(name, 10'000),
                perFilter(name, 100'000), perFilter(name, 100'000) / perFilter(name, 10'000));
  for (long n : {10'000L, 100'000L}) {
    const double speed = collector.at("RawReadWrite", n) / collector.at("LoadSave", n);
    std::printf("load+save speed / raw at %-6ld %8.2fx  goal at least 0.25x: %s\n", n, speed, speed >= 0.25 ? "holds" : "does not hold");
  }
  benchmark::Shutdown();
  return 0;
}
