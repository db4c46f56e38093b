// `qzcfw acl add`: builds an ACL or Teredo rule record from readable options and converts it into
// filters on the machine's engine, the way the rule command does once the driver has the rule.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "acl_record.h"
#include "emu/bfe/engine.h"
#include "filter_context.h"
#include "qzwfpapi.h"
#include "rules/rules.h"
#include "tool_machine.h"
#include "wfp/wfp.h"

namespace qzcfw {
namespace {

using nlohmann::json;

struct Options : AclRecordOptions {
  std::string machine;
  bool json = false;
  std::uint32_t set = 1, index = 1;
};

// Converts the rule on the machine's engine: the outcome and every filter made, with its context.
json convert(emu::Machine& machine, wfp::ConversionInput& in) {
  // This process declares only the rule's own set.
  if (in.ruleSet != QZ_CFW_RULE_SET_EMERGENCY) rules::g_RuleSetOrder = {in.ruleSet};
  std::vector<os::UINT64> ids;
  in.filterIds = &ids;
  json result;
  if (in.recordType == QZ_CFW_RULE_TYPE_TEREDO) {
    QZ_CFW_TEREDO_REQUEST request{};
    os::UINT8 inbound = 0;
    wfp::ConvertAndAdd2WFP(in, &request, &inbound);
    result["ok"] = true;
    result["inboundAdded"] = inbound != 0;
    result["request"] = {{"hasApp", +request.hasApp}, {"hasPath", +request.hasPath},
                         {"pathWithoutHash", +request.pathWithoutHash}};
  } else {
    result["ok"] = wfp::ConvertAndAdd2WFP(in);
  }
  json filters = json::array();
  for (os::UINT64 id : ids) {
    const auto info = machine.bfe().filter(id);
    if (!info) continue;
    const os::FWPM_FILTER0& f = *info->record;
    std::string name;
    for (const char16_t* p = f.displayData.name; p != nullptr && *p != 0; ++p) name += static_cast<char>(*p < 0x80 ? *p : '?');
    const char* layer = emu::bfe::layerName(f.layerKey);
    filters.push_back({{"id", id},
                       {"name", name},
                       {"layer", layer != nullptr ? layer : "?"},
                       {"context", decodeFilterContext(f).value_or(json())}});
  }
  result["filters"] = filters;
  return result;
}

void printResult(const json& result) {
  if (result["ok"].get<bool>()) std::printf("  the rule became %zu filters\n", result["filters"].size());
  else std::printf("  the conversion failed (%zu filters were added before it stopped)\n", result["filters"].size());
  if (result.contains("inboundAdded"))
    std::printf("  inbound filter added: %s\n", result["inboundAdded"].get<bool>() ? "yes" : "no");
  for (const json& f : result["filters"]) {
    std::printf("    id %s  %s  \"%s\"\n", f["id"].dump().c_str(), f["layer"].get<std::string>().c_str(),
                f["name"].get<std::string>().c_str());
    if (!f["context"].is_null()) std::printf("        %s\n", filterContextText(f["context"]).c_str());
  }
}

int runAdd(const Options& o) {
  wfp::ConversionInput in{};
  in.ruleSet = static_cast<std::uint16_t>(o.set);
  in.ruleIndex = static_cast<std::uint16_t>(o.index);
  in.recordType = o.teredo ? QZ_CFW_RULE_TYPE_TEREDO : QZ_CFW_RULE_TYPE_ACL;
  if (o.teredo) {
    fillTeredoRecord(o, in.rule.teredo);
  } else {
    fillAclRecord(o, in.rule.acl);
  }
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    const json result = convert(machine, in);
    if (o.json) {
      printJson(result);
    } else {
      printResult(result);
    }
    return result["ok"].get<bool>() ? kExitDone : kExitFailed;
  });
}

void define(CLI::App& root) {
  addGroup(root, "acl", "ACL and Teredo rules becoming filters");
  auto o = std::make_shared<Options>();
  CLI::App& c = addCommand(root, "acl add", "builds an ACL (or Teredo) rule record and converts it into filters",
                           [o] { return runAdd(*o); });
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
  c.add_option("--set", o->set, "rule set (default 1), the only one this process declares")->transform(inRange(0, 0xFFFF));
  c.add_option("--index", o->index, "rule index (default 1)")->transform(inRange(0, 0xFFFF));
  addAclRecordOptions(c, *o);
}

const CommandRegistrar kAcl(define);

void showRule(emu::Machine& machine) {
  Options o;
  o.set = 7;
  o.index = 3;
  o.family = "v4";
  o.protocol = "tcp";
  o.remote = "10.0.0.0/8";
  o.localPort = "80,443";
  o.app = "C:\\Srv\\Web.exe";
  std::printf("  $ qzcfw acl add --set 7 --index 3 --family v4 --protocol tcp --remote 10.0.0.0/8 --local-port 80,443 "
              "--app 'C:\\Srv\\Web.exe'\n");
  wfp::ConversionInput in{};
  in.ruleSet = 7;
  in.ruleIndex = 3;
  in.recordType = QZ_CFW_RULE_TYPE_ACL;
  fillAclRecord(o, in.rule.acl);
  printResult(convert(machine, in));
}

const DemoRegistrar kRuleStep({25, "an ACL rule becomes filters", showRule});

}  // namespace
}  // namespace qzcfw
