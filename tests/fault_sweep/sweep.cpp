#include "sweep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/channel.h"
#include "emu/bfe/snapshot.h"
#include "entry/entry.h"
#include "events/event_mgr.h"
#include "qzwfpapi.h"

namespace qzsweep {
namespace {

constexpr os::DWORD kInjected = os::ERROR_NOT_ENOUGH_MEMORY;
// A failed release is the machine's doing, not a path the library can take back.
const std::set<std::string> kReleases = {"FreeLibrary"};
constexpr auto kSettle = std::chrono::seconds(2);

// Everything a run may leave behind.
struct Footprint {
  std::size_t handles = 0, heapBlocks = 0, threads = 0;
  std::size_t sessions = 0, enumHandles = 0, engineBlocks = 0;
  unsigned hashLoads = 0, bridgeLoads = 0;
  std::vector<std::uint32_t> eventRegistrations;
  std::string engine, registry, files;
  std::string providers, sublayers, callouts, filters;  // the keys of each kind

  bool operator==(const Footprint&) const = default;

  // Equal but for the engine objects, whose kinds each equal one of the two; with
  // `filterByFilter`, the filters only lie between the two (those both have, and some of the
  // others).
  bool equalByKind(const Footprint& a, const Footprint& b, bool filterByFilter) const {
    auto kind = [&](const std::string Footprint::*k) { return this->*k == a.*k || this->*k == b.*k; };
    Footprint self = *this, other = a;
    self.engine = self.providers = self.sublayers = self.callouts = self.filters = {};
    other.engine = other.providers = other.sublayers = other.callouts = other.filters = {};
    bool filters = filterByFilter ? between(filtersOf(a), filtersOf(b)) : kind(&Footprint::filters);
    return self == other && kind(&Footprint::providers) && kind(&Footprint::sublayers) &&
           kind(&Footprint::callouts) && filters;
  }

 private:
  static std::set<std::string> filtersOf(const Footprint& f) {
    std::set<std::string> keys;
    std::istringstream in(f.filters);
    for (std::string line; std::getline(in, line);) keys.insert(line);
    return keys;
  }
  bool between(const std::set<std::string>& a, const std::set<std::string>& b) const {
    for (const std::string& k : filtersOf(*this))
      if (!a.count(k) && !b.count(k)) return false;
    for (const std::string& k : a)
      if (b.count(k) && !filtersOf(*this).count(k)) return false;
    return true;
  }

 public:

  // The fields in which `after` differs from this one.
  std::string diff(const Footprint& after) const {
    std::ostringstream o;
    auto num = [&](const char* what, std::size_t a, std::size_t b) {
      if (a != b) o << " " << what << " " << a << " -> " << b << ";";
    };
    num("handles", handles, after.handles);
    num("heap blocks", heapBlocks, after.heapBlocks);
    num("threads", threads, after.threads);
    num("engine sessions", sessions, after.sessions);
    num("engine enum handles", enumHandles, after.enumHandles);
    num("engine blocks", engineBlocks, after.engineBlocks);
    num("qzHash loads", hashLoads, after.hashLoads);
    num("bridge loads", bridgeLoads, after.bridgeLoads);
    num("event registrations", eventRegistrations.size(), after.eventRegistrations.size());
    if (engine != after.engine) o << " engine objects differ;";
    if (registry != after.registry) o << " registry differs;";
    if (files != after.files) o << " files differ;";
    return o.str();
  }
};

std::string filesOf(const std::filesystem::path& folder) {
  std::ostringstream o;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    o << std::filesystem::relative(it->path(), folder).generic_string() << " "
      << std::hash<std::string>{}(content.str()) << "\n";
  }
  return o.str();
}

// Each value with its key, from the registry's .reg text: a key the library created and left
// empty ("create or open, then set") is no value of its own.
std::string registryValues(const std::string& text) {
  std::istringstream in(text);
  std::string line, key, values;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.front() == '[')
      key = line;
    else if (!key.empty())
      values += key + line + "\n";
  }
  return values;
}

template <class Info, class Key>
std::string keysOf(const std::vector<Info>& objects, Key key) {
  std::ostringstream o;
  for (const Info& info : objects) {
    const os::GUID& g = key(info);
    o << std::hex << g.Data1 << "-" << g.Data2 << "-" << g.Data3;
    for (auto byte : g.Data4) o << "-" << static_cast<unsigned>(byte);
    o << "\n";
  }
  return o.str();
}

