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
#include "rules/rules.h"
#include "support/consistency.h"
#include "wfp/wfp.h"

namespace qzsweep {
namespace {

constexpr os::DWORD kInjected = os::ERROR_NOT_ENOUGH_MEMORY;
// A failed release is the machine's doing, not a path the library can take back.
const std::set<std::string> kReleases = {"FreeLibrary"};
constexpr auto kSettle = std::chrono::seconds(2);

std::set<std::string> linesOf(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Each of `self` is in `a` or `b`, and each that both have is in `self`.
bool between(const std::set<std::string>& self, const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& k : self)
    if (!a.count(k) && !b.count(k)) return false;
  for (const std::string& k : a)
    if (b.count(k) && !self.count(k)) return false;
  return true;
}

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

// The WFP driver's stores, one line per entry. The rules' filter identifiers stay out: the
// engine's filters are compared by key, and a failed run may hand out other identifiers.
std::string driversOf(emu::Machine& m) {
  std::ostringstream o;
  for (const auto& r : m.qzwfpRules().rules())
    o << "rule " << r.ruleSet << "-" << r.index << "-" << r.type << " " << r.filterIds.size() << " filters "
      << r.text << "\n";
  auto kept = m.qzwfpRules().kept();
  for (const auto& [key, request] : kept.teredo)
    o << "teredo " << key.first << "-" << key.second << " " << std::hash<std::string>{}(request) << "\n";
  for (const auto& h : kept.helpers) o << "helper " << h << "\n";
  for (const auto& text : m.qzwfp().gssMacros()) o << "gss macro " << text << "\n";
  for (const auto& [sub, value] : m.qzwfp().settings()) o << "setting " << sub << " = " << value << "\n";
  auto& lists = m.qzwfpAppList();
  for (const auto& item : lists.items()) o << "list item " << std::hash<std::string>{}(item.raw) << "\n";
  o << "list loading " << lists.loading() << "\n";
  o << "list version " << lists.version() << " enabled " << lists.enabled()
    << " white-list type " << lists.whiteListType() << " scan " << lists.scanToMbd().value_or(0xFFFFFFFF) << "\n";
  o << "app filter " << m.qzwfpAppFilter().enabled() << "\n";
  return o.str();
}

// What the library keeps in its own memory (the macro list is allocated outside the heap).
std::string libraryOf() {
  std::ostringstream o;
  for (const QZ_CFW_MACRO* m = rules::FirstMacro(); m != nullptr; m = m->next)
    o << "macro " << m->name << " mask " << m->mask << " kind " << m->kind << " items " << m->count << "\n";
  o << "rule sets";
  for (std::uint16_t set : rules::g_RuleSetOrder) o << " " << set;
  o << (rules::g_RuleSetDeclPending ? " (declaration pending)" : "") << "\n";
  for (const auto& [index, ids] : rules::g_GssExcptRuleFilterId)
    o << "exception " << index << " " << ids.size() << " filters\n";
  for (const auto& [index, text] : rules::g_GssExcptRuleStr) o << "exception text " << index << " " << text << "\n";
  o << "lock filters " << (wfp::g_EmergencyLockFilterIdV4 != 0) << (wfp::g_EmergencyLockFilterIdV6 != 0) << "\n";
  o << "events 0x" << std::hex << events::g_RegisteredEventMask.load() << std::dec << "\n";
  o << "initialised " << events::gInitCount.load() << "\n";
  o << "exception limit " << channel::g_GssExceptLimit << "\n";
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
  f.drivers = driversOf(m);
  f.library = libraryOf();
  return f;
}

using qztest::RuleStateProblems;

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

  // Runs the export with the n-th seam call failing (0: none), and with `andEveryLater` every
  // call after it too; the calls it made, by name.
  std::vector<std::string> execute(unsigned n, bool andEveryLater = false) {
    emu::Faults& faults = machine_.faults();
    faults.clearSeamCalls();
    if (n != 0) faults.failSeamCall(n, kInjected, andEveryLater);
    status_ = case_.run(context_);
    std::vector<std::string> calls = faults.seamCallNames();
    failed_ = faults.failedSeamCall();
    failedHere_ = faults.failedSeamCallHere();
    faults.clearSeamCalls();
    if (andEveryLater) return calls;  // a machine whose undo failed is not compared
    faulted_ = capture(machine_);
    problems_ = RuleStateProblems(machine_);
    if (case_.undo) case_.undo(context_);
    after_ = capture(machine_);
    return calls;
  }

  std::int32_t status() const { return status_; }
  const std::string& failed() const { return failed_; }
  bool failedHere() const { return failedHere_; }  // a failed call was the export's own
  const Footprint& before() const { return before_; }
  const Footprint& faulted() const { return faulted_; }  // before the undo
  const Footprint& after() const { return after_; }
  const std::string& problems() const { return problems_; }

