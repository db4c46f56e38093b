// `qzcfw applist ...`: readable item lists packed into format-2 list files, list files shown and
// checked, lists loaded into the machine's WFP driver and read back; `qzcfw appfilter ...`: the
// application filter switched on and off, and a question of the driver answered.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "pattern/crypto_envelope.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "hex.h"
#include "status.h"
#include "tool_machine.h"

#ifndef QZCFW_EXAMPLES_DIR
#define QZCFW_EXAMPLES_DIR "examples"
#endif

namespace qzcfw {
namespace {

using nlohmann::json;

// Where loaded files are put on the machine.
const std::string kListFolder = "C:\\ProgramData\\Vestrix\\PFW\\applist\\";
const std::string kOemFolder = kListFolder + "oem\\";

std::string narrow(const std::uint16_t* text, std::size_t units) {
  std::string s;
  for (std::size_t i = 0; i < units && text[i] != 0; ++i) s.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  return s;
}

// ---- the readable item list ----

struct ItemList {
  std::uint32_t kind = 1, version = 0;
  std::vector<QZ_CFW_APPLIST_ITEM> items;
};

bool parseNumber(const std::string& text, std::uint32_t& value) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size() || v > 0xFFFFFFFFul) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool parseHash(const std::string& text, std::uint8_t hash[20]) {
  if (text.size() != 40) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    std::uint32_t byte;
    if (!parseNumber("0x" + text.substr(2 * i, 2), byte)) return false;
    hash[i] = static_cast<std::uint8_t>(byte);
  }
  return true;
}

// ASCII into a NUL-terminated UTF-16 field of `units`; false when it does not fit.
bool putText(const std::string& text, std::uint16_t* field, std::size_t units) {
  if (text.size() >= units) return false;
  for (std::size_t i = 0; i < text.size(); ++i) field[i] = static_cast<unsigned char>(text[i]);
  return true;
}

// "kind K", "version V", then one item a line: id, permit|block, platform bits, SHA-1, name, path.
ItemList parseItemList(const std::string& file, const std::string& text) {
  ItemList list;
  std::istringstream lines(text);
  std::string line;
  for (unsigned n = 1; std::getline(lines, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto bad = [&](const std::string& why) { return Failure(kExitFailed, file + ":" + std::to_string(n) + ": " + why); };
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "kind" || first == "version") {
      std::string value;
      words >> value;
      if (!parseNumber(value, first == "kind" ? list.kind : list.version)) throw bad("a number follows " + first);
      continue;
    }
    QZ_CFW_APPLIST_ITEM item{};
    std::string action, platforms, hash, name, path;
    words >> action >> platforms >> hash >> name;
    std::getline(words >> std::ws, path);
    std::uint32_t platformBits;
    if (!parseNumber(first, item.id)) throw bad("the item id is not a number");
    if (action != "permit" && action != "block") throw bad("the action is permit or block");
    item.action = action == "permit" ? QZ_CFW_APPLIST_ACTION_PERMIT : QZ_CFW_APPLIST_ACTION_BLOCK;
    if (!parseNumber(platforms, platformBits) || platformBits > 0xFFFF) throw bad("the platform bits are a 16-bit number");
    item.platformFlags = static_cast<std::uint16_t>(platformBits);
    if (!parseHash(hash, item.hash)) throw bad("the hash is 40 hexadecimal digits");
    if (name.empty() || !putText(name, item.name, 64)) throw bad("the name has 1 to 63 characters");
    if (path.empty() || !putText(path, item.path, 256)) throw bad("the path has 1 to 255 characters");
    list.items.push_back(item);
  }
  return list;
}

// ---- pack ----

struct PackOptions {
  std::string in, out, digest = "sha1";
  bool json = false;
};

