// `qzcfw rule`: the rule commands of the library on a machine: rule sets, adding ACL and Teredo
// rules (the options of `acl add`) and GSS and macro rules (text), deleting by rule, range and
// set, reading rules back through the show-rule cursor, and what the driver and the engine hold
// per rule. GSS exception rules live in the library's memory: they last as long as one command.
#include <cstdio>
#include <memory>
#include <string>

#include "acl_record.h"
#include "emu/bfe/engine.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "status.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

using nlohmann::json;

struct Options : AclRecordOptions {
  std::string machine;
  bool json = false;
  std::uint32_t set = 1, index = 1, type = 0, start = 0, end = 0xFFFF;
  std::uint32_t showSet = 0, showIndex = 0;  // 0: every set, every index
  bool typeGiven = false;
  std::string text;
};

// The library's status: done when 0, else printed and exit 1. `command` names the call in JSON.
int report(const Options& o, const char* what, const char* call, std::int32_t status) {
  if (!o.json) return printOutcome(what, call, status);
  printJson({{"command", call}, {"status", status}});
  return status == 0 ? kExitDone : kExitFailed;
}

int runStatus(const Options& o, const char* what, const char* call, const std::function<std::int32_t()>& run) {
  return withLibrary(o.machine, [&](emu::Machine&) { return report(o, what, call, run()); });
}

// The export a rule add calls, by the form of the rule.
const char* addCall(const Options& o) { return !o.text.empty() ? "qzCfwAddRule" : "qzCfwAddRuleEx"; }

std::int32_t addRule(const Options& o) {
  const auto set = static_cast<std::uint16_t>(o.set), index = static_cast<std::uint16_t>(o.index);
  if (!o.text.empty())
    return qzCfwAddRule(set, index, static_cast<std::uint16_t>(o.typeGiven ? o.type : QZ_CFW_RULE_TYPE_GSS),
                        o.text.c_str(), nullptr, 0);
  if (o.teredo) {
    QZ_CFW_TEREDO_RULE r{};
    fillTeredoRecord(o, r);
    return qzCfwAddRuleEx(set, index, QZ_CFW_ADD_RULE_EX_TEREDO, &r);
  }
  QZ_CFW_ACL_RULE r{};
  fillAclRecord(o, r);
  return qzCfwAddRuleEx(set, index, QZ_CFW_ADD_RULE_EX_ACL, &r);
}

// Every rule of the scope, following the cursor the driver hands back.
json showRules(const Options& o) {
  json rules = json::array();
  alignas(8) QZ_CFW_RULE_REQUEST buffer{};
  QZ_CFW_RULE_REQUEST* out = &buffer;
  std::uint32_t cursor = 0;
  for (int n = 0; n < 65536; ++n) {
    buffer = {};
    const std::int32_t status = qzCfwShowRule(static_cast<std::uint16_t>(o.showSet), static_cast<std::uint16_t>(o.showIndex),
                                              static_cast<std::uint16_t>(o.type), &cursor, &out);
    if (status != 0) break;
    rules.push_back({{"set", +buffer.ruleSet}, {"index", +buffer.ruleIndex}, {"type", +buffer.ruleType},
                     {"text", std::string(buffer.text)}});
    cursor = buffer.cursor;
    if (cursor == 0) break;
  }
  return rules;
}

int runShow(const Options& o) {
  return withLibrary(o.machine, Access::Read, [&](emu::Machine&) {
    const json rules = showRules(o);
    if (o.json) {
      printJson(rules);
    } else {
      for (const json& r : rules)
        std::printf("  rule %d-%d type %d  %s\n", r["set"].get<int>(), r["index"].get<int>(), r["type"].get<int>(),
                    r["text"].get<std::string>().c_str());
      std::printf("%zu rules\n", rules.size());
    }
    return kExitDone;
  });
}

// Per rule: the filters the driver names and how many of them the engine holds.
json listRules(emu::Machine& machine) {
  json rules = json::array();
  for (const auto& r : machine.qzwfpRules().rules()) {
    std::size_t present = 0;
    for (os::UINT64 id : r.filterIds) present += machine.bfe().filter(id).has_value();
    rules.push_back({{"set", r.ruleSet}, {"index", r.index}, {"type", r.type}, {"text", r.text},
                     {"filters", r.filterIds}, {"inEngine", present}});
  }
  return rules;
}

