// `qzcfw driver ...`: the status queries and driver settings against the emulated drivers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/endian.h"
#include "qzwfpapi.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

// Runs `body` with the library attached and initialised on the command's machine.
template <class Body>
int withLibrary(const Args& args, Body body) {
  Args rest = args;
  auto machine = openMachine(rest);
  Attached attached(*machine);
  if (std::int32_t status = qzCfwChannelInitialize(); status != 0) {
    std::fprintf(stderr, "qzcfw: qzCfwChannelInitialize() = %d\n", status);
    return 1;
  }
  int code = body(*machine, rest);
  qzCfwChannelFinalize();
  return code;
}

void printVersion() {
  void* out = nullptr;
  std::int32_t status = qzCfwGetVersion(&out);
  if (status != 0 || out == nullptr) {
    std::printf("  qzCfwGetVersion() = %d\n", status);
    return;
  }
  auto* v = static_cast<const std::uint8_t*>(out);
  std::printf("  driver version %u.%u.%u, hook type %u, architecture %u\n", v[0], v[1], QzCommon::Endian::LoadLe16(v + 2),
              QzCommon::Endian::LoadLe32(v + 12), QzCommon::Endian::LoadLe32(v + 16));
  qzCfwFree(out);
}

void printSettings() {
  std::uint32_t gss = 0, hook = 0, ids = 0;
  std::uint16_t limit = 0;
  std::uint8_t teredo[8] = {};
  std::int32_t s1 = qzCfwGetGssEnable(&gss), s2 = qzCfwGetHookIpv6(&hook), s3 = qzCfwGetIdsCtrl(&ids);
  std::int32_t s4 = qzCfwGetGssExceptLimit(&limit), s5 = qzCfwTeredoGetEnable(teredo);
  std::printf("  GSS enable          %u (status %d)\n", gss, s1);
  std::printf("  hook IPv6           %u (status %d)\n", hook, s2);
  std::printf("  IDS control         %u (status %d)\n", ids, s3);
  std::printf("  GSS exception limit %u (status %d)\n", limit, s4);
  std::printf("  Teredo state        %u, %u (status %d)\n", QzCommon::Endian::LoadLe32(teredo),
              QzCommon::Endian::LoadLe32(teredo + 4), s5);
}

// Seeds the emulated IP table with n records and walks it.
void walkIp(emu::Machine& machine, unsigned n) {
  std::vector<std::string> records;
  for (unsigned i = 0; i < n; ++i) records.push_back(std::string(213, static_cast<char>('a' + i % 26)));
  machine.qzwfpInfo().seedIpInfo(records);
  void* list = nullptr;
  std::int32_t status = qzCfwGetIpInfo(&list);
  unsigned count = 0;
  if (status == 0)
    for (auto* r = static_cast<const std::uint8_t*>(list);; r += 213) {
      ++count;
      if (QzCommon::Endian::LoadLe16(r) == 0) break;
    }
  std::printf("  qzCfwGetIpInfo() = %d, %u records\n", status, count);
  qzCfwFree(list);
}

int runVersion(const Args& args) {
  return withLibrary(args, [](emu::Machine&, Args&) {
    printVersion();
    return 0;
  });
}

int runFileVersion(const Args& args) {
  return withLibrary(args, [](emu::Machine&, Args& rest) {
    if (rest.size() != 1) {
      std::fprintf(stderr, "usage: qzcfw driver file-version PATH\n");
      return 2;
    }
    std::uint32_t major = 0, minor = 0, build = 0;
    std::int32_t status = qzCfwGetDriverVersion(&major, &minor, &build, rest[0].c_str());
    std::printf("  qzCfwGetDriverVersion(%s) = %d: %u.%u build %u\n", rest[0].c_str(), status, major, minor, build);
    return status == 0 ? 0 : 1;
  });
}

int runGet(const Args& args) {
  return withLibrary(args, [](emu::Machine&, Args&) {
    printSettings();
    return 0;
  });
}

int runSet(const Args& args) {
  return withLibrary(args, [](emu::Machine&, Args& rest) {
    if (rest.size() != 2) {
      std::fprintf(stderr, "usage: qzcfw driver set gss-enable|hook-ipv6|ids|gss-except-limit VALUE\n");
      return 2;
    }
    auto value = static_cast<std::uint32_t>(std::strtoul(rest[1].c_str(), nullptr, 0));
    std::int32_t status;
    if (rest[0] == "gss-enable") status = qzCfwSetGssEnable(value);
    else if (rest[0] == "hook-ipv6") status = qzCfwSetHookIpv6(value);
    else if (rest[0] == "ids") status = qzCfwSetIdsCtrl(value);
    else if (rest[0] == "gss-except-limit") status = qzCfwSetGssExceptLimit(static_cast<std::uint16_t>(value));
    else {
      std::fprintf(stderr, "qzcfw driver set: unknown setting %s\n", rest[0].c_str());
      return 2;
    }
    std::printf("  %s = %u: status %d\n", rest[0].c_str(), value, status);
    return status == 0 ? 0 : 1;
  });
}

int runIp(const Args& args) {
  return withLibrary(args, [](emu::Machine& machine, Args& rest) {
    walkIp(machine, rest.empty() ? 3 : static_cast<unsigned>(std::strtoul(rest[0].c_str(), nullptr, 0)));
    return 0;
  });
}

const CommandRegistrar kVersion({"driver version", "[--machine DIR]", "the drivers' version record", runVersion});
const CommandRegistrar kFileVersion({"driver file-version", "[--machine DIR] PATH",
                                     "the version resource of a file on the emulated machine", runFileVersion});
const CommandRegistrar kGet({"driver get", "[--machine DIR]", "reads every driver setting", runGet});
const CommandRegistrar kSet({"driver set", "[--machine DIR] NAME VALUE",
                             "sets gss-enable, hook-ipv6, ids or gss-except-limit", runSet});
const CommandRegistrar kIp({"driver ip", "[--machine DIR] [N]", "seeds N IP records in the driver and walks them", runIp});

void demoQueries(emu::Machine& machine) {
  machine.qzwfpInfo().setVersion(emu::drivers::makeVersionRecord(3, 1, 250));
  printVersion();
  qzCfwSetGssEnable(1);
  qzCfwSetHookIpv6(1);
  printSettings();
  walkIp(machine, 4);
  QZ_CFW_ADAPTER_INFO table[2] = {};
  QzCommon::Endian::StoreLe32(&table[0].index, 12);
  QzCommon::Endian::StoreLe32(&table[0].family, 2);
  QzCommon::Endian::StoreLe32(table[0].address, 0xC0A80164);
  QzCommon::Endian::StoreLe32(&table[0].mask, 0xFFFFFF00);
  std::printf("  qzCfwInitialNicInfo(one IPv4 adapter) = %d (the LWF status)\n", qzCfwInitialNicInfo(table, sizeof table));
}

const DemoRegistrar kQueryStep({20, "status queries and driver settings", demoQueries});

}  // namespace
}  // namespace qzcfw
