// `qzcfw pattern pack|info|unpack` build and read firewall pattern files; `qzcfw pattern
// load|unload|version|newest` and `qzcfw gss save|restore` run the pattern exports on the machine.
// Host files given to the exports are copied into the machine's C:\patterns\ first.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pattern/container.h"
#include "pattern/crypto_envelope.h"
#include "pattern/rule_pattern.h"
#include "qzwfpapi.h"
#include "rule_lint.h"
#include "status.h"
#include "tool_machine.h"

#ifndef QZCFW_EXAMPLES_DIR
#define QZCFW_EXAMPLES_DIR "examples"
#endif

namespace qzcfw {
namespace {

using nlohmann::json;

constexpr const char* kMachineFolder = "C:\\patterns\\";

struct Options {
  std::string machine;
  bool json = false, force = false;
  std::string macros, rules, out, file, dir, glob = "*.ptn";
  std::uint32_t version = 1;
};

// ---- Building a pattern ----

// The definitions of a macro text: the driver takes every line of a macro part as a macro, so
// comments and blank lines stay in the source.
std::string definitionsOnly(const std::string& text) {
  std::string out, line;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line[first] != '#') out += line + "\n";
      line.clear();
    } else {
      line += text[i];
    }
  }
  return out;
}

std::string packPattern(const std::vector<std::pair<std::uint16_t, std::string>>& parts, std::uint32_t version) {
  std::string image;
  if (!pattern::PackFormat1Container(parts, version, &image))
    throw Failure(kExitFailed, "sealing failed: a part holds 17 bytes to 256 MiB");
  return image;
}

int runPack(const Options& o) {
  const std::string macros = readInputFile(o.macros), rules = readInputFile(o.rules);
  LintReport lint = lintSources(o.macros, macros, o.rules, rules);
  if (lint.failures != 0) {
    std::fputs(lint.text.c_str(), stderr);
    throw Failure(kExitFailed, std::to_string(lint.failures) + " line(s) fail; nothing written");
  }
  std::vector<std::pair<std::uint16_t, std::string>> parts;
  const std::string definitions = definitionsOnly(macros);
  if (!definitions.empty()) parts.emplace_back(QZ_CFW_PATTERN_ENTRY_GSS_MACROS, definitions);
  parts.emplace_back(QZ_CFW_PATTERN_ENTRY_GSS_RULES, rules);
  for (const auto& p : parts)
    if (p.second.size() < pattern::kPartMinPlainLength)
      throw Failure(kExitFailed, "a part holds 17 bytes or more; one of the texts is shorter");
  std::string image;
  onMachine(o.machine, [&](emu::Machine&) {  // sealed under the machine's key settings
    image = packPattern(parts, o.version);
    return kExitDone;
  });
  writeOutputFile(o.out, image);
  const json j = {{"out", o.out}, {"version", o.version & QZ_CFW_PATTERN_VERSION_MASK}, {"parts", parts.size()},
                  {"bytes", image.size()}};
  if (o.json) printJson(j);
  else std::printf("packed %s: version %u, %zu part(s), %zu bytes\n", o.out.c_str(),
                   o.version & QZ_CFW_PATTERN_VERSION_MASK, parts.size(), image.size());
  return kExitDone;
}

// ---- Reading a pattern without installing it ----

struct PartInfo {
  QZ_CFW_PATTERN_ENTRY entry{};
  std::int32_t status = 0;  // of opening it; 0 when intact
  std::uint32_t encryptedLength = 0, plainLength = 0;
  std::string text;
};

struct PatternInfo {
  std::int32_t status = 0;  // of the container
  std::uint16_t format = 0;
  std::uint32_t versionWord = 0, count = 0;
  std::vector<PartInfo> parts;
};

// Each part is opened on a copy of its own, so that entries sharing a part do not see it opened.
PatternInfo inspect(const std::string& bytes) {
  PatternInfo info;
  std::vector<std::uint8_t> image(bytes.begin(), bytes.end());
  image.resize(std::max<std::size_t>(image.size(), pattern::kHeader2Size), 0);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (!pattern::HasPatternMagic(image.data(), size)) {
    info.status = QZ_CFW_E_PATTERN_MAGIC;
    return info;
  }
  info.status = pattern::ContainerToHostOrder(image.data(), size, pattern::kHeader1Size);
  const auto* header = reinterpret_cast<const QZ_CFW_PATTERN_FILE_HEADER*>(image.data());
  info.format = header->format;
  info.versionWord = header->versionWord;
  info.count = header->count;
  if (info.format != QZ_CFW_PATTERN_FORMAT_1) info.status = QZ_CFW_E_PATTERN_FORMAT;
  if (info.status != 0) return info;
  for (std::uint32_t i = 0; i < info.count; ++i) {
    PartInfo p;
    p.entry = *pattern::PatternEntry(image.data(), pattern::kHeader1Size, i);
    std::vector<std::uint8_t> copy = image;
    QZ_CFW_PATTERN_PART_HEADER* h = nullptr;
    std::uint8_t* body = nullptr;
    p.status = pattern::OpenPatternPart(copy.data(), size, p.entry, &h, &body);
    if (p.status == 0) {
      p.encryptedLength = h->encryptedLength;
      p.plainLength = h->plainLength;
      p.text.assign(reinterpret_cast<const char*>(body), h->plainLength);
    }
    info.parts.push_back(p);
  }
  return info;
}