void printList(const json& rules) {
  for (const json& r : rules)
    std::printf("  rule %d-%d type %-2d  driver: %zu filters, engine: %zu of them%s%s\n", r["set"].get<int>(),
                r["index"].get<int>(), r["type"].get<int>(), r["filters"].size(), r["inEngine"].get<std::size_t>(),
                r["text"].get<std::string>().empty() ? "" : "  ", r["text"].get<std::string>().c_str());
  std::printf("%zu rules\n", rules.size());
}

int runList(const Options& o) {
  return onMachine(o.machine, Access::Read, [&](emu::Machine& machine) {
    const json rules = listRules(machine);
    if (o.json) printJson(rules);
    else printList(rules);
    return kExitDone;
  });
}

void common(CLI::App& c, Options& o) {
  addMachineOption(c, o.machine);
  addJsonFlag(c, o.json);
}

void define(CLI::App& root) {
  addGroup(addGroup(root, "rule", "rule sets and rules in the driver and the filtering engine"), "set",
           "rule-set declaration and deletion");
  auto o = std::make_shared<Options>();
  const char* typeHelp = "rule type: 1 macro, 2 GSS macro, 4 ACL, 8 GSS, 12 Teredo";

  CLI::App& setAdd = addCommand(root, "rule set add", "declares a rule set (its order decides the weights)",
                                [o] { return runStatus(*o, "declare the rule set", "qzCfwAddRuleSet", [o] {
                                  return qzCfwAddRuleSet(static_cast<std::uint16_t>(o->set),
                                                         static_cast<std::uint16_t>(o->typeGiven ? o->type : 4));
                                }); });
  CLI::App& setDel = addCommand(root, "rule set del", "deletes a rule set's rules and filters",
                                [o] { return runStatus(*o, "delete the rule set", "qzCfwDelRuleSet", [o] {
                                  return qzCfwDelRuleSet(static_cast<std::uint16_t>(o->set),
                                                         static_cast<std::uint16_t>(o->typeGiven ? o->type : 4));
                                }); });
  for (CLI::App* c : {&setAdd, &setDel}) {
    common(*c, *o);
    c->add_option("SET", o->set, "rule set")->required()->transform(inRange(0, 0xFFFF));
    c->add_option("--type", o->type, std::string(typeHelp) + " (default 4)")
        ->transform(inRange(0, 0xFFFF))
        ->each([o](const std::string&) { o->typeGiven = true; });
  }

  CLI::App& add = addCommand(root, "rule add",
                             "adds a GSS or macro rule given as --text, else an ACL (or --teredo) rule from the options",
                             [o] { return runStatus(*o, "add the rule", addCall(*o), [o] { return addRule(*o); }); });
  common(add, *o);
  add.add_option("--set", o->set, "rule set (default 1)")->transform(inRange(0, 0xFFFF));
  add.add_option("--index", o->index, "rule index (default 1)")->transform(inRange(0, 0xFFFF));
  CLI::Option* text = add.add_option("--text", o->text, "a GSS rule line or a macro definition")->check(nonEmpty());
  add.add_option("--type", o->type, std::string(typeHelp) + " of the text (default 8; with --text)")
      ->transform(inRange(0, 0xFFFF))
      ->each([o](const std::string&) { o->typeGiven = true; })
      ->needs(text);
  // A text rule has none of the record's fields.
  for (CLI::Option* record : addAclRecordOptions(add, *o)) text->excludes(record);

  CLI::App& del = addCommand(root, "rule del", "deletes one rule (GSS index 0: every exception rule)", [o] {
    return runStatus(*o, "delete the rule", "qzCfwDelRule", [o] {
      return qzCfwDelRule(static_cast<std::uint16_t>(o->set), static_cast<std::uint16_t>(o->index),
                          static_cast<std::uint16_t>(o->type));
    });
  });
  common(del, *o);
  del.add_option("SET", o->set, "rule set")->required()->transform(inRange(0, 0xFFFF));
  del.add_option("INDEX", o->index, "rule index")->required()->transform(inRange(0, 0xFFFF));
  del.add_option("TYPE", o->type, typeHelp)->required()->transform(inRange(0, 0xFFFF));

  CLI::App& range = addCommand(root, "rule del-range", "deletes the rules START to END of a set, of any type or of --type 4 or 8",
                               [o] { return runStatus(*o, "delete the range", o->typeGiven ? "qzCfwDelRuleRangeEx" : "qzCfwDelRuleRange", [o] {
                                 const auto set = static_cast<std::uint16_t>(o->set);
                                 const auto start = static_cast<std::uint16_t>(o->start), end = static_cast<std::uint16_t>(o->end);
                                 return o->typeGiven ? qzCfwDelRuleRangeEx(set, start, end, o->type)
                                                     : qzCfwDelRuleRange(set, start, end);
                               }); });
  common(range, *o);
  range.add_option("SET", o->set, "rule set")->required()->transform(inRange(0, 0xFFFF));
  range.add_option("START", o->start, "first index")->required()->transform(inRange(0, 0xFFFF));
  range.add_option("END", o->end, "last index")->required()->transform(inRange(0, 0xFFFF));
  range.add_option("--type", o->type, "only the rules of this type: 4 ACL or 8 GSS (the library refuses any other, -553)")
      ->transform(inRange(0, 0xFFFF))
      ->each([o](const std::string&) { o->typeGiven = true; });

  CLI::App& show = addCommand(root, "rule show", "reads the rules back from the driver, walking its cursor",
                              [o] { return runShow(*o); });
  common(show, *o);
  show.add_option("--set", o->showSet, "rule set (default 0: every set)")->transform(inRange(0, 0xFFFF));
  show.add_option("--index", o->showIndex, "rule index (default 0: every index)")->transform(inRange(0, 0xFFFF));
  show.add_option("--type", o->type, std::string(typeHelp) + " (0: every type)")->transform(inRange(0, 0xFFFF));

  CLI::App& list = addCommand(root, "rule list", "what the driver and the engine hold per rule", [o] { return runList(*o); });
  common(list, *o);
}