// The library's writers on an in-memory machine; the container's bytes.
std::string packList(const ItemList& list, std::uint32_t checkType) {
  std::string bytes;
  std::int32_t status = 0;
  onMachine("", [&](emu::Machine& machine) {
    std::vector<QZ_CFW_APPLIST_ITEM> items = list.items;
    QZ_CFW_APPLIST plain{};
    plain.count = static_cast<std::uint32_t>(items.size());
    plain.kind = list.kind;
    plain.items = items.data();
    QZ_CFW_APPLIST* lists[] = {&plain};
    const char* plainPaths[] = {"C:\\list.lst"};
    QZ_CFW_PATTERN_ENTRY entry{};
    QZ_CFW_PATTERN_ENTRY* entries[] = {&entry};
    status = PutPatternSubPartNoEncFile(lists, plainPaths, 1);
    if (status == 0) status = PutPatternEncFileAppList("C:\\list.ptn", entries, plainPaths, 1, list.version);
    if (status == 0) bytes = *machine.fs().readFile("C:\\list.ptn");
    return kExitDone;
  });
  if (status == 7) throw Failure(kExitFailed, "the list is too short to seal: a sealed list holds 17 bytes or more");
  if (status != 0) throw Failure(kExitFailed, "sealing the list failed: the pattern writer returned " + statusText(status));
  if (checkType == QZ_CFW_PATTERN_CHECK_MD5) {
    auto* image = reinterpret_cast<std::uint8_t*>(bytes.data());
    std::uint8_t digest[20] = {};
    pattern::ComputePatternFileDigest(image, bytes.size(), checkType, digest);
    std::memcpy(image + 20, digest, 16);
    QzCommon::Endian::StoreLe32(image + 16, checkType);
  }
  return bytes;
}

int runPack(const PackOptions& o) {
  const ItemList list = parseItemList(o.in, readInputFile(o.in));
  const std::uint32_t checkType = o.digest == "md5" ? QZ_CFW_PATTERN_CHECK_MD5 : QZ_CFW_PATTERN_CHECK_SHA1;
  const std::string bytes = packList(list, checkType);
  writeOutputFile(o.out, bytes);
  if (o.json) {
    printJson({{"in", o.in}, {"out", o.out}, {"items", list.items.size()}, {"kind", list.kind},
               {"version", list.version & QZ_CFW_PATTERN_VERSION_MASK}, {"digest", o.digest}, {"bytes", bytes.size()}});
  } else {
    std::printf("packed %zu items of %s into %s (version %u, %s digest, %zu bytes)\n", list.items.size(), o.in.c_str(),
                o.out.c_str(), list.version & QZ_CFW_PATTERN_VERSION_MASK, o.digest.c_str(), bytes.size());
  }
  return kExitDone;
}

// ---- info and dump ----

struct FileOptions {
  std::string file;
  bool json = false;
};

std::int32_t QZ_CALL collectItem(const QZ_CFW_APPLIST_ITEM* item, std::uint32_t kind, std::uintptr_t context) {
  auto* items = reinterpret_cast<json*>(context);
  items->push_back({{"id", item->id},
                    {"kind", kind},
                    {"action", item->action == QZ_CFW_APPLIST_ACTION_PERMIT ? "permit" : item->action == 2 ? "block" : "other"},
                    {"platforms", item->platformFlags},
                    {"hash", hex(item->hash, sizeof item->hash)},
                    {"name", narrow(item->name, 64)},
                    {"path", narrow(item->path, 256)}});
  return 0;
}