Footprint capture(emu::Machine& m) {
  // Threads that were told to end finish their last steps on their own; a waiter the library
  // keeps is not one of them.
  auto settled = [&] {
    return events::gThreadCount.load() == 0 && m.kernel().runningThreads() <= (events::WaiterStarted() ? 1u : 0u);
  };
  auto deadline = std::chrono::steady_clock::now() + kSettle;
  while (!settled() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Footprint f;
  f.handles = m.kernel().openHandles();
  f.heapBlocks = m.heap().liveBlocks();
  f.threads = m.kernel().runningThreads();
  emu::bfe::Counters counters = m.bfe().counters();
  f.sessions = counters.openSessions;
  f.enumHandles = counters.openEnumHandles;
  f.engineBlocks = counters.outstandingAllocations;
  f.hashLoads = m.modules().loadCount("qzHash.dll");
  f.bridgeLoads = m.modules().loadCount("QzDbg64.dll");
  f.eventRegistrations = m.qzwfpEvents().registeredTypes();
  f.engine = emu::bfe::snapshot(m.bfe());
  f.providers = keysOf(m.bfe().providers(), [](const auto& p) -> const os::GUID& { return p.record->providerKey; });
  f.sublayers = keysOf(m.bfe().sublayers(), [](const auto& s) -> const os::GUID& { return s.record->subLayerKey; });
  f.callouts = keysOf(m.bfe().callouts(), [](const auto& c) -> const os::GUID& { return c.record->calloutKey; });
  f.filters = keysOf(m.bfe().filters(), [](const auto& x) -> const os::GUID& { return x.record->filterKey; });
  f.registry = registryValues(m.registry().saveText());
  f.files = filesOf(m.folder());
  return f;
}

// One run on a fresh machine with the library attached and the case's setup done.
class Run {
 public:
  explicit Run(const Case& c) : case_(c) {
    machine_.installProduct();
    machine_.fs().writeFile(machine_.identity().hostFolder() + "QzPfw.ini",
                            "[ServiceSession]\r\nEnable=1\r\nLevel=0xFFFFFFFF\r\n"
                            "[InteractiveSession]\r\nEnable=1\r\nLevel=0xFFFFFFFF\r\n");
    machine_.install();
    entry::attach();
    (c.setup ? c.setup : Step(Initialised))(context_);
    before_ = capture(machine_);
  }
  ~Run() {
    machine_.faults().clearSeamCalls();
    qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr);
    while (events::gInitCount.load() > 0) qzCfwChannelFinalize();
    entry::detach();
    machine_.uninstall();
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Runs the export with the n-th seam call failing (0: none); the calls it made, by name.
  std::vector<std::string> execute(unsigned n) {
    emu::Faults& faults = machine_.faults();
    faults.clearSeamCalls();
    if (n != 0) faults.failSeamCall(n, kInjected);
    status_ = case_.run(context_);
    std::vector<std::string> calls = faults.seamCallNames();
    failed_ = faults.failedSeamCall();
    faults.clearSeamCalls();
    if (case_.undo) case_.undo(context_);
    after_ = capture(machine_);
    return calls;
  }

  std::int32_t status() const { return status_; }
  const std::string& failed() const { return failed_; }
  const Footprint& before() const { return before_; }
  const Footprint& after() const { return after_; }

 private:
  const Case& case_;
  emu::Machine machine_;
  Context context_{machine_};
  Footprint before_, after_;
  std::int32_t status_ = 0;
  std::string failed_;
};

bool allowed(const Allowed& a, std::int32_t status) {
  return status == 0 || a.statuses.count(status) != 0 || (a.systemErrors && status > 0);
}

}  // namespace

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void Initialised(Context& c) {
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  c.machine.qzwfp().clearJournal();
}

void InitialisedWithLwf(Context& c) {
  Initialised(c);
  c.machine.qzlwf().respond([](std::uint32_t, const std::string&) { return std::make_pair(0, std::string(64, '\0')); });
  channel::NoTdiLwf = 0;
  ASSERT_EQ(channel::qzCfwOpenChannel(), 0);
}

void Sweep(const Case& c) {
  std::vector<std::string> calls;
  Footprint done;
  {
    Run counting(c);
    calls = counting.execute(0);
    ASSERT_EQ(counting.status(), c.succeeds) << c.name << " without a fault";
    done = counting.after();
    EXPECT_LE(done.heapBlocks, counting.before().heapBlocks) << c.name << " leaks without a fault";
  }
  std::printf("%s: %zu calls\n", c.name, calls.size());
  const bool trace = std::getenv("QZSWEEP_TRACE") != nullptr;  // one line per run, with its time
  for (unsigned n = 1; n <= calls.size(); ++n) {
    if (kReleases.count(calls[n - 1])) continue;
    auto started = std::chrono::steady_clock::now();
    Run run(c);
    run.execute(n);
    if (trace)
      std::printf("  %u %s: %d, %lld ms\n", n, run.failed().c_str(), run.status(),
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started).count()));
    std::string where = std::string(c.name) + ", call " + std::to_string(n) + " (" +
                        (run.failed().empty() ? calls[n - 1] + ", not reached" : run.failed()) + ")";
    if (kReleases.count(run.failed())) continue;
    EXPECT_TRUE(allowed(c.allowed, run.status())) << where << ": status " << run.status();
    const Footprint& after = run.after();
    bool whole = after == run.before() || after == done;
    bool byKind = c.batches != Case::Batches::Whole &&
                  after.equalByKind(run.before(), done, c.batches == Case::Batches::PerFilter);
    EXPECT_TRUE(whole || byKind)
        << where << ": left half-done; from before:" << run.before().diff(after)
        << " from the successful run:" << done.diff(after);
  }
}

}  // namespace qzsweep
