#include "emu/machine.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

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
constexpr const char* kEngineFile = "engine.json";

// The kept files of a folder, read and checked before anything of the folder is touched.
struct KeptFiles {
  std::optional<std::string> registry, drivers, engine;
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

KeptFiles readFolder(const std::filesystem::path& folder, Faults& faults, Journal& journal) {
  std::error_code ec;
  const auto status = std::filesystem::status(folder, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    throw FolderError(folder.string() + ": not a folder");
  KeptFiles kept;
  kept.registry = readKept(folder / kRegistryFile, [&](const std::string& text) {
    Registry scratch(faults, journal);
    return scratch.loadText(text);
  });
  kept.drivers = readKept(folder / kDriversFile, state::checkDrivers);
  kept.engine = readKept(folder / kEngineFile, state::checkEngine);
  return kept;
}

}  // namespace

Machine::Machine(const std::filesystem::path& folder) : folder_(folder), temporary_(false) {
  const KeptFiles kept = readFolder(folder_, faults_, journal_);
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  if (ec) throw FolderError(folder_.string() + ": cannot make the folder (" + ec.message() + ")");
  build();
  if (kept.registry) registry_->loadText(*kept.registry);
  if (kept.drivers) state::loadDrivers(*this, *kept.drivers);
  if (kept.engine)
    if (auto error = state::loadEngine(*bfe_, *kept.engine)) throw FolderError((folder_ / kEngineFile).string() + ": " + *error);
  bridge_.logFile = folder_ / "qzdbg.log";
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
  fs_->writeFile(identity_.systemDirectory + "\\kernel32.dll", "MZ kernel32");
  fs_->writeFile(identity_.libraryPath, "MZ qzwfpapi");
  fs_->writeFile(identity_.hostExecutable, "MZ QzPfw");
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

std::optional<std::string> Machine::save() {
  if (temporary_) return std::nullopt;
  if (auto error = writeFileAtomically(folder_ / kRegistryFile, registry_->saveText())) return error;
  if (auto error = writeFileAtomically(folder_ / kDriversFile, state::saveDrivers(*this))) return error;
  try {
    if (auto error = writeFileAtomically(folder_ / kEngineFile, state::saveEngine(*bfe_))) return error;
  } catch (const std::exception& e) {
    return (folder_ / kEngineFile).string() + ": " + e.what();
  }
  if (bridge_.logFileFailed()) return "cannot append to " + bridge_.logFile.string();
  return std::nullopt;
}

}  // namespace emu