// Everything the readers make of a file.
json describe(const std::string& file, bool items) {
  const std::string raw = readInputFile(file);
  json d = {{"file", file}, {"bytes", raw.size()}};
  if (raw.size() >= 20) d["checkType"] = QzCommon::Endian::LoadLe32(raw.data() + 16);
  onMachine("", [&](emu::Machine& machine) {
    machine.fs().writeFile("C:\\list.ptn", raw);
    QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
    std::uint8_t* image = nullptr;
    std::uint16_t format = 0;
    std::uint32_t size = 0;
    const std::int32_t status = ReadPatternFile("C:\\list.ptn", &header, &format, &image, &size);
    d["status"] = status;
    if (status != 0) return kExitDone;
    d["format"] = format;
    d["version"] = header->versionWord & QZ_CFW_PATTERN_VERSION_MASK;
    json parts = json::array();
    for (std::uint32_t i = 0; i < header->count; ++i) {
      QZ_CFW_PATTERN_SUBPART part{};
      std::memcpy(&part.entry, image + 80 + 16 * i, sizeof part.entry);
      part.image = image;
      part.fileSize = size;
      json p = {{"type", part.entry.type}, {"flags", part.entry.flags}, {"offset", part.entry.offset}};
      p["status"] = GetPatternSubPart(&part, QZ_CFW_PATTERN_ENTRY_APPLIST);
      if (p["status"] == 0) {
        p["plainLength"] = part.header->plainLength;
        if (part.header->plainLength >= 4) p["kind"] = QzCommon::Endian::LoadBe32(part.body);
        if (items) {
          json list = json::array();
          addAppListPatterns(part.header, part.body, 0xFFFF, -1, &collectItem, reinterpret_cast<std::uintptr_t>(&list));
          p["items"] = list;
        }
      }
      parts.push_back(p);
    }
    d["parts"] = parts;
    qzCfwFree(image);
    return kExitDone;
  });
  return d;
}

void printDescription(const json& d) {
  std::printf("%s: %zu bytes", d["file"].get<std::string>().c_str(), d["bytes"].get<std::size_t>());
  const std::int32_t status = d["status"];
  if (status != 0) {
    std::printf(", not readable as a list: %s\n", status == QZ_CFW_E_PATTERN_DIGEST ? "no or a wrong container digest" : ("status " + statusText(status)).c_str());
    return;
  }
  const std::uint32_t check = d.value("checkType", 0u);
  std::printf(", format %u, version %u, %s digest checked, %zu parts\n", d["format"].get<unsigned>(),
              d["version"].get<unsigned>(), check == 1 ? "MD5" : check == 2 ? "SHA-1" : "no", d["parts"].size());
  for (const json& p : d["parts"]) {
    std::printf("  part type 0x%04x flags %u at %u: ", p["type"].get<unsigned>(), p["flags"].get<unsigned>(),
                p["offset"].get<unsigned>());
    if (p["status"] != 0) {
      std::printf("cannot be opened: status %s\n", statusText(p["status"].get<int>()).c_str());
      continue;
    }
    std::printf("%u plain bytes, kind %u\n", p["plainLength"].get<unsigned>(), p.value("kind", 0u));
    if (!p.contains("items")) continue;
    for (const json& i : p["items"])
      std::printf("    %u %s 0x%04x %s %s %s\n", i["id"].get<unsigned>(), i["action"].get<std::string>().c_str(),
                  i["platforms"].get<unsigned>(), i["hash"].get<std::string>().c_str(), i["name"].get<std::string>().c_str(),
                  i["path"].get<std::string>().c_str());
  }
}

int runDescribe(const FileOptions& o, bool items) {
  const json d = describe(o.file, items);
  o.json ? printJson(d) : printDescription(d);
  return d["status"] == 0 ? kExitDone : kExitFailed;
}

// ---- the machine's store ----

struct StoreOptions {
  std::string machine, common, oem, windows;
  bool json = false;
};

json storeItems() {
  QZ_CFW_APPLIST_DRIVER_ITEM* items = nullptr;
  std::uint32_t count = 0;
  const std::int32_t status = qzCfwGetAppListItems(&items, &count);
  json list = json::array();
  for (std::uint32_t i = 0; status == 0 && items != nullptr && i < count; ++i)
    list.push_back({{"id", items[i].id},
                    {"action", items[i].action},
                    {"hash", hex(items[i].hash, sizeof items[i].hash)},
                    {"name", narrow(items[i].name, 64)}});
  qzCfwFree(items);
  std::uint32_t version = 0;
  qzCfwAppListGetPatternVer(&version, nullptr);
  return {{"status", status}, {"version", version}, {"items", list}};
}

