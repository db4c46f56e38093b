// `qzcfw demo`: a fresh emulated machine in a temporary folder, the library attached and
// initialised, every feature's demo step, then finalisation and the debug log the bridge got.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>

#include "channel/channel.h"
#include "qzwfpapi.h"
#include "status.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

std::filesystem::path freshFolder() {
  std::random_device rd;
  return std::filesystem::temp_directory_path() / ("qzcfw-demo-" + std::to_string(rd()));
}

void showChannel(emu::Machine& machine) {
  channel::QZ_CFW_SETTING_REQUEST reply{};
  std::int32_t status = channel::SendSetting(7, 0, 0, &reply);
  std::printf("  GSS exception limit request: status %s, limit %u\n", statusText(status).c_str(), reply.value & 0xFFFF);
  status = channel::SendSetting(3, 0xFFFFFFFF, 0, &reply);
  std::printf("  pattern version request:     status %s, version %u\n", statusText(status).c_str(), reply.value);
  status = channel::qzCfwRequestChannel(0x22003C, nullptr, 0, nullptr, 0, channel::kDriverLwf);
  std::printf("  request to the LWF driver:   status %s: no LWF driver in this system\n", statusText(status).c_str());
  std::printf("  frames the WFP driver saw:   %zu, key handshakes: %u\n", machine.qzwfp().frames().size(),
              machine.qzwfp().handshakes());
}

const DemoRegistrar kChannelStep({10, "driver channel", showChannel});

int runDemo(bool keep) {
  std::filesystem::path folder = freshFolder();
  std::printf("qzcfw demo: a fresh emulated machine in %s\n", folder.string().c_str());
  int failures = 0;
  {
    auto machine = openMachine(folder.string());
    {
      Attached attached(*machine);
      std::int32_t status = qzCfwChannelInitialize();
      std::printf("\n== qzCfwChannelInitialize() = %s\n", statusText(status).c_str());
      failures += status != 0;
      for (const DemoStep& step : demoSteps()) {
        std::printf("\n== %s\n", step.title);
        step.run(*machine);
      }
      status = qzCfwChannelFinalize();
      std::printf("\n== qzCfwChannelFinalize() = %s\n", statusText(status).c_str());
      failures += status != 0;
      std::printf("\n== debug log (%zu lines received by the bridge)\n", machine->bridge().lines().size());
      printLog(*machine);
    }
    if (keep) saveMachine(*machine);
  }
  if (keep) {
    std::printf("\nthe machine is kept in %s (qzcfw machine show --machine %s)\n", folder.string().c_str(),
                folder.string().c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  return failures ? kExitFailed : kExitDone;
}

void define(CLI::App& root) {
  auto keep = std::make_shared<bool>(false);
  CLI::App& c = addCommand(root, "demo", "runs every feature once on a fresh emulated machine and prints the debug log",
                           [keep] { return runDemo(*keep); });
  c.add_flag("--keep", *keep, "keeps the demo's machine folder");
}

const CommandRegistrar kDemo(define);

}  // namespace
}  // namespace qzcfw
