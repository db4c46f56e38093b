#include "emu/machine.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "emu/bfe/arena.h"
#include "emu/bfe/snapshot.h"
#include "emu/modules/builtins.h"
#include "emu/state.h"

namespace emu {
namespace {

std::atomic<Machine*> g_current{nullptr};

std::filesystem::path makeTemporaryFolder() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("qzemu-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p;
  }
}

}  // namespace

Machine::Machine() : folder_(makeTemporaryFolder()), temporary_(true) { build(); }

namespace {

constexpr const char* kRegistryFile = "registry.reg";
constexpr const char* kDriversFile = "drivers.json";
constexpr const char* kEngineFile = "engine.bin";
constexpr const char* kLegacyEngineFile = "engine.json";  // before generations: persistent objects only
constexpr const char* kCurrentFile = "current";
constexpr const char* kGenerationPrefix = "state-";

// The kept files of a folder, read and checked before anything of the folder is touched.
struct KeptFiles {
  std::filesystem::path at;  // the folder they are in
  std::uint64_t generation = 0;
  std::optional<std::string> registry, drivers, legacyEngine;
  std::unique_ptr<bfe::HugeBytes> engineBytes;  // where `engine` points
  std::optional<bfe::KeptObjects> engine;
};

// The bytes of a kept file when there is one; a FolderError when it cannot be read or `check`
// finds it malformed.
template <class Check>
std::optional<std::string> readKept(const std::filesystem::path& path, Check check) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  auto bytes = readHostFile(path);
  if (!bytes) throw FolderError(path.string() + ": cannot read");
  if (auto error = check(*bytes)) throw FolderError(path.string() + ": " + *error);
  return bytes;
}

std::string generationName(std::uint64_t n) { return kGenerationPrefix + std::to_string(n); }

// The number of a generation folder's name, 0 when the name is not one.
std::uint64_t generationOf(const std::string& name) {
  if (name.rfind(kGenerationPrefix, 0) != 0) return 0;
  const std::string digits = name.substr(std::strlen(kGenerationPrefix));
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoull(digits);
}

// The generation "current" names; 0 when the folder has none (new, or kept before generations).
std::uint64_t currentGeneration(const std::filesystem::path& folder) {
  const auto path = folder / kCurrentFile;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 0;
  auto text = readHostFile(path);
  if (!text) throw FolderError(path.string() + ": cannot read");
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  const std::uint64_t n = generationOf(*text);
  if (n == 0) throw FolderError(path.string() + ": line 1: not a state folder's name");
  if (!std::filesystem::is_directory(folder / *text, ec)) throw FolderError(path.string() + ": names " + *text + ", which is missing");
  return n;
}

KeptFiles readFolder(const std::filesystem::path& folder, Faults& faults, Journal& journal) {
  KeptFiles kept;
  kept.generation = currentGeneration(folder);
  kept.at = kept.generation != 0 ? folder / generationName(kept.generation) : folder;
  kept.registry = readKept(kept.at / kRegistryFile, [&](const std::string& text) {
    Registry scratch(faults, journal);
    return scratch.loadText(text);
  });
  kept.drivers = readKept(kept.at / kDriversFile, state::checkDrivers);
  const auto engine = kept.at / kEngineFile;
  std::error_code ec;
  if (std::filesystem::exists(engine, ec)) {
    auto place = [&](std::size_t size) { return (kept.engineBytes = std::make_unique<bfe::HugeBytes>(size))->data(); };
    if (!readHostFile(engine, place)) throw FolderError(engine.string() + ": cannot read");
    if (auto error = bfe::readKept(kept.engineBytes->view(), kept.engine.emplace())) throw FolderError(engine.string() + ": " + *error);
  }
  if (kept.generation == 0) kept.legacyEngine = readKept(kept.at / kLegacyEngineFile, state::checkEngine);
  return kept;
}

// A folder some run has written: a registry file alone (an export dropped in to seed a machine)
// is not a machine yet.
bool holdsMachine(const KeptFiles& kept, const std::filesystem::path& folder) {
  std::error_code ec;
  return kept.generation != 0 || std::filesystem::is_directory(folder / "C", ec);
}