void printItems(const json& s, const char* indent = "") {
  if (s["status"] != 0)
    std::printf("%sreading the driver's items failed: qzCfwGetAppListItems returned %s\n", indent, statusText(s["status"].get<int>()).c_str());
  else
    std::printf("%s%zu items, list version %u\n", indent, s["items"].size(), s["version"].get<unsigned>());
  for (const json& i : s["items"])
    std::printf("%s  %u %s %s %s\n", indent, i["id"].get<unsigned>(), i["action"] == 1 ? "permit" : "block",
                i["hash"].get<std::string>().c_str(), i["name"].get<std::string>().c_str());
}

// "5.1" as the machine's system version for the run.
void setWindows(emu::Machine& machine, const std::string& version) {
  if (version.empty()) return;
  std::uint32_t major, minor;
  const std::size_t dot = version.find('.');
  if (dot == std::string::npos || !parseNumber(version.substr(0, dot), major) || !parseNumber(version.substr(dot + 1), minor))
    throw Failure(kExitUsage, "--windows takes MAJOR.MINOR, such as 5.1");
  machine.identity().majorVersion = major;
  machine.identity().minorVersion = minor;
}

// Copies the host files onto the machine and loads them; the load's status.
std::int32_t loadFiles(emu::Machine& machine, const std::string& common, const std::string& oem) {
  const std::string commonPath = kListFolder + std::filesystem::path(common).filename().string();
  machine.fs().writeFile(commonPath, readInputFile(common));
  if (oem.empty()) return qzCfwAppListLoadPatternFileEx(commonPath.c_str(), nullptr);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(oem, ec))
    if (e.is_regular_file() && e.path().extension() == ".ptn")
      machine.fs().writeFile(kOemFolder + e.path().filename().string(), readInputFile(e.path().string()));
  if (ec) throw Failure(kExitFile, "cannot read the folder " + oem);
  return qzCfwAppListLoadPatternFileEx(commonPath.c_str(), kOemFolder.c_str());
}

int runLoad(const StoreOptions& o) {
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    setWindows(machine, o.windows);
    const std::int32_t status = loadFiles(machine, o.common, o.oem);
    json s = storeItems();
    s["loadStatus"] = status;
    if (o.json) {
      printJson(s);
    } else {
      printOutcome("load the lists", "qzCfwAppListLoadPatternFileEx", status);
      printItems(s);
    }
    return status == 0 ? kExitDone : kExitFailed;
  });
}

int runItems(const StoreOptions& o) {
  return withLibrary(o.machine, Access::Read, [&](emu::Machine&) {
    const json s = storeItems();
    o.json ? printJson(s) : printItems(s);
    return s["status"] == 0 ? kExitDone : kExitFailed;
  });
}

int runDeleteAll(const StoreOptions& o) {
  return withLibrary(o.machine, [&](emu::Machine&) {
    const std::int32_t status = qzCfwAppListAllDelete();
    o.json ? printJson({{"status", status}}) : (void)printOutcome("delete every item", "qzCfwAppListAllDelete", status);
    return status == 0 ? kExitDone : kExitFailed;
  });
}

// ---- the application filter ----

struct FilterOptions {
  std::string machine, program = "C:\\Program Files\\Example\\example.exe";
  std::uint32_t answer = QZ_CFW_APPFILTER_ANSWER_1;
  bool json = false;
};

std::size_t monitorFilters(emu::Machine& machine) {
  std::size_t n = 0;
  for (const auto& f : machine.bfe().filters())
    n += f.record->action.calloutKey == wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V4 ||
         f.record->action.calloutKey == wfp::KPL_CALLOUT_ALE_ACL_RESASSIGN_V6;
  return n;
}

// The service's side of a question: the callback answers it on the event manager's thread.
struct Answerer {
  explicit Answerer(std::uint32_t a) : answer(a) {}
  std::uint32_t answer;
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  std::uint32_t firstId = 0, secondId = 0;
  std::int32_t status = 0;
  std::u16string program;