 private:
  const Case& case_;
  emu::Machine machine_;
  Context context_{machine_};
  Footprint before_, faulted_, after_;
  std::string problems_;
  std::int32_t status_ = 0;
  std::string failed_;
  bool failedHere_ = false;
};

bool allowed(const Allowed& a, std::int32_t status) {
  return a.statuses.count(status) != 0 || (a.systemErrors && status > 0);
}

// Where a faulted run stands against a reference: equal, or for work done in several batches,
// between `before` and `done` batch by batch; both with the case's allowance cleared.
bool matches(const Case& c, std::int32_t status, Footprint f, Footprint reference, Footprint before, Footprint done) {
  if (c.mayDiffer) {
    for (Footprint* p : {&f, &reference, &before, &done}) c.mayDiffer(*p, status);
  }
  if (f == reference) return true;
  return c.batches != Case::Batches::Whole && f.equalByKind(before, done, c.batches == Case::Batches::PerFilter);
}

}  // namespace

void dropLines(std::string& text, std::initializer_list<const char*> prefixes) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    bool drop = false;
    for (const char* p : prefixes) drop |= line.rfind(p, 0) == 0;
    if (!drop) kept += line + "\n";
  }
  text = kept;
}

bool Footprint::equalByKind(const Footprint& a, const Footprint& b, bool filterByFilter) const {
  auto kind = [&](const std::string Footprint::*k) { return this->*k == a.*k || this->*k == b.*k; };
  Footprint self = *this, first = a, second = b;
  for (Footprint* f : {&self, &first, &second}) {
    f->engine = f->providers = f->sublayers = f->callouts = f->filters = {};
    // The driver hears of every filter the engine adds or deletes, so its rule lists follow them.
    if (filterByFilter) dropLines(f->drivers, {"rule "});
  }
  bool filtersOk = filterByFilter ? between(linesOf(filters), linesOf(a.filters), linesOf(b.filters))
                                  : kind(&Footprint::filters);
  return (self == first || self == second) && kind(&Footprint::providers) && kind(&Footprint::sublayers) &&
         kind(&Footprint::callouts) && filtersOk;
}

std::string Footprint::diff(const Footprint& after) const {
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
  auto text = [&](const char* what, const std::string& a, const std::string& b) {
    if (a == b) return;
    o << " " << what << " differ";
    std::set<std::string> la = linesOf(a), lb = linesOf(b);
    for (const std::string& l : la)
      if (!lb.count(l)) o << " [-" << l << "]";
    for (const std::string& l : lb)
      if (!la.count(l)) o << " [+" << l << "]";
    o << ";";
  };
  if (engine != after.engine) o << " engine objects differ;";
  text("registry values", registry, after.registry);
  text("files", files, after.files);
  text("driver stores", drivers, after.drivers);
  text("library state", library, after.library);
  return o.str();
}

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
  Footprint succeeded, done;  // the successful run before and after its undo
  {
    Run counting(c);
    calls = counting.execute(0);
    ASSERT_EQ(counting.status(), c.succeeds) << c.name << " without a fault";
    succeeded = counting.faulted();
    done = counting.after();
    EXPECT_LE(done.heapBlocks, counting.before().heapBlocks) << c.name << " leaks without a fault";
    EXPECT_EQ(counting.problems(), "") << c.name << " without a fault";
    if (c.touchesNothing) {
      EXPECT_TRUE(calls.empty()) << c.name << " is a stub but makes " << calls.size() << " seam calls";
      EXPECT_EQ(counting.faulted(), counting.before()) << c.name << " changed:" << counting.before().diff(succeeded);
    } else {
      EXPECT_FALSE(calls.empty()) << c.name << " makes no seam call: its input reaches no path that can fail";
    }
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
    const bool reached = !run.failed().empty();
    const bool success = run.status() == c.succeeds;
    if (reached) {
      EXPECT_TRUE(allowed(c.allowed, run.status())) << where << ": status " << run.status();
    }
    // A success must have done all of it, a failure none of it.
    const Footprint& faulted = run.faulted();
    const Footprint& reference = success ? succeeded : run.before();
    EXPECT_TRUE(matches(c, run.status(), faulted, reference, run.before(), succeeded))
        << where << ": status " << run.status() << (success ? " but not done:" : " but not as before:")
        << reference.diff(faulted);
    EXPECT_EQ(run.problems(), "") << where;
    const Footprint& after = run.after();
    EXPECT_TRUE(matches(c, run.status(), after, run.before(), run.before(), done) ||
                matches(c, run.status(), after, done, run.before(), done))
        << where << ": left behind after the undo; from before:" << run.before().diff(after)
        << " from the successful run:" << done.diff(after);
    if (success || !reached) continue;
    // The failure's own undo fails too: still no crash, and still a failure.
    Run twice(c);
    twice.execute(n, true);
    // Only the export's own calls decide its status; a thread it started may have taken every
    // failure in this run's order of calls.
    if (!c.laterFailuresMayPass && twice.failedHere()) {
      EXPECT_NE(twice.status(), c.succeeds) << where << " and every later call: reported as done";
    }
  }
}

}  // namespace qzsweep