// What a save or a killed save leaves beside the current state: other generations, the
// current file's partial copy, the partial copies of files written one by one, and the files of
// a folder kept before generations.
void removeLeftovers(const std::filesystem::path& folder, std::uint64_t current) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool stale = (generationOf(name) != 0 && generationOf(name) != current) || name.find(".partial") != std::string::npos ||
                       (current != 0 && (name == kRegistryFile || name == kDriversFile || name == kLegacyEngineFile));
    std::error_code ignored;
    if (stale) std::filesystem::remove_all(it->path(), ignored);
  }
}

void checkIsFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    throw FolderError(folder.string() + ": not a folder");
}

}  // namespace

Machine::Machine(const std::filesystem::path& folder, Access access) : folder_(folder), temporary_(false), access_(access) {
  checkIsFolder(folder_);
  std::error_code ec;
  if (access_ == Access::Write) {
    std::filesystem::create_directories(folder_, ec);
    if (ec) throw FolderError(folder_.string() + ": cannot make the folder (" + ec.message() + ")");
  } else if (!std::filesystem::is_directory(folder_, ec)) {
    throw FolderError(folder_.string() + ": no machine folder there");
  }
  std::string error;
  lock_ = FolderLock::acquire(folder_, access_ == Access::Write ? FolderLock::Mode::Exclusive : FolderLock::Mode::Shared, error);
  if (!lock_) throw FolderError(error);
  loadKept(folder_);
}

void Machine::loadKept(const std::filesystem::path& folder) {
  KeptFiles kept = readFolder(folder, faults_, journal_);
  if (access_ == Access::Read && !holdsMachine(kept, folder))
    throw FolderError(folder.string() + ": not a machine folder yet (any command that changes a machine makes one, `machine init` too)");
  generation_ = kept.generation;
  build();
  if (kept.registry) registry_->loadText(*kept.registry);
  if (kept.drivers) state::loadDrivers(*this, *kept.drivers);
  if (kept.engine)
    if (auto error = bfe::restoreKept(*bfe_, *kept.engine)) throw FolderError((kept.at / kEngineFile).string() + ": " + *error);
  if (kept.legacyEngine)
    if (auto error = state::loadEngine(*bfe_, *kept.legacyEngine))
      throw FolderError((kept.at / kLegacyEngineFile).string() + ": " + *error);
  if (access_ == Access::Write) {
    removeLeftovers(folder, generation_);
    bridge_.logFile = folder / "qzdbg.log";
  }
}

void Machine::build() {
  kernel_ = std::make_unique<Kernel>(identity_, faults_, journal_);
  registry_ = std::make_unique<Registry>(faults_, journal_);
  fs_ = std::make_unique<Fs>(identity_, *kernel_, faults_, journal_);
  profile_ = std::make_unique<Profile>(*fs_, identity_, *kernel_, faults_);
  modules_ = std::make_unique<Modules>(*fs_, identity_, *kernel_, faults_, journal_);
  heap_ = std::make_unique<Heap>(*kernel_, faults_);
  system_ = std::make_unique<System>(identity_, *kernel_, faults_);
  devices_ = std::make_unique<Devices>(*kernel_, faults_, journal_);
  bfe_ = std::make_unique<bfe::Engine>();
  // Releases do not count: a failed close or free is the machine's doing, not a path the
  // library could take back (failCall still fails them).
  bfe_->setFaultHook([this](bfe::Op op) -> os::DWORD {
    switch (op) {
      case bfe::Op::EngineClose:
      case bfe::Op::TransactionAbort:
      case bfe::Op::FilterDestroyEnumHandle:
      case bfe::Op::FreeMemory:
      case bfe::Op::Restart: return 0;
      default: return faults_.check(bfe::opName(op)).value_or(0);
    }
  });
  driverHost_ = std::make_unique<drivers::MachineHost>(*kernel_, *registry_);
  drivers_ = std::make_unique<drivers::Drivers>(*driverHost_, *bfe_);
  devices_->attach(drivers_->qzwfp);
  devices_->attach(drivers_->qztdi);
  devices_->attach(drivers_->qzlwf);

  fs_->mapDrive('C', folder_ / "C");
  // A kept machine has them from its first run; a read-only one must not write them again.
  for (const auto& [path, bytes] : {std::pair{identity_.systemDirectory + "\\kernel32.dll", "MZ kernel32"},
                                    {identity_.libraryPath, "MZ qzwfpapi"}, {identity_.hostExecutable, "MZ QzPfw"}})
    if (!fs_->exists(path)) fs_->writeFile(path, bytes);
  provideBuiltinModules(*modules_);

  platform_.devices = devices_.get();
  platform_.registry = registry_.get();
  platform_.profile = profile_.get();
  platform_.kernel = kernel_.get();
  platform_.files = fs_.get();
  platform_.system = system_.get();
  platform_.modules = modules_.get();
  platform_.heap = heap_.get();
  platform_.engine = bfe_.get();
  platform_.self = modules_->self(identity_.libraryPath);
}