PatternInfo inspectFile(const Options& o) {
  const std::string bytes = readInputFile(o.file);
  PatternInfo info;
  onMachine(o.machine, [&](emu::Machine&) {
    info = inspect(bytes);
    return kExitDone;
  });
  if (info.status != 0) throw Failure(kExitFailed, o.file + ": not a firewall pattern, status " + statusText(info.status));
  return info;
}

const char* typeName(std::uint16_t type) {
  if (type == QZ_CFW_PATTERN_ENTRY_GSS_MACROS) return "GSS macros";
  if (type == QZ_CFW_PATTERN_ENTRY_GSS_RULES) return "GSS rules";
  return "other (not loaded)";
}

int runInfo(const Options& o) {
  const PatternInfo info = inspectFile(o);
  json parts = json::array();
  for (const PartInfo& p : info.parts)
    parts.push_back({{"type", p.entry.type}, {"flags", p.entry.flags}, {"reserved", {p.entry.reserved0, p.entry.reserved1}},
                     {"offset", p.entry.offset}, {"encryptedLength", p.encryptedLength}, {"plainLength", p.plainLength},
                     {"status", p.status}, {"digestOk", p.status == 0}});
  if (o.json) {
    printJson({{"format", info.format}, {"versionWord", info.versionWord},
               {"version", info.versionWord & QZ_CFW_PATTERN_VERSION_MASK}, {"parts", parts}});
    return kExitDone;
  }
  std::printf("%s: format %u, version word 0x%08X (version %u), %u part(s)\n", o.file.c_str(), info.format,
              info.versionWord, info.versionWord & QZ_CFW_PATTERN_VERSION_MASK, info.count);
  for (std::size_t i = 0; i < info.parts.size(); ++i) {
    const PartInfo& p = info.parts[i];
    std::printf("  part %zu: type %u (%s), flags %u, reserved %u/%u, offset %u", i + 1, p.entry.type,
                typeName(p.entry.type), p.entry.flags, p.entry.reserved0, p.entry.reserved1, p.entry.offset);
    if (p.status == 0) std::printf(", %u bytes sealed, %u plain, digest ok\n", p.encryptedLength, p.plainLength);
    else std::printf(", cannot be opened: status %s\n", statusText(p.status).c_str());
  }
  return kExitDone;
}

int runUnpack(const Options& o) {
  const PatternInfo info = inspectFile(o);
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  int written = 0;
  json files = json::array();
  for (std::size_t i = 0; i < info.parts.size(); ++i) {
    const PartInfo& p = info.parts[i];
    if (p.status != 0) continue;
    const char* kind = p.entry.type == QZ_CFW_PATTERN_ENTRY_GSS_MACROS ? "macros"
                       : p.entry.type == QZ_CFW_PATTERN_ENTRY_GSS_RULES ? "rules" : "part";
    const std::string path = (std::filesystem::path(o.dir) / ("part" + std::to_string(i + 1) + "-" + kind + ".txt")).string();
    writeOutputFile(path, p.text);
    if (!o.json) std::printf("%s: %zu bytes\n", path.c_str(), p.text.size());
    files.push_back({{"path", path}, {"bytes", p.text.size()}});
    ++written;
  }
  if (o.json) printJson({{"files", files}, {"parts", info.parts.size()}});
  return written == static_cast<int>(info.parts.size()) ? kExitDone : kExitFailed;
}

// ---- The exports on the machine ----

// The host file copied into the machine's pattern folder; its Windows path there.
std::string copyIn(emu::Machine& machine, const std::string& hostPath) {
  const std::string name = std::filesystem::path(hostPath).filename().string();
  const std::string path = kMachineFolder + name;
  if (!machine.fs().writeFile(path, readInputFile(hostPath))) throw Failure(kExitFile, "cannot copy " + hostPath);
  return path;
}

void showProgress(std::uint32_t done, std::uint32_t total, void*) {
  std::fprintf(stderr, "\rinstalled %u of %u lines", done, total);
  if (done == total) std::fputc('\n', stderr);
}

