#include "tool_machine.h"

#include <cstdio>
#include <iostream>

#include "entry/entry.h"
#include "qzwfpapi.h"
#include "status.h"

#ifdef _WIN32
#include <io.h>
#define QZCFW_ISATTY _isatty
#define QZCFW_FILENO _fileno
#else
#include <unistd.h>
#define QZCFW_ISATTY isatty
#define QZCFW_FILENO fileno
#endif

namespace qzcfw {

namespace {
void prepareFresh(emu::Machine& m) {
  if (m.fs().exists(m.identity().hostFolder() + "qzHash.dll")) return;
  m.installProduct();
  m.writeLogSettings("ServiceSession", true, 0xFFFFFFFF);
}
}  // namespace

void addMachineOption(CLI::App& command, std::string& folder) {
  command.add_option("--machine", folder, "the machine folder (a command that changes the machine makes it when missing); default: a fresh machine in memory")
      ->envname("QZWFPAPI_MACHINE")
      ->type_name("DIR")
      ->check([](const std::string& dir) { return dir.empty() ? std::string("the machine folder name is empty") : std::string(); });
}

void addJsonFlag(CLI::App& command, bool& json) { command.add_flag("--json", json, "prints the data as JSON"); }

std::unique_ptr<emu::Machine> openMachine(const std::string& folder, Access access) {
  std::unique_ptr<emu::Machine> m;
  try {
    m = folder.empty() ? std::make_unique<emu::Machine>() : std::make_unique<emu::Machine>(folder, access);
  } catch (const emu::FolderError& e) {
    throw Failure(kExitFile, std::string("machine folder refused: ") + e.what());
  }
  if (access == Access::Write || folder.empty()) prepareFresh(*m);  // in memory, nothing is written
  return m;
}

void saveMachine(emu::Machine& machine) {
  if (auto error = machine.save()) throw Failure(kExitFile, *error);
}

namespace {
ScriptMachine* g_script = nullptr;
}  // namespace

int onMachine(const std::string& folder, const std::function<int(emu::Machine&)>& body, Access access) {
  if (emu::Machine* script = ScriptMachine::forCommand(folder)) return body(*script);
  auto machine = openMachine(folder, access);
  int code;
  {
    Attached attached(*machine);
    code = body(*machine);
  }
  if (access == Access::Write) saveMachine(*machine);
  return code;
}

int withLibrary(const std::string& folder, const std::function<int(emu::Machine&)>& body, Access access) {
  return onMachine(
      folder,
      [&](emu::Machine& machine) {
        if (std::int32_t status = qzCfwChannelInitialize(); status != 0) {
          std::fprintf(stderr, "qzcfw: the library's initialisation failed: qzCfwChannelInitialize returned %s\n",
                       statusText(status).c_str());
          qzCfwChannelFinalize();
          return kExitFailed;
        }
        int code = body(machine);
        qzCfwChannelFinalize();
        return code;
      },
      access);
}

ScriptMachine::ScriptMachine(const std::string& folder) : folder_(folder), machine_(openMachine(folder)) {
  attached_ = std::make_unique<Attached>(*machine_);
  g_script = this;
}

ScriptMachine::~ScriptMachine() {
  g_script = nullptr;
  attached_.reset();
}

void ScriptMachine::save() {
  attached_.reset();
  g_script = nullptr;
  saveMachine(*machine_);
}

emu::Machine* ScriptMachine::forCommand(const std::string& folder) {
  if (g_script == nullptr) return nullptr;
  if (!folder.empty() && folder != g_script->folder_)
    throw Failure(kExitUsage, "a script runs on one machine: --machine " + folder + " is not the script's (" +
                                  (g_script->folder_.empty() ? std::string("in memory") : g_script->folder_) + ")");
  return g_script->machine_.get();
}

Attached::Attached(emu::Machine& machine) : machine_(machine) {
  machine_.install();
  entry::attach();
}

Attached::~Attached() {
  entry::detach();
  machine_.uninstall();
}

void printLog(emu::Machine& machine, std::size_t from) {
  auto lines = machine.bridge().linesUtf8();
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string l = lines[i];
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::printf("  %s\n", l.c_str());
  }
}

void printJson(const nlohmann::json& document) {
  std::fflush(stdout);
  std::cout << document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  std::cout.flush();
}

int printOutcome(const std::string& what, const char* call, std::int32_t status) {
  if (status == 0) std::printf("%s: done\n", what.c_str());
  else std::printf("%s failed: %s returned %s\n", what.c_str(), call, statusText(status).c_str());
  return status == 0 ? kExitDone : kExitFailed;
}

std::string readInputFile(const std::string& path) {
  auto bytes = emu::readHostFile(path);
  if (!bytes) throw Failure(kExitFile, "cannot read " + path);
  return std::move(*bytes);
}

void writeOutputFile(const std::string& path, const std::string& bytes) {
  if (auto error = emu::writeFileAtomically(path, bytes)) throw Failure(kExitFile, *error);
}

bool progressShown() { return QZCFW_ISATTY(QZCFW_FILENO(stderr)) != 0; }

}  // namespace qzcfw