  static void QZ_CALL Callback(void* record, void* context) {
    auto* self = static_cast<Answerer*>(context);
    QZ_CFW_APPFILTER_ANSWER a{};
    a.firstId = emu::drivers::questionFirstId(record);
    a.secondId = emu::drivers::questionSecondId(record);
    a.answer = self->answer;
    const std::int32_t status = qzCfwPushAppFilterAskResult(&a);
    std::lock_guard lock(self->mutex);
    self->firstId = a.firstId;
    self->secondId = a.secondId;
    self->status = status;
    self->program = emu::drivers::questionProgram(record);
    self->answered = true;
    self->done.notify_all();
  }
};

int runFilterSwitch(const FilterOptions& o, bool on) {
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    Answerer answerer(o.answer);
    if (on) qzCfwSetEvent(QZ_CFW_EVT_APP_FILTER_1, &Answerer::Callback, &answerer);
    const std::int32_t status = on ? qzCfwEnableAppFilter() : qzCfwDisableAppFilter();
    const char* call = on ? "qzCfwEnableAppFilter" : "qzCfwDisableAppFilter";
    const json j = {{"status", status}, {"driverEnabled", machine.qzwfpAppFilter().enabled()}, {"monitorFilters", monitorFilters(machine)}};
    if (o.json) {
      printJson(j);
    } else {
      printOutcome(on ? "switch the application filter on" : "switch the application filter off", call, status);
      std::printf("  the driver's filter is %s; %zu monitor filters\n", machine.qzwfpAppFilter().enabled() ? "on" : "off",
                  monitorFilters(machine));
    }
    qzCfwSetEvent(QZ_CFW_EVT_APP_FILTER_1, nullptr, nullptr);
    return status == 0 ? kExitDone : kExitFailed;
  });
}

int runAsk(const FilterOptions& o) {
  return withLibrary(o.machine, [&](emu::Machine& machine) {
    Answerer answerer(o.answer);
    qzCfwSetEvent(QZ_CFW_EVT_APP_FILTER_1, &Answerer::Callback, &answerer);
    std::int32_t status = qzCfwEnableAppFilter();
    json j = {{"enableStatus", status}};
    if (status == 0) {
      std::u16string program(o.program.begin(), o.program.end());
      auto ids = machine.qzwfpAppFilter().ask(program);
      std::unique_lock lock(answerer.mutex);
      const bool answered = ids && answerer.done.wait_for(lock, std::chrono::seconds(10), [&] { return answerer.answered; });
      j["answered"] = answered;
      if (answered) {
        auto received = machine.qzwfpAppFilter().answerTo(answerer.firstId, answerer.secondId);
        j["question"] = {{"firstId", answerer.firstId}, {"secondId", answerer.secondId}, {"program", o.program}};
        j["pushStatus"] = answerer.status;
        j["driverReceived"] = received ? json(received->answer) : json();
      }
      lock.unlock();
      j["disableStatus"] = qzCfwDisableAppFilter();
    }
    qzCfwSetEvent(QZ_CFW_EVT_APP_FILTER_1, nullptr, nullptr);
    if (o.json) {
      printJson(j);
    } else {
      printOutcome("switch the application filter on", "qzCfwEnableAppFilter", status);
      if (j.contains("question"))
        std::printf("question %u/%u about %s: the callback answered %u, the answer's push returned %s, the driver got %s\n",
                    answerer.firstId, answerer.secondId, o.program.c_str(), o.answer, statusText(answerer.status).c_str(),
                    j["driverReceived"].is_null() ? "nothing" : std::to_string(j["driverReceived"].get<unsigned>()).c_str());
      else if (status == 0)
        std::printf("no answer arrived\n");
    }
    return status == 0 && j.value("answered", false) ? kExitDone : kExitFailed;
  });
}

