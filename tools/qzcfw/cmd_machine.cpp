// `qzcfw machine ...`: kept machine folders: made, described, a registry export merged in, the
// engine restarted and the host rebooted between runs.
#include <cstdio>
#include <filesystem>
#include <functional>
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

std::string keptFolder(const Options& o) {
  if (o.machine.empty() && ScriptMachine::forCommand("") != nullptr) return {};  // the script's
  if (o.machine.empty()) throw Failure(kExitUsage, "a machine folder is needed: --machine DIR or QZWFPAPI_MACHINE");
  return o.machine;
}

// The objects a kept machine keeps (static and persistent ones), or the persistent ones alone.
template <class List>
std::size_t kept(const List& list, bool persistentOnly = false) {
  std::size_t n = 0;
  for (auto& info : list)
    n += info.lifetime == emu::bfe::Lifetime::Persistent || (!persistentOnly && info.lifetime == emu::bfe::Lifetime::Static);
  return n;
}

json engineCounts(const emu::bfe::Engine& e, bool persistentOnly) {
  return {{"providers", kept(e.providers(), persistentOnly)}, {"sublayers", kept(e.sublayers(), persistentOnly)},
          {"callouts", kept(e.callouts(), persistentOnly)}, {"filters", kept(e.filters(), persistentOnly)}};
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
          {"engine", engineCounts(e, false)},
          {"persistent", engineCounts(e, true)}};
}

void printDescription(const json& d) {
  std::printf("machine %s\n", d["folder"].get<std::string>().c_str());
  std::printf("  product installed     %s\n", d["productInstalled"].get<bool>() ? "yes" : "no");
  std::printf("  registry              %zu keys, %zu values\n", d["registry"]["keys"].get<std::size_t>(),
              d["registry"]["values"].get<std::size_t>());
  std::printf("  driver settings       %s\n", d["drivers"]["settings"].dump().c_str());
  std::printf("  driver stored values  %zu, GSS macros %zu\n", d["drivers"]["storedValues"].get<std::size_t>(),
              d["drivers"]["gssMacros"].get<std::size_t>());
  for (const char* part : {"engine", "persistent"}) {
    const json& e = d[part];
    std::printf("  %-21s %zu providers, %zu sublayers, %zu callouts, %zu filters\n",
                part == std::string("engine") ? "engine (kept)" : "  of them persistent", e["providers"].get<std::size_t>(),
                e["sublayers"].get<std::size_t>(), e["callouts"].get<std::size_t>(), e["filters"].get<std::size_t>());
  }
}

// Opens the kept machine, changes it, shows it and saves it.
int change(const Options& o, const char* done, const std::function<void(emu::Machine&)>& what) {
  json d;
  onMachine(keptFolder(o), [&](emu::Machine& machine) {
    what(machine);
    d = describe(machine);
    return kExitDone;
  });
  if (o.json) {
    printJson(d);
  } else {
    std::printf("%s\n", done);
    printDescription(d);
  }
  return kExitDone;
}

// The file is read and checked before the machine is opened, so that a bad one changes nothing.
std::string checkedRegFile(const std::string& path) {
  std::string text = readInputFile(path);
  emu::Faults faults;
  emu::Journal journal;
  emu::Registry scratch(faults, journal);
  if (auto error = scratch.loadText(text)) throw Failure(kExitFile, path + ": " + *error);
  return text;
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
                 [o] { return change(*o, "machine ready", [](emu::Machine&) {}); });
  machineCommand(root, "machine show", "describes a machine folder", o, [o] {
    json d;
    onMachine(
        keptFolder(*o),
        [&](emu::Machine& machine) {
          d = describe(machine);
          return kExitDone;
        },
        Access::Read);
    o->json ? printJson(d) : printDescription(d);
    return kExitDone;
  });
  machineCommand(root, "machine restart-engine",
                 "restarts the filtering engine: its persistent objects stay, the drivers keep their state", o,
                 [o] { return change(*o, "engine restarted", [](emu::Machine& m) { m.restartBfe(); }); });
  machineCommand(root, "machine reboot",
                 "restarts the host: the engine keeps its persistent objects, the drivers start with nothing but the registry",
                 o, [o] { return change(*o, "rebooted", [](emu::Machine& m) { m.reboot(); }); });
  CLI::App& import = machineCommand(root, "machine import-reg", "merges a .reg file (8-bit or the registry editor's UTF-16) into the registry", o,
                                    [o] {
                                      const std::string text = checkedRegFile(o->file);
                                      return change(*o, "registry merged", [&](emu::Machine& m) { m.registry().loadText(text); });
                                    });
  import.add_option("FILE", o->file, "a file the registry editor exported")->required();
}

const CommandRegistrar kMachine(define);

}  // namespace
}  // namespace qzcfw