Machine::~Machine() {
  if (current() == this) uninstall();
  kernel_->joinThreads(10000);
  if (temporary_) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
}

void Machine::restartBfe() {
  bfe_->restart();
  drivers_->qzwfpCallouts->start();
}

void Machine::reboot() {
  restartBfe();
  state::resetDrivers(*this);
}

void Machine::install() {
  g_current.store(this);
  os::install(&platform_);
}

void Machine::uninstall() {
  if (g_current.load() == this) {
    os::install(nullptr);
    g_current.store(nullptr);
  }
}

Machine* Machine::current() { return g_current.load(); }

void Machine::installProduct() {
  fs_->writeFile(identity_.hostFolder() + "qzHash.dll", "MZ qzHash");
  fs_->writeFile(identity_.hostFolder() + "QzDbg64.dll", "MZ QzDbg64");
}

void Machine::writeLogSettings(const std::string& section, bool enable, unsigned level) {
  std::string text = "[" + section + "]\r\nEnable=" + (enable ? "1" : "0") + "\r\nLevel=" + std::to_string(level) + "\r\n";
  fs_->writeFile(identity_.hostFolder() + "QzPfw.ini", text);
}

// The engine's image goes to its file piece by piece, as it is made.
std::optional<std::string> Machine::saveEngine(const std::filesystem::path& path) {
  HostFileWriter out(path);
  try {
    bfe::saveKept(*bfe_, [&](std::string_view piece) { out.write(piece); });
  } catch (const std::exception& e) {
    return folder_.string() + ": cannot save the machine: " + e.what();
  }
  return out.finish();
}

std::optional<std::string> Machine::save() {
  if (temporary_) return std::nullopt;
  if (access_ == Access::Read) return folder_.string() + ": opened only to read";
  // Lines the log could not take fail the command before its state is switched to, so that a
  // full disk leaves the folder as it was.
  if (bridge_.logFileFailed()) return "cannot append to " + bridge_.logFile.string();
  std::string registry, drivers;
  try {
    registry = registry_->saveFile();
    drivers = state::saveDrivers(*this);
  } catch (const std::exception& e) {
    return folder_.string() + ": cannot save the machine: " + e.what();
  }
  const std::uint64_t next = generation_ + 1;
  const auto at = folder_ / generationName(next);
  std::error_code ec;
  std::filesystem::remove_all(at, ec);
  std::filesystem::create_directory(at, ec);
  std::optional<std::string> error;
  if (ec) error = at.string() + ": cannot make the folder (" + ec.message() + ")";
  for (const auto& [name, bytes] : {std::pair{kRegistryFile, &registry}, {kDriversFile, &drivers}})
    if (!error) error = writeHostFile(at / name, *bytes);
  if (!error) error = saveEngine(at / kEngineFile);
  // The one step that changes what the folder holds.
  if (!error) error = writeFileAtomically(folder_ / kCurrentFile, generationName(next) + "\n");
  if (error) {
    std::filesystem::remove_all(at, ec);
    return error;
  }
  generation_ = next;
  removeLeftovers(folder_, generation_);
  return std::nullopt;
}

}  // namespace emu
