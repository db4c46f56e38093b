// `qzcfw machine ...`: kept machine folders: made, described, a registry export merged in, the
// engine restarted and the host rebooted between runs.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "emu/bfe/engine.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

using nlohmann::json;

struct Options {
  std::string machine;
  bool json = false;
  std::string file;
};

const std::string& keptFolder(const Options& o) {
  if (o.machine.empty()) throw Failure(kExitUsage, "a machine folder is needed: --machine DIR or QZWFPAPI_MACHINE");
  return o.machine;
}

template <class List>
std::size_t persistent(const List& list) {
  std::size_t n = 0;
  for (auto& info : list) n += info.lifetime == emu::bfe::Lifetime::Persistent;
  return n;
}

json describe(emu::Machine& m) {
  std::istringstream registry(m.registry().saveText());
  std::size_t keys = 0, values = 0;
  for (std::string line; std::getline(registry, line);) {
    if (line.empty() || line == "\r" || line.rfind("Windows Registry", 0) == 0) continue;
    (line[0] == '[' ? keys : values)++;
  }
  json settings = json::object();
  for (auto& [sub, value] : m.qzwfp().settings()) settings[std::to_string(sub)] = value;
  auto& e = m.bfe();
  return {{"folder", m.folder().string()},
          {"productInstalled", m.fs().exists(m.identity().hostFolder() + "qzHash.dll")},
          {"registry", {{"keys", keys}, {"values", values}}},
          {"drivers", {{"settings", settings}, {"storedValues", m.qzwfpInfo().stored().size()}, {"gssMacros", m.qzwfp().gssMacros().size()}}},
          {"engine",
           {{"providers", persistent(e.providers())}, {"sublayers", persistent(e.sublayers())},
            {"callouts", persistent(e.callouts())}, {"filters", persistent(e.filters())}}}};
}

void printDescription(const json& d) {
  std::printf("machine %s\n", d["folder"].get<std::string>().c_str());
  std::printf("  product installed     %s\n", d["productInstalled"].get<bool>() ? "yes" : "no");
  std::printf("  registry              %zu keys, %zu values\n", d["registry"]["keys"].get<std::size_t>(),
              d["registry"]["values"].get<std::size_t>());
  std::printf("  driver settings       %s\n", d["drivers"]["settings"].dump().c_str());
  std::printf("  driver stored values  %zu, GSS macros %zu\n", d["drivers"]["storedValues"].get<std::size_t>(),
              d["drivers"]["gssMacros"].get<std::size_t>());
  const json& e = d["engine"];
  std::printf("  engine (persistent)   %zu providers, %zu sublayers, %zu callouts, %zu filters\n",
              e["providers"].get<std::size_t>(), e["sublayers"].get<std::size_t>(), e["callouts"].get<std::size_t>(),
              e["filters"].get<std::size_t>());
}

// Opens the kept machine, changes it, shows it and saves it.
int change(const Options& o, const char* done, void (*what)(emu::Machine&, const Options&)) {
  auto machine = openMachine(keptFolder(o));
  what(*machine, o);
  saveMachine(*machine);
  json d = describe(*machine);
  if (o.json) {
    printJson(d);
  } else {
    std::printf("%s\n", done);
    printDescription(d);
  }
  return kExitDone;
}

void importReg(emu::Machine& m, const Options& o) {
  const std::string text = readInputFile(o.file);
  if (auto error = m.registry().loadText(text)) throw Failure(kExitFile, o.file + ": " + *error);
}

CLI::App& machineCommand(CLI::App& root, const char* words, const char* help, std::shared_ptr<Options> o, Action action) {
  CLI::App& c = addCommand(root, words, help, std::move(action));
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
  return c;
}

void define(CLI::App& root) {
  addGroup(root, "machine", "kept machine folders");
  auto o = std::make_shared<Options>();
  machineCommand(root, "machine init", "makes a machine folder with the product installed (or describes the one there)", o,
                 [o] { return change(*o, "machine ready", [](emu::Machine&, const Options&) {}); });
  machineCommand(root, "machine show", "describes a machine folder", o, [o] {
    std::error_code ec;
    if (!std::filesystem::exists(keptFolder(*o), ec)) throw Failure(kExitFile, "no machine folder " + o->machine);
    auto machine = openMachine(o->machine);
    json d = describe(*machine);
    o->json ? printJson(d) : printDescription(d);
    return kExitDone;
  });
  machineCommand(root, "machine restart-engine",
                 "restarts the filtering engine: its persistent objects stay, the drivers keep their state", o,
                 [o] { return change(*o, "engine restarted", [](emu::Machine& m, const Options&) { m.restartBfe(); }); });
  machineCommand(root, "machine reboot",
                 "restarts the host: the engine keeps its persistent objects, the drivers start with nothing but the registry",
                 o, [o] { return change(*o, "rebooted", [](emu::Machine& m, const Options&) { m.reboot(); }); });
  CLI::App& import = machineCommand(root, "machine import-reg", "merges a .reg file (8-bit or the registry editor's UTF-16) into the registry", o,
                                    [o] { return change(*o, "registry merged", importReg); });
  import.add_option("FILE", o->file, "a file the registry editor exported")->required();
}

const CommandRegistrar kMachine(define);

}  // namespace
}  // namespace qzcfw
