/*
 * Flow cases written against FlowHost, so that the same assertions hold for any host. Each case
 * drives the library through its qzCfw calls, then reads the engine's filters and the driver's
 * lists back through the host and compares the two. The helpers at the top recognise filters by
 * sublayer, layer and provider data. The cases count filters and requests absolutely in places, so
 * they expect a host without leftovers of an earlier case. Those that register a callback stop the
 * events before their local counter goes out of scope.
 */
#include "support/shared_flows.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "qzwfp_keys.h"
#include "support/pattern_builders.h"
#include "support/rule_records.h"

namespace qztest {
namespace {

using Keys = std::vector<std::pair<std::uint16_t, std::uint16_t>>;  // (type, index)

constexpr std::uint32_t kRegisterEvent = 0x220048, kEnableFw = 0x22004C, kDisableFw = 0x220050;
constexpr std::uint32_t kAppListLoadStart = 0x2200E0, kAppListLoadFinish = 0x2200E4;
constexpr std::uint32_t kPatternVersion = 3;  // the settings sub-command of the pattern's version
constexpr std::uint32_t kUserEvent2 = QZ_CFW_EVT_USER_1 << 1;  // "User Event no.2"

// Polls every 10 ms for about five seconds at most. The check after the loop catches a condition
// that became true during the last sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A failed call is reported as a test failure and the limit then reads as 0, since the helper
// can't abort the calling case.
std::uint16_t exceptLimit() {
  std::uint16_t limit = 0;
  EXPECT_EQ(qzCfwGetGssExceptLimit(&limit), 0);
  return limit;
}

std::size_t count(const std::vector<std::uint32_t>& codes, std::uint32_t code) {
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

// The record a filter carries, when it is one of `Record`'s size.
template <class Record>
bool carried(const HostFilter& f, Record& r) {
  // The size serves as the type check: a record of another length is refused and r stays as the
  // caller set it.
  if (f.providerData.size() != sizeof r) return false;
  std::memcpy(&r, f.providerData.data(), sizeof r);
  return true;
}

bool isGssRuleFilter(const HostFilter& f) {
  return f.subLayer == wfp::VESTRIX_KPL_SUBLAYER_GSS &&
         (f.layer == os::FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4 || f.layer == os::FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6);
}

// A GSS rule's own filters, in id order, each with the action `action`.
std::vector<std::uint64_t> gssFiltersOf(FlowHost& host, std::uint16_t index, std::uint32_t action) {
  // Exception and scan rules both carry a GSS request, so the rule index finds either. A filter
  // with the wrong action is reported but still returned, which keeps the id comparisons of the
  // caller meaningful.
  std::vector<std::uint64_t> ids;
  for (const HostFilter& f : host.filters()) {
    QZ_CFW_GSS_REQUEST r{};
    if (!isGssRuleFilter(f) || !carried(f, r) || r.ruleIndex != index) continue;
    EXPECT_EQ(f.action, action) << "filter " << f.id;
    ids.push_back(f.id);
  }
  return ids;
}

// The shared interception filters of the scan rules.
std::size_t streamFilters(FlowHost& host) {
  std::size_t n = 0;
  // A filter in the GSS sublayer that isn't on a flow-established layer counts as shared; each
  // comparison adds 0 or 1.
  for (const HostFilter& f : host.filters()) n += f.subLayer == wfp::VESTRIX_KPL_SUBLAYER_GSS && !isGssRuleFilter(f);
  return n;
}

Keys ruleKeys(FlowHost& host) {
  Keys keys;
  for (const HostRule& r : host.rules()) keys.emplace_back(r.type, r.index);
  return keys;
}

// What a pattern load may change on the host: the engine's filters and the driver's rules.
std::string hostState(FlowHost& host) {
  // Filters enter by id alone, so a filter that was removed and added again under a new id shows
  // as a change even if its content is the same.
  std::ostringstream s;
  for (const HostFilter& f : host.filters()) s << f.id << ';';
  s << '|';
  for (const HostRule& r : host.rules()) s << r.ruleSet << '/' << r.index << '/' << r.type << '=' << r.text << ';';
  return s.str();
}

// The rule always goes into rule set 3, which the cases create first. The status is returned
// unchecked because some cases expect a refusal.
std::int32_t addAcl(std::uint16_t index) {
  QZ_CFW_ACL_RULE r = AnyAddressRule(QZ_CFW_ACL_FAMILY_V4, QZ_CFW_ACL_PROTO_TCPUDP, kAclDirBoth);
  return qzCfwAddRuleEx(3, index, QZ_CFW_ADD_RULE_EX_ACL, &r);
}

// Counts the records an event callback is given.
struct Deliveries {
  // Atomic because the case polls the count while callbacks may arrive on another thread.
  std::atomic<unsigned> count{0};
  // The context has to be the Deliveries passed to qzCfwSetEvent, and it must live until events
  // are stopped.
  static void QZ_CALL callback(void*, void* context) { ++static_cast<Deliveries*>(context)->count; }
};

}  // namespace

std::vector<std::uint64_t> AclFiltersOf(FlowHost& host, std::uint16_t ruleSet, std::uint16_t index) {
  std::vector<std::uint64_t> ids;
  for (const HostFilter& f : host.filters()) {
    QZ_CFW_FILTER_CONTEXT c{};
    if (f.subLayer == wfp::VESTRIX_KPL_SUBLAYER_ACL && carried(f, c) && c.ruleSet == ruleSet && c.ruleIndex == index)
      ids.push_back(f.id);
  }
  return ids;
}

void ExpectAclRulesBecomeFiltersTheDriverNamesPerRule(FlowHost& host) {
  ASSERT_EQ(qzCfwAddRuleSet(3, QZ_CFW_RULE_TYPE_ACL), 0);
  ASSERT_EQ(addAcl(1), 0);
  ASSERT_EQ(addAcl(2), 0);
  auto ids = AclFiltersOf(host, 3, 1);
  // Without this check, two empty lists would satisfy the comparison with the driver below.
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(host.ruleFilters(3, 1, QZ_CFW_RULE_TYPE_ACL), ids);
  // A second rule under the same index is refused, and the unchanged ids show that the first one's
  // filters were neither replaced nor added to.
  EXPECT_EQ(addAcl(1), QZ_CFW_RULE_EXISTS);
  EXPECT_EQ(AclFiltersOf(host, 3, 1), ids);

  EXPECT_EQ(qzCfwDelRule(3, 1, QZ_CFW_RULE_TYPE_ACL), 0);
  EXPECT_TRUE(AclFiltersOf(host, 3, 1).empty());
  EXPECT_TRUE(host.ruleFilters(3, 1, QZ_CFW_RULE_TYPE_ACL).empty());
  // Rule 2 is there to show that deleting rule 1 leaves its neighbour alone.
  EXPECT_FALSE(AclFiltersOf(host, 3, 2).empty());

  // The set is deleted while it still holds rule 2, whose filters have to go with it.
  EXPECT_EQ(qzCfwDelRuleSet(3, QZ_CFW_RULE_TYPE_ACL), 0);
  EXPECT_TRUE(AclFiltersOf(host, 3, 2).empty());
  EXPECT_TRUE(host.ruleFilters(3, 2, QZ_CFW_RULE_TYPE_ACL).empty());
}

void ExpectAFailedFilterAdditionLeavesNoPartOfTheRule(FlowHost& host) {
  ASSERT_EQ(qzCfwAddRuleSet(3, QZ_CFW_RULE_TYPE_ACL), 0);
  // Makes the very next filter addition fail, so the rule breaks off at its first filter.
  host.failFilterAdd(1, os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_NE(addAcl(1), 0);
  EXPECT_TRUE(AclFiltersOf(host, 3, 1).empty());
  EXPECT_TRUE(host.ruleFilters(3, 1, QZ_CFW_RULE_TYPE_ACL).empty());
  // Adding the same index again succeeds only if the failed attempt left no rule behind; otherwise
  // the answer would be QZ_CFW_RULE_EXISTS.
  ASSERT_EQ(addAcl(1), 0);
  EXPECT_FALSE(AclFiltersOf(host, 3, 1).empty());
  EXPECT_EQ(host.ruleFilters(3, 1, QZ_CFW_RULE_TYPE_ACL), AclFiltersOf(host, 3, 1));
}

void ExpectGssRulesBecomeFiltersAndGo(FlowHost& host) {
  // The index picks the kind of rule: 2 has to lie within the exception limit, and limit + 1 is
  // the first scan index.
  const std::uint16_t except = 2, scan = exceptLimit() + 1;  // scan rules lie above the limit
  const std::string scanLine = scanRule("TCP", "", "", "", "80", "OUT");
  ASSERT_EQ(qzCfwAddRule(1, except, QZ_CFW_RULE_TYPE_GSS, exceptionRule("TCP", "", "", "", "22", "IN").c_str(), nullptr, 0), 0);
  ASSERT_EQ(qzCfwAddRule(1, scan, QZ_CFW_RULE_TYPE_GSS, scanLine.c_str(), nullptr, 0), 0);

  // IPv4 and IPv6 each; permit filters call no callout, so the driver hears of the scan rule's only.
  const auto exceptIds = gssFiltersOf(host, except, os::FWP_ACTION_PERMIT);
  const auto scanIds = gssFiltersOf(host, scan, os::FWP_ACTION_CALLOUT_INSPECTION);
  EXPECT_EQ(exceptIds.size(), 2u);
  EXPECT_EQ(scanIds.size(), 2u);
  EXPECT_TRUE(host.ruleFilters(1, except, QZ_CFW_RULE_TYPE_GSS).empty());
  EXPECT_EQ(host.ruleFilters(1, scan, QZ_CFW_RULE_TYPE_GSS), scanIds);
  std::vector<HostRule> rules = host.rules();
  // Matching by index alone is enough, as this case adds no other rule with the scan index.
  auto held = std::find_if(rules.begin(), rules.end(), [&](const HostRule& r) { return r.index == scan; });
  ASSERT_NE(held, rules.end());
  EXPECT_EQ(held->text, scanLine);
  EXPECT_EQ(held->filterIds, scanIds);
  // Apart from the two filters of its own, a scan rule needs four shared ones. They carry no
  // rule's request and are counted separately.
  EXPECT_EQ(streamFilters(host), 4u);

  // The last scan rule takes the stream filters with it.
  EXPECT_EQ(qzCfwDelRule(1, scan, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_TRUE(gssFiltersOf(host, scan, os::FWP_ACTION_CALLOUT_INSPECTION).empty());
  EXPECT_TRUE(host.ruleFilters(1, scan, QZ_CFW_RULE_TYPE_GSS).empty());
  EXPECT_EQ(streamFilters(host), 0u);
  // The same ids as before, so the exception's filters were left in place and not rebuilt.
  EXPECT_EQ(gssFiltersOf(host, except, os::FWP_ACTION_PERMIT), exceptIds);

  EXPECT_EQ(qzCfwDelRule(1, except, QZ_CFW_RULE_TYPE_GSS), 0);
  EXPECT_TRUE(gssFiltersOf(host, except, os::FWP_ACTION_PERMIT).empty());
}

void ExpectTheSwitchSetsUpAndTakesDownTheFamilies(FlowHost& host, const std::function<void()>& whileOn) {
  // Counts stealth filters by display name and SYN flood filters by sublayer. Reading both in one
  // pass lets a single comparison cover the pair.
  auto families = [&] {
    std::pair<std::size_t, std::size_t> n{0, 0};
    for (const HostFilter& f : host.filters()) {
      n.first += f.name == u"* Vestrix KPL - Port Scan Prevents";
      n.second += f.subLayer == wfp::KPL_SFP_SUBLAYER;
    }
    return n;
  };
  ASSERT_EQ(qzCfwEnableFW(), 0);
  // Switching on twice is deliberate: the driver hears both requests, yet the families stay at 6
  // and 4, and a single switch-off further down removes them all.
  ASSERT_EQ(qzCfwEnableFW(), 0);
  EXPECT_EQ(families(), (std::pair<std::size_t, std::size_t>{6, 4})) << "stealth, SYN flood";
  EXPECT_EQ(count(host.codes(), kEnableFw), 2u);
  // An empty function tests false, so a caller may pass none.
  if (whileOn) whileOn();
  ASSERT_EQ(qzCfwDisableFW(), 0);
  EXPECT_EQ(families(), (std::pair<std::size_t, std::size_t>{0, 0})) << "stealth, SYN flood";
  EXPECT_EQ(count(host.codes(), kDisableFw), 1u);
}

void ExpectEventsOnceEachAndHeldWhileStopped(FlowHost& host) {
  Deliveries d;
  // Read before the callback is set; a count taken afterwards could already include the new
  // registration, and the wait would then never see it rise.
  const std::size_t before = count(host.codes(), kRegisterEvent);
  ASSERT_EQ(qzCfwSetEvent(kUserEvent2, Deliveries::callback, &d), 0);
  ASSERT_TRUE(eventually([&] { return count(host.codes(), kRegisterEvent) > before; }));
  host.raise(kUserEvent2, 3);
  ASSERT_TRUE(eventually([&] { return d.count == 3; })) << d.count;

  // A full mask with a null callback stops delivery. The records raised next have to stay queued.
  ASSERT_EQ(qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr), 0);
  host.raise(kUserEvent2, 2);
  // That nothing arrives can't be polled for, so the case waits a fixed 100 ms and then looks at
  // the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.count, 3u) << "delivered while stopped";
  ASSERT_EQ(qzCfwSetEvent(kUserEvent2, Deliveries::callback, &d), 0);
  // Three delivered before the stop plus two held during it make 5.
  ASSERT_TRUE(eventually([&] { return d.count == 5; })) << "the records queued meanwhile: " << d.count;
  // The wait above ends as soon as the count is 5; this pause gives a record delivered twice time
  // to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d.count, 5u);
  // The callback holds a pointer to the local counter, so events are stopped before the function
  // returns.
  EXPECT_EQ(qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr), 0);
}

void ExpectTheFirewallPatternLoadsAndUnloads(FlowHost& host, const std::string& folder) {
  const std::uint16_t above = exceptLimit() + 1;
  // The state before the load is the yardstick for the unload at the end.
  const std::string before = hostState(host), path = folder + "fw.ptn";
  // The rule part is listed first: macros are loaded first all the same.
  host.writeFile(path, fwContainer({{ruleText(), QZ_CFW_PATTERN_ENTRY_GSS_RULES}, {macroText(), QZ_CFW_PATTERN_ENTRY_GSS_MACROS}}));
  ASSERT_EQ(qzCfwLoadPatternFile(path.c_str()), 0);
  // Macros from index 1, GSS rules above the exception limit; comments and blanks take no index.
  constexpr std::uint16_t kMacro = QZ_CFW_RULE_TYPE_MACRO_GSS, kGss = QZ_CFW_RULE_TYPE_GSS;
  // The rule text holds two rules among comments and blank lines, so they take limit + 1 and limit
  // + 2 without a gap.
  EXPECT_EQ(ruleKeys(host), (Keys{{kMacro, 1}, {kMacro, 2}, {kGss, above}, {kGss, static_cast<std::uint16_t>(above + 1)}}));
  for (const HostRule& r : host.rules()) {
    EXPECT_EQ(r.text.find('\r'), std::string::npos) << r.text;
    if (r.type == kGss) {
      EXPECT_FALSE(r.filterIds.empty()) << "the callouts named no filter of rule " << r.index;
    }
  }
  EXPECT_EQ(host.setting(kPatternVersion), 5u);  // the low 20 bits of 0x50F00005
  std::uint32_t version = 0;
  EXPECT_EQ(qzCfwGetPatternVersion(&version, nullptr), 0);
  EXPECT_EQ(version, 5u);

  const std::string loaded = hostState(host);
  // The refusal has to come before anything is touched: filter ids and rule texts must equal those
  // after the first load.
  EXPECT_EQ(qzCfwLoadPatternFile(path.c_str()), QZ_CFW_E_PATTERN_LOADED);
  EXPECT_TRUE(hostState(host) == loaded) << "a second load changes nothing";

  // A null path unloads. Afterwards the state must match the one before the load, and a second
  // unload is refused.
  ASSERT_EQ(qzCfwLoadPatternFile(nullptr), 0);
  EXPECT_TRUE(hostState(host) == before);
  EXPECT_EQ(qzCfwLoadPatternFile(nullptr), QZ_CFW_E_PATTERN_NOT_LOADED);
}

void ExpectGssExceptionsSavedAndRestored(FlowHost& host) {
  const std::string rule1 = exceptionRule("TCP", "", "", "", "22", "IN");
  const std::string rule3 = exceptionRule("UDP", "10.0.0.1", "", "", "53", "OUT");
  // Indices 1 and 3 leave a gap at 2, which the saved text has to keep as an empty line.
  ASSERT_EQ(qzCfwAddRule(1, 1, QZ_CFW_RULE_TYPE_GSS, rule1.c_str(), nullptr, 0), 0);
  ASSERT_EQ(qzCfwAddRule(1, 3, QZ_CFW_RULE_TYPE_GSS, rule3.c_str(), nullptr, 0), 0);
  auto exceptions = [&] {
    std::vector<std::u16string> names;
    for (const HostFilter& f : host.filters())
      if (isGssRuleFilter(f)) names.push_back(f.name);
    return names;
  };
  const auto added = exceptions();
  ASSERT_EQ(added.size(), 3u) << "IPv4 and IPv6 for the first, IPv4 for the second";

  // Null saves the rules to the pattern file and removes them from the engine.
  ASSERT_EQ(qzCfwLoadGssExceptFile(nullptr), 0);
  EXPECT_TRUE(exceptions().empty());
  const std::string pattern = host.programFolder() + "qzgssxcpt.ptn";
  EXPECT_TRUE(host.readFile(pattern).has_value());
  // No ".new" file may remain once the save is complete.
  EXPECT_FALSE(host.readFile(pattern + ".new").has_value());
  // The plain text of the last save stays beside it: a line per index up to the limit.
  std::string lines = "# GSS Exception Rule Part\r\n" + rule1 + "\r\n\r\n" + rule3 + "\r\n";
  // Rules 1 to 3 are written above, so the empty lines start at 4.
  for (int i = 4; i <= exceptLimit(); ++i) lines += "\r\n";
  EXPECT_EQ(host.readFile(host.programFolder() + "qzgssxcpt.tmp"), lines);

  // The argument is no path here: any non-null text restores from the saved pattern, as the
  // different texts of the two calls show.
  ASSERT_EQ(qzCfwLoadGssExceptFile("any text"), 0);
  // Names are compared instead of ids, because restoring adds the filters anew.
  EXPECT_EQ(exceptions(), added);
  ASSERT_EQ(qzCfwLoadGssExceptFile("again"), 0);
  EXPECT_EQ(exceptions(), added) << "a second load replaces every index in use";
}

void ExpectAnAppListLoadsBetweenStartAndFinish(FlowHost& host, const std::string& folder) {
  // Builds the name and hash from the id, so that the items differ. The name takes a single digit,
  // which limits ids to 0 to 9.
  auto item = [](std::uint32_t id, std::uint16_t platforms) {
    return ListItem{id, u"app" + std::u16string(1, static_cast<char16_t>(u'0' + id)) + u".exe",
                    std::string(20, static_cast<char>(id)), platforms, QZ_CFW_APPLIST_ACTION_PERMIT, u"C:\\a.exe"};
  };
  constexpr std::uint16_t kNt51 = 16, kNt50 = 8;
  const std::string path = folder + "common.ptn";
  // Two parts with four items in all; the fourth shows that the second part is read as well.
  host.writeFile(path, container({{plainList(1, {item(1, kNt51), item(2, 0xFFFF), item(3, kNt50)})},
                                  {plainList(1, {item(4, kNt51)})}},
                                 0x00000015));
  // The number of requests so far, so that codes[sent] below is the first one this load makes.
  const std::size_t sent = host.codes().size();
  EXPECT_EQ(qzCfwAppListLoadPatternFile(path.c_str()), 0);
  HostApplications apps = host.applications();
  std::vector<std::uint32_t> ids;
  for (const HostAppItem& i : apps.items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 4})) << "item 3 is for another platform";
  ASSERT_FALSE(apps.items.empty());
  EXPECT_EQ(apps.items[0].name, u"app1.exe");
  EXPECT_EQ(apps.items[0].action, QZ_CFW_APPLIST_ACTION_PERMIT);
  EXPECT_EQ(apps.loadStarts, 1u);
  EXPECT_EQ(apps.loadFinishes, 1u);
  EXPECT_EQ(apps.version, 0x15u);
  std::vector<std::uint32_t> codes = host.codes();
  // Guards the index on the next line, which would run past the end if the load had sent nothing.
  ASSERT_GT(codes.size(), sent);
  EXPECT_EQ(codes[sent], kAppListLoadStart);
  EXPECT_EQ(codes.back(), kAppListLoadFinish);