const CommandRegistrar kRule(define);

// The Overview's flows: a macro, a GSS scan rule, a GSS exception rule, an ACL rule, and their
// deletion; the filters appear and disappear.
void demoRules(emu::Machine& machine) {
  auto step = [&](const char* what, std::int32_t status) {
    std::size_t gss = 0, acl = 0;
    for (const auto& f : machine.bfe().filters()) {
      gss += f.record->subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_GSS;
      acl += f.record->subLayerKey == wfp::VESTRIX_KPL_SUBLAYER_ACL;
    }
    std::printf("  %-58s status %s; GSS sublayer %zu filters, ACL sublayer %zu\n", what, statusText(status).c_str(), gss, acl);
  };
  step("qzCfwAddRule macro  WEB = 80, 443, 8080:8090",
       qzCfwAddRule(1, 1, QZ_CFW_RULE_TYPE_MACRO_GSS, "WEB = 80, 443, 8080:8090", nullptr, 0));
  step("qzCfwAddRule scan   STREAM,TCP,,10.0.0.5,,WEB,IN,...",
       qzCfwAddRule(1, 500, QZ_CFW_RULE_TYPE_GSS, "STREAM,TCP,,10.0.0.5,,WEB,IN,1,0,0,DROP,0,1:100:probe,GET /cgi-bin/",
                    nullptr, 0));
  step("qzCfwAddRule except ACCESS,TCP,,10.0.0.9,,WEB,ANY,...",
       qzCfwAddRule(1, 3, QZ_CFW_RULE_TYPE_GSS, "ACCESS,TCP,,10.0.0.9,,WEB,ANY,0,0,0,ACCEPT,0,", nullptr, 0));
  qzCfwAddRuleSet(7, QZ_CFW_RULE_TYPE_ACL);
  QZ_CFW_ACL_RULE acl{};
  AclRecordOptions o;
  o.protocol = "tcpudp";
  o.direction = "out";
  fillAclRecord(o, acl);
  step("qzCfwAddRuleEx ACL  set 7 index 1, tcpudp out", qzCfwAddRuleEx(7, 1, QZ_CFW_ADD_RULE_EX_ACL, &acl));
  printList(listRules(machine));
  step("qzCfwDelRule 1-500 type 8 (the scan rule)", qzCfwDelRule(1, 500, QZ_CFW_RULE_TYPE_GSS));
  step("qzCfwDelRule 1-0 type 8 (every exception rule)", qzCfwDelRule(1, 0, QZ_CFW_RULE_TYPE_GSS));
  step("qzCfwDelRuleSet 7 type 4", qzCfwDelRuleSet(7, QZ_CFW_RULE_TYPE_ACL));
  step("qzCfwInternalDelRuleRangeEx 1 0-65535 type 2 (the macros)",
       qzCfwInternalDelRuleRangeEx(1, 0, 0xFFFF, QZ_CFW_RULE_TYPE_MACRO_GSS));
  printList(listRules(machine));
}

const DemoRegistrar kRuleCommandsStep({45, "rule commands: rules and their filters", demoRules});

}  // namespace
}  // namespace qzcfw
