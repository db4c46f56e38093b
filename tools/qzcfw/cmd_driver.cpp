// `qzcfw driver ...`: the status queries and driver settings against the emulated drivers.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/endian.h"
#include "qzwfpapi.h"
#include "status.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

using QzCommon::Endian::LoadLe16;
using QzCommon::Endian::LoadLe32;
using nlohmann::json;

// The drivers' version record; the status when it cannot be read.
json versionRecord() {
  void* out = nullptr;
  const std::int32_t status = qzCfwGetVersion(&out);
  json j = {{"status", status}};
  if (status == 0 && out != nullptr) {
    auto* v = static_cast<const std::uint8_t*>(out);
    j.update({{"major", v[0]}, {"minor", v[1]}, {"build", LoadLe16(v + 2)}, {"hookType", LoadLe32(v + 12)},
              {"architecture", LoadLe32(v + 16)}});
  }
  qzCfwFree(out);
  return j;
}

void printVersion(const json& v) {
  if (v["status"] != 0 || !v.contains("major")) {
    std::printf("  reading the driver's version failed: qzCfwGetVersion returned %s\n", statusText(v["status"].get<int>()).c_str());
    return;
  }
  std::printf("  driver version %u.%u.%u, hook type %u, architecture %u\n", v["major"].get<unsigned>(),
              v["minor"].get<unsigned>(), v["build"].get<unsigned>(), v["hookType"].get<unsigned>(),
              v["architecture"].get<unsigned>());
}

// Every setting with the status of its read.
json settings() {
  std::uint32_t gss = 0, hook = 0, ids = 0;
  std::uint16_t limit = 0;
  std::uint8_t teredo[8] = {};
  const std::int32_t s1 = qzCfwGetGssEnable(&gss), s2 = qzCfwGetHookIpv6(&hook), s3 = qzCfwGetIdsCtrl(&ids);
  const std::int32_t s4 = qzCfwGetGssExceptLimit(&limit), s5 = qzCfwTeredoGetEnable(teredo);
  return {{"gss-enable", {{"value", gss}, {"status", s1}}},
          {"hook-ipv6", {{"value", hook}, {"status", s2}}},
          {"ids", {{"value", ids}, {"status", s3}}},
          {"gss-except-limit", {{"value", limit}, {"status", s4}}},
          {"teredo", {{"value", {LoadLe32(teredo), LoadLe32(teredo + 4)}}, {"status", s5}}}};
}

void printSettings(const json& s) {
  auto line = [&](const char* label, const char* key) {
    std::printf("  %-19s %s, status %s\n", label, s[key]["value"].dump().c_str(), statusText(s[key]["status"].get<int>()).c_str());
  };
  line("GSS enable", "gss-enable");
  line("hook IPv6", "hook-ipv6");
  line("IDS control", "ids");
  line("GSS exception limit", "gss-except-limit");
  std::printf("  %-19s %u, %u, status %s\n", "Teredo state", s["teredo"]["value"][0].get<unsigned>(),
              s["teredo"]["value"][1].get<unsigned>(), statusText(s["teredo"]["status"].get<int>()).c_str());
}

// The cursor of the IP walk is 16 bits: the driver's table holds at most this many records.
constexpr unsigned kIpRecordsMax = 0xFFFF;
constexpr std::size_t kIpRecordBytes = 213;

// Seeds the emulated IP table with n records and walks it.
json walkIp(emu::Machine& machine, unsigned n) {
  std::vector<std::string> records;
  records.reserve(n);
  for (unsigned i = 0; i < n; ++i) records.emplace_back(kIpRecordBytes, static_cast<char>('a' + i % 26));
  machine.qzwfpInfo().seedIpInfo(records);
  void* list = nullptr;
  const std::int32_t status = qzCfwGetIpInfo(&list);
  unsigned count = 0;
  if (status == 0 && list != nullptr)
    for (auto* r = static_cast<const std::uint8_t*>(list);; r += kIpRecordBytes) {
      ++count;
      if (LoadLe16(r) == 0) break;
    }
  qzCfwFree(list);
  return {{"status", status}, {"records", count}};
}

struct Options {
  std::string machine;
  bool json = false;
  std::string path;
  std::string name;
  std::string value;
  unsigned count = 3;
};

// A setting's name, its export and the values it takes.
struct Setting {
  const char* name;
  std::int32_t (*set)(std::uint32_t);
  const char* call;  // the export it calls
  std::uint32_t max;
  bool onOff;  // also takes on/off
};

std::int32_t setGssExceptLimit(std::uint32_t v) { return qzCfwSetGssExceptLimit(static_cast<std::uint16_t>(v)); }

const Setting kSettings[] = {
    {"gss-enable", qzCfwSetGssEnable, "qzCfwSetGssEnable", 0xFFFFFFFF, true},
    {"hook-ipv6", qzCfwSetHookIpv6, "qzCfwSetHookIpv6", 0xFFFFFFFF, true},
    {"ids", qzCfwSetIdsCtrl, "qzCfwSetIdsCtrl", 0xFFFFFFFF, true},
    {"gss-except-limit", setGssExceptLimit, "qzCfwSetGssExceptLimit", QZ_CFW_GSS_EXCEPT_LIMIT_MAX, false},
};

const Setting& settingNamed(const std::string& name) {
  for (const Setting& s : kSettings)
    if (name == s.name) return s;
  throw Failure(kExitUsage, "unknown setting " + name);
}