  EXPECT_EQ(qzCfwAppListLoadPatternFile(path.c_str()), 0) << "a second load: duplicates count as done";
  // The three items taken by the first load are each counted once as duplicates; item 3 is
  // filtered out again and adds none.
  EXPECT_EQ(host.applications().duplicates, 3u);
  EXPECT_EQ(qzCfwAppListLoadPatternFile(nullptr), 0);
  EXPECT_TRUE(host.applications().items.empty());
}

void ExpectTheAppFilterAsksAndIsAnswered(FlowHost& host) {
  // Recognises the monitor filters by their callout, one each for IPv4 and IPv6.
  auto monitorFilters = [&] {
    std::size_t n = 0;
    for (const HostFilter& f : host.filters())
      n += f.callout == wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V4 || f.callout == wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V6;
    return n;
  };
  Deliveries questions;
  // The callback is set before the filter is switched on, so that it is in place when the first
  // question comes.
  ASSERT_EQ(qzCfwSetEvent(QZ_CFW_EVT_APP_FILTER_1, Deliveries::callback, &questions), 0);
  ASSERT_EQ(qzCfwEnableAppFilter(), 0);
  EXPECT_TRUE(host.applications().filterOn);
  EXPECT_EQ(monitorFilters(), 2u);

  auto ids = host.ask(u"C:\\Tools\\editor.exe");
  ASSERT_TRUE(ids.has_value());
  ASSERT_TRUE(eventually([&] { return questions.count == 1; })) << "the question never reached the callback";
  QZ_CFW_APPFILTER_ANSWER a{};
  // Both ids go back with the answer, since the driver looks it up by the pair.
  a.firstId = ids->first;
  a.secondId = ids->second;
  a.answer = QZ_CFW_APPFILTER_ANSWER_1;
  EXPECT_EQ(qzCfwPushAppFilterAskResult(&a), 0);
  EXPECT_EQ(host.answerTo(ids->first, ids->second), QZ_CFW_APPFILTER_ANSWER_1);

  EXPECT_EQ(qzCfwDisableAppFilter(), 0);
  EXPECT_FALSE(host.applications().filterOn);
  EXPECT_EQ(monitorFilters(), 0u);
  // With the filter off, the same program raises no question, which ask reports as nullopt.
  EXPECT_FALSE(host.ask(u"C:\\Tools\\editor.exe").has_value());
  EXPECT_EQ(qzCfwSetEvent(0xFFFFFFFF, nullptr, nullptr), 0);
}

}  // namespace qztest