int report(const Options& o, const char* what, const char* call, std::int32_t s, json j = json::object()) {
  j["status"] = s;
  if (!o.json) return printOutcome(what, call, s);
  printJson(j);
  return s == 0 ? kExitDone : kExitFailed;
}

json installed(emu::Machine& machine) {
  std::uint32_t version = 0;
  qzCfwGetPatternVersion(&version, nullptr);
  return {{"loadedVersion", version}, {"driverRules", machine.qzwfpRules().rules().size()},
          {"engineFilters", machine.bfe().filters().size()}};
}

int runLoad(const Options& o) {
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    const std::string path = copyIn(machine, o.file);
    if (progressShown()) pattern::SetLoadProgress(showProgress, nullptr);
    const std::int32_t s = qzCfwLoadPatternFile(path.c_str());
    pattern::SetLoadProgress(nullptr, nullptr);
    json j = installed(machine);
    const int code = report(o, "load the pattern", "qzCfwLoadPatternFile", s, j);
    if (!o.json)
      std::printf("  %s version %u; the driver holds %zu rules, the engine %zu filters\n", s == 0 ? "loaded" : "still loaded:",
                  j["loadedVersion"].get<unsigned>(), j["driverRules"].get<std::size_t>(), j["engineFilters"].get<std::size_t>());
    return code;
  });
}

int runUnload(const Options& o) {
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    const std::int32_t s = qzCfwLoadPatternFile(nullptr);
    return report(o, "unload the pattern", "qzCfwLoadPatternFile", s, installed(machine));
  });
}

int runVersion(const Options& o) {
  return withLibrary(o.machine, Access::Read, [&](emu::Machine& machine) {
    std::uint32_t version = 0;
    const std::int32_t s = qzCfwGetPatternVersion(&version, o.file.empty() ? nullptr : copyIn(machine, o.file).c_str());
    if (!o.json && s == 0) std::printf("version %u\n", version);
    if (!o.json && s != 0) return printOutcome("read the pattern version", "qzCfwGetPatternVersion", s);
    if (o.json) printJson({{"version", version}, {"status", s}});
    return s == 0 ? kExitDone : kExitFailed;
  });
}

int runNewest(const Options& o) {
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(o.dir, ec))
      if (e.is_regular_file()) copyIn(machine, e.path().string());
    if (ec) throw Failure(kExitFile, "cannot read " + o.dir);
    char found[os::MAX_PATH] = {};
    const std::int32_t s = qzCfwGetLastPatternFile(kMachineFolder, o.glob.c_str(), found, sizeof found);
    json j;
    if (s == 0) {
      const std::string host = (std::filesystem::path(o.dir) / (found + std::strlen(kMachineFolder))).string();
      j["path"] = host;
      if (!o.json) std::printf("%s\n", host.c_str());
    }
    if (!o.json && s != 0) return printOutcome("find the newest pattern", "qzCfwGetLastPatternFile", s);
    j["status"] = s;
    if (o.json) printJson(j);
    return s == 0 ? kExitDone : kExitFailed;
  });
}

// The exception rules live in the library's memory, one service process long: true once this
// process restored them (a `qzcfw run` script is one process).
bool g_exceptionsRestoredHere = false;
constexpr const char* kExceptionPattern = "qzgssxcpt.ptn";

int runGss(const Options& o, bool save) {
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    const bool kept = machine.fs().exists(machine.identity().hostFolder() + kExceptionPattern);
    if (save && kept && !g_exceptionsRestoredHere && !o.force)
      throw Failure(kExitFailed,
                    std::string("the exception rules in ") + kExceptionPattern +
                        " were restored by another process and are not loaded in this one: saving now would replace them "
                        "with what this process holds. Restore, change and save them in one `qzcfw run` script, or pass "
                        "--force to save what this process holds");
    const std::int32_t s = qzCfwLoadGssExceptFile(save ? nullptr : "restore");
    if (s == 0 && !save) g_exceptionsRestoredHere = true;
    if (s == 0 && save) g_exceptionsRestoredHere = false;  // saving unloads them
    if (!o.json) {
      if (s == 0) std::printf(save ? "exception rules saved to %s and unloaded\n" : "exception rules restored from %s\n", kExceptionPattern);
      else std::printf("%s the exception rules failed: qzCfwLoadGssExceptFile returned %s\n", save ? "saving" : "restoring", statusText(s).c_str());
    }
    if (o.json) printJson({{"status", s}});
    return s == 0 ? kExitDone : kExitFailed;
  });
}

CLI::App& command(CLI::App& root, const char* words, const char* help, const std::shared_ptr<Options>& o,
                  int (*run)(const Options&)) {
  CLI::App& c = addCommand(root, words, help, [o, run] { return run(*o); });
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
  return c;
}

