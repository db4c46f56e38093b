// `qzcfw fw enable|disable`: the firewall switch, with the protective filter families it sets up
// and takes down; and the demo step that shows them appear and disappear.
#include <cstdio>
#include <memory>
#include <string>

#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "status.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

using nlohmann::json;

constexpr std::uint32_t kSetRedirectPort = 0x220324;
const std::u16string kStealthName = u"* Vestrix KPL - Port Scan Prevents";
const os::GUID* const kSfpCallouts[] = {&wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V4, &wfp::KPL_SFP_RECV_ACCEPT_CALLOUT_V6,
                                        &wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V4,
                                        &wfp::KPL_SFP_FLOW_ESTABLISHED_CALLOUT_V6};

// The families the switch manages, as the engine holds them, and the last redirect port the
// WFP driver was sent.
json families(emu::Machine& machine) {
  unsigned stealth = 0, sfpFilters = 0, sfpCallouts = 0;
  for (const auto& f : machine.bfe().filters()) {
    const char16_t* name = f.record->displayData.name;
    stealth += name != nullptr && kStealthName == name;
    sfpFilters += f.record->subLayerKey == wfp::KPL_SFP_SUBLAYER;
  }
  for (const auto& c : machine.bfe().callouts())
    for (const os::GUID* key : kSfpCallouts) sfpCallouts += c.record->calloutKey == *key;
  json j = {{"stealthFilters", stealth}, {"sfpCallouts", sfpCallouts}, {"sfpFilters", sfpFilters}};
  auto ports = machine.qzwfp().frames(kSetRedirectPort);
  if (!ports.empty()) {
    const std::string& text = ports.back().payload;
    j["redirectPortText"] = text.substr(0, text.find('\0'));
  }
  return j;
}

void printFamilies(const char* what, const char* call, std::int32_t status, const json& f) {
  printOutcome(what, call, status);
  std::printf("    stealth filters %u, SFP callouts %u, SFP filters %u\n", f["stealthFilters"].get<unsigned>(),
              f["sfpCallouts"].get<unsigned>(), f["sfpFilters"].get<unsigned>());
  if (f.contains("redirectPortText"))
    std::printf("    redirect port text sent to the WFP driver: \"%s\"\n", f["redirectPortText"].get<std::string>().c_str());
}

struct Options {
  std::string machine;
  bool json = false;
};

void defineSwitch(CLI::App& root, const std::shared_ptr<Options>& o, const char* word, const char* help,
                  const char* what, const char* call, std::int32_t (*exportFn)()) {
  CLI::App& c = addCommand(root, std::string("fw ") + word, help, [o, what, call, exportFn] {
    return withLibrary(o->machine, [&](emu::Machine& machine) {
      const std::int32_t status = exportFn();
      json f = families(machine);
      if (o->json) {
        f["status"] = status;
        printJson(f);
      } else {
        printFamilies(what, call, status, f);
      }
      return status == 0 ? kExitDone : kExitFailed;
    });
  });
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
}

void define(CLI::App& root) {
  addGroup(root, "fw", "the firewall switch, with SYN-flood protection and stealth mode");
  auto o = std::make_shared<Options>();
  defineSwitch(root, o, "enable", "switches filtering on; sets up SYN-flood protection, the proxy port and stealth mode",
               "switch filtering on", "qzCfwEnableFW", qzCfwEnableFW);
  defineSwitch(root, o, "disable", "switches filtering off; removes SYN-flood protection and stealth mode",
               "switch filtering off", "qzCfwDisableFW", qzCfwDisableFW);
}

const CommandRegistrar kFw(define);

void demoSwitch(emu::Machine& machine) {
  machine.qztdi().port = 8080;
  std::int32_t status = qzCfwEnableFW();
  printFamilies("switch filtering on", "qzCfwEnableFW", status, families(machine));
  status = qzCfwEnableFW();
  printFamilies("switch filtering on again (the families are rebuilt, never doubled)", "qzCfwEnableFW", status, families(machine));
  status = qzCfwDisableFW();
  printFamilies("switch filtering off", "qzCfwDisableFW", status, families(machine));
}

const DemoRegistrar kSwitchStep({25, "firewall switch: SYN-flood protection and stealth mode", demoSwitch});

}  // namespace
}  // namespace qzcfw