std::uint32_t settingValue(const Setting& s, const std::string& text) {
  if (s.onOff && (text == "on" || text == "off")) return text == "on" ? 1 : 0;
  std::string checked = text;
  const std::string error = inRange(0, s.max)(checked);
  if (!error.empty())
    throw Failure(kExitUsage, std::string(s.name) + ": " + error + (s.onOff ? " (or on/off)" : ""));
  return static_cast<std::uint32_t>(std::stoull(checked));
}

void define(CLI::App& root) {
  addGroup(root, "driver", "the drivers' status queries and settings");
  auto o = std::make_shared<Options>();

  CLI::App& version = addCommand(root, "driver version", "the drivers' version record", [o] {
    return withLibrary(o->machine, Access::Read, [&](emu::Machine&) {
      json v = versionRecord();
      o->json ? printJson(v) : printVersion(v);
      return v["status"] == 0 ? kExitDone : kExitFailed;
    });
  });
  addMachineOption(version, o->machine);
  addJsonFlag(version, o->json);

  CLI::App& fileVersion =
      addCommand(root, "driver file-version", "the version resource of a file on the emulated machine", [o] {
        return withLibrary(o->machine, Access::Read, [&](emu::Machine&) {
          std::uint32_t major = 0, minor = 0, build = 0;
          const std::int32_t status = qzCfwGetDriverVersion(&major, &minor, &build, o->path.c_str());
          json j = {{"path", o->path}, {"status", status}, {"major", major}, {"minor", minor}, {"build", build}};
          if (o->json) printJson(j);
          else if (status != 0) printOutcome("read the version of " + o->path, "qzCfwGetDriverVersion", status);
          else std::printf("  %s: version %u.%u build %u\n", o->path.c_str(), major, minor, build);
          return status == 0 ? kExitDone : kExitFailed;
        });
      });
  addMachineOption(fileVersion, o->machine);
  addJsonFlag(fileVersion, o->json);
  fileVersion.add_option("PATH", o->path, "a Windows path, e.g. C:\\Windows\\System32\\kernel32.dll")->required();

  CLI::App& get = addCommand(root, "driver get", "reads every driver setting", [o] {
    return withLibrary(o->machine, Access::Read, [&](emu::Machine&) {
      json s = settings();
      o->json ? printJson(s) : printSettings(s);
      return kExitDone;
    });
  });
  addMachineOption(get, o->machine);
  addJsonFlag(get, o->json);

  CLI::App& set = addCommand(root, "driver set", "sets gss-enable, hook-ipv6, ids (a 32-bit value or on/off) or gss-except-limit", [o] {
    const Setting& s = settingNamed(o->name);
    const std::uint32_t value = settingValue(s, o->value);
    return withLibrary(o->machine, [&](emu::Machine&) {
      const std::int32_t status = s.set(value);
      if (o->json) printJson({{"setting", s.name}, {"value", value}, {"status", status}});
      else return printOutcome(std::string("set ") + s.name + " to " + std::to_string(value), s.call, status);
      return status == 0 ? kExitDone : kExitFailed;
    });
  });
  addMachineOption(set, o->machine);
  addJsonFlag(set, o->json);
  std::vector<std::string> names;
  for (const Setting& s : kSettings) names.push_back(s.name);
  set.add_option("NAME", o->name, "gss-enable, hook-ipv6, ids or gss-except-limit")->required()->check(CLI::IsMember(names));
  set.add_option("VALUE", o->value, "0-4294967295, on or off; 0-" + std::to_string(QZ_CFW_GSS_EXCEPT_LIMIT_MAX) + " for gss-except-limit")
      ->required();

  CLI::App& ip = addCommand(root, "driver ip", "seeds N IP records in the driver and walks them", [o] {
    return withLibrary(o->machine, [&](emu::Machine& machine) {
      json j = walkIp(machine, o->count);
      if (o->json) printJson(j);
      else if (j["status"] != 0) printOutcome("walk the IP records", "qzCfwGetIpInfo", j["status"].get<int>());
      else std::printf("  %u IP records walked\n", j["records"].get<unsigned>());
      return j["status"] == 0 ? kExitDone : kExitFailed;
    });
  });
  addMachineOption(ip, o->machine);
  addJsonFlag(ip, o->json);
  ip.add_option("N", o->count, "records to seed (default 3)")->transform(inRange(0, kIpRecordsMax));
}

const CommandRegistrar kDriver(define);

void demoQueries(emu::Machine& machine) {
  machine.qzwfpInfo().setVersion(emu::drivers::makeVersionRecord(3, 1, 250));
  printVersion(versionRecord());
  qzCfwSetGssEnable(1);
  qzCfwSetHookIpv6(1);
  printSettings(settings());
  json ip = walkIp(machine, 4);
  std::printf("  qzCfwGetIpInfo() = %s, %u records\n", statusText(ip["status"].get<int>()).c_str(), ip["records"].get<unsigned>());
  QZ_CFW_ADAPTER_INFO table[2] = {};
  QzCommon::Endian::StoreLe32(&table[0].index, 12);
  QzCommon::Endian::StoreLe32(&table[0].family, 2);
  QzCommon::Endian::StoreLe32(table[0].address, 0xC0A80164);
  QzCommon::Endian::StoreLe32(&table[0].mask, 0xFFFFFF00);
  std::printf("  qzCfwInitialNicInfo(one IPv4 adapter) = %s: the LWF status\n", statusText(qzCfwInitialNicInfo(table, sizeof table)).c_str());
}

const DemoRegistrar kQueryStep({30, "status queries and driver settings", demoQueries});

}  // namespace
}  // namespace qzcfw