void define(CLI::App& root) {
  auto pack = std::make_shared<Options>();
  CLI::App& p = command(root, "pattern pack", "builds a firewall pattern from macro and rule text (linted first)", pack, runPack);
  p.add_option("--macros", pack->macros, "GSS macro definitions")->required()->type_name("FILE");
  p.add_option("--rules", pack->rules, "GSS rule lines")->required()->type_name("FILE");
  p.add_option("--version", pack->version, "the version word (low 20 bits: the version)")->transform(inRange(0, 0xFFFFFFFF));
  p.add_option("OUT", pack->out, "the pattern file to write")->required();

  auto info = std::make_shared<Options>();
  command(root, "pattern info", "the header, the part table and each part's check, installing nothing", info, runInfo)
      .add_option("FILE", info->file)->required();
  auto unpack = std::make_shared<Options>();
  CLI::App& u = command(root, "pattern unpack", "writes the text of each part into DIR", unpack, runUnpack);
  u.add_option("FILE", unpack->file)->required();
  u.add_option("DIR", unpack->dir)->required();

  auto load = std::make_shared<Options>();
  command(root, "pattern load", "installs a firewall pattern (qzCfwLoadPatternFile)", load, runLoad)
      .add_option("FILE", load->file)->required();
  auto unload = std::make_shared<Options>();
  command(root, "pattern unload", "removes the loaded firewall pattern", unload, runUnload);
  auto version = std::make_shared<Options>();
  command(root, "pattern version", "the version of FILE, or without it the one the driver has loaded", version, runVersion)
      .add_option("FILE", version->file);
  auto newest = std::make_shared<Options>();
  CLI::App& n = command(root, "pattern newest", "the file of highest version in DIR (qzCfwGetLastPatternFile)", newest, runNewest);
  n.add_option("DIR", newest->dir)->required();
  n.add_option("GLOB", newest->glob, "the file pattern (default *.ptn)");

  addGroup(root, "gss", "the GSS exception pattern beside the executable");
  auto save = std::make_shared<Options>();
  command(root, "gss save", "saves the GSS exception rules and removes them", save, [](const Options& o) { return runGss(o, true); })
      .add_flag("--force", save->force, "saves even when the rules were restored by another process and are not loaded here");
  auto restore = std::make_shared<Options>();
  command(root, "gss restore", "installs the saved GSS exception rules", restore,
          [](const Options& o) { return runGss(o, false); });
}

const CommandRegistrar kPatternFile(define);

// The demo: the example source packed, loaded, its filters shown, the exceptions saved, unloaded.
void showPattern(emu::Machine& machine) {
  const std::string dir = QZCFW_EXAMPLES_DIR;
  auto macros = emu::readHostFile(dir + "/firewall_pattern/macros.txt");
  auto rules = emu::readHostFile(dir + "/firewall_pattern/rules.txt");
  if (!macros || !rules) {
    std::printf("  (the examples are not in %s)\n", dir.c_str());
    return;
  }
  std::printf("  $ cd examples/firewall_pattern; qzcfw pattern pack --macros macros.txt --rules rules.txt --version 7 fw.ptn\n");
  const std::string image =
      packPattern({{QZ_CFW_PATTERN_ENTRY_GSS_MACROS, definitionsOnly(*macros)}, {QZ_CFW_PATTERN_ENTRY_GSS_RULES, *rules}}, 7);
  machine.fs().writeFile(std::string(kMachineFolder) + "fw.ptn", image);
  std::printf("  %zu bytes, 2 parts\n", image.size());
  const std::size_t before = machine.bfe().filters().size();
  std::int32_t s = qzCfwLoadPatternFile("C:\\patterns\\fw.ptn");
  std::uint32_t version = 0;
  qzCfwGetPatternVersion(&version, nullptr);
  std::printf("  qzCfwLoadPatternFile = %s: the driver holds %zu rules, the engine %zu filters more, loaded version %u\n",
              statusText(s).c_str(), machine.qzwfpRules().rules().size(), machine.bfe().filters().size() - before, version);
  s = qzCfwLoadGssExceptFile(nullptr);
  std::printf("  qzCfwLoadGssExceptFile(null) = %s: \"qzgssxcpt.ptn\" %s beside the executable\n", statusText(s).c_str(),
              machine.fs().exists(machine.identity().hostFolder() + "qzgssxcpt.ptn") ? "written" : "not written");
  s = qzCfwLoadPatternFile(nullptr);
  std::printf("  qzCfwLoadPatternFile(null) = %s: %zu filters more than before the load\n", statusText(s).c_str(),
              machine.bfe().filters().size() - before);
}

const DemoRegistrar kPatternStep({65, "firewall pattern", showPattern});

}  // namespace
}  // namespace qzcfw