void define(CLI::App& root) {
  addGroup(root, "applist", "application-list files and the WFP driver's list store");
  {
    auto o = std::make_shared<PackOptions>();
    CLI::App& c = addCommand(root, "applist pack", "packs a readable item list into a format-2 list file", [o] { return runPack(*o); });
    addJsonFlag(c, o->json);
    c.add_option("--digest", o->digest, "the container digest (default sha1)")->check(CLI::IsMember({"md5", "sha1"}));
    c.add_option("ITEMS", o->in, "the readable item list")->required();
    c.add_option("OUT", o->out, "the list file to write (whole or not at all)")->required();
  }
  for (bool items : {false, true}) {
    auto o = std::make_shared<FileOptions>();
    CLI::App& c = addCommand(root, items ? "applist dump" : "applist info",
                             items ? "shows a list file with every item" : "shows a list file: header, digest check, parts",
                             [o, items] { return runDescribe(*o, items); });
    addJsonFlag(c, o->json);
    c.add_option("FILE", o->file, "the list file")->required();
  }
  {
    auto o = std::make_shared<StoreOptions>();
    CLI::App& c = addCommand(root, "applist load", "loads a common list and the OEM lists of a folder into the driver",
                             [o] { return runLoad(*o); });
    addMachineOption(c, o->machine);
    addJsonFlag(c, o->json);
    c.add_option("--oem", o->oem, "a folder whose *.ptn files are the OEM lists")->type_name("DIR");
    c.add_option("--windows", o->windows, "the system version for this run (items apply to 4.0 to 6.0 only)")->type_name("MAJOR.MINOR");
    c.add_option("COMMON", o->common, "the common list file")->required();
  }
  {
    auto o = std::make_shared<StoreOptions>();
    CLI::App& c = addCommand(root, "applist items", "reads the driver's items back", [o] { return runItems(*o); });
    addMachineOption(c, o->machine);
    addJsonFlag(c, o->json);
  }
  {
    auto o = std::make_shared<StoreOptions>();
    CLI::App& c = addCommand(root, "applist delete-all", "deletes every item the driver holds", [o] { return runDeleteAll(*o); });
    addMachineOption(c, o->machine);
    addJsonFlag(c, o->json);
  }
  addGroup(root, "appfilter", "the application filter's question-and-answer loop");
  for (bool on : {true, false}) {
    auto o = std::make_shared<FilterOptions>();
    CLI::App& c = addCommand(root, on ? "appfilter enable" : "appfilter disable",
                             on ? "switches the application filter on (a callback stands in for the service)"
                                : "switches the application filter off",
                             [o, on] { return runFilterSwitch(*o, on); });
    addMachineOption(c, o->machine);
    addJsonFlag(c, o->json);
  }
  {
    auto o = std::make_shared<FilterOptions>();
    CLI::App& c = addCommand(root, "appfilter ask", "switches the filter on, has the driver ask about a program and shows the answer",
                             [o] { return runAsk(*o); });
    addMachineOption(c, o->machine);
    addJsonFlag(c, o->json);
    c.add_option("--answer", o->answer, "the answer the callback gives (default 1)")->check(CLI::Range(1, 3));
    c.add_option("PROGRAM", o->program, "the program the driver asks about");
  }
}

const CommandRegistrar kAppList(define);

void demoAppList(emu::Machine& machine) {
  const std::string dir = QZCFW_EXAMPLES_DIR;
  const std::string common = dir + "/applist_common.ptn";
  if (!std::filesystem::exists(common)) {
    std::printf("  (the examples are not in %s)\n", dir.c_str());
    return;
  }
  std::printf("  $ qzcfw applist load --windows 5.1 --oem examples/oem examples/applist_common.ptn\n");
  const emu::Identity saved = machine.identity();
  setWindows(machine, "5.1");
  const std::int32_t status = loadFiles(machine, common, dir + "/oem");
  std::printf("  qzCfwAppListLoadPatternFileEx() = %s\n", statusText(status).c_str());
  printItems(storeItems(), "  ");
  qzCfwAppListAllDelete();
  machine.identity() = saved;
}

const DemoRegistrar kAppListStep({70, "application lists: the common and the OEM list", demoAppList});

}  // namespace
}  // namespace qzcfw
