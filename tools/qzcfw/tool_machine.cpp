#include "tool_machine.h"

#include <cstdio>
#include <cstdlib>

#include "entry/entry.h"

namespace qzcfw {

namespace {
void prepareFresh(emu::Machine& m) {
  if (m.fs().exists(m.identity().hostFolder() + "qzHash.dll")) return;
  m.installProduct();
  m.writeLogSettings("ServiceSession", true, 0xFFFFFFFF);
}
}  // namespace

std::unique_ptr<emu::Machine> openMachine(Args& args) {
  std::string folder;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--machine") {
      folder = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      break;
    }
  }
  if (folder.empty())
    if (const char* env = std::getenv("QZWFPAPI_MACHINE")) folder = env;
  auto m = folder.empty() ? std::make_unique<emu::Machine>() : std::make_unique<emu::Machine>(folder);
  prepareFresh(*m);
  return m;
}

Attached::Attached(emu::Machine& machine) : machine_(machine) {
  machine_.install();
  entry::attach();
}

Attached::~Attached() {
  entry::detach();
  machine_.uninstall();
  if (auto error = machine_.save()) std::fprintf(stderr, "qzcfw: %s\n", error->c_str());
}

void printLog(emu::Machine& machine, std::size_t from) {
  auto lines = machine.bridge().linesUtf8();
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::string l = lines[i];
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::printf("  %s\n", l.c_str());
  }
}

}  // namespace qzcfw
