// One emulated Windows host as the library sees it. Tests build one per case; the tool keeps
// one in a folder.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "emu/bfe/engine.h"
#include "emu/drivers/device.h"
#include "emu/drivers/drivers.h"
#include "emu/fs/fs.h"
#include "emu/heap.h"
#include "emu/identity.h"
#include "emu/kernel/kernel.h"
#include "emu/modules/bridge.h"
#include "emu/modules/modules.h"
#include "emu/registry/registry.h"
#include "emu/system.h"
#include "emu/util.h"
#include "os/os.h"

namespace emu {

// A machine folder that cannot be read or made; the text names the file and line.
struct FolderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Machine {
 public:
  // A machine in memory; its drives live in a temporary folder removed with the machine.
  Machine();
  // A machine kept in `folder` (made when missing): drives below it (C: in C/), the registry in
  // registry.reg, the drivers' state in drivers.json and the engine's persistent objects in
  // engine.json (each loaded when present, written by save()), the bridge's lines appended to
  // qzdbg.log. Only persistent engine objects outlive a run, as they outlive an engine restart.
  // A folder that cannot be read throws FolderError and is left as it was.
  explicit Machine(const std::filesystem::path& folder);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Makes this machine the backend of every os:: call (and of the built-in modules).
  void install();
  void uninstall();
  static Machine* current();
  const os::Platform& platform() const { return platform_; }

  // The product as installed: qzHash.dll and QzDbg64.dll in the host executable's folder.
  void installProduct();
  // The INI settings of the debug log, in the host executable's folder.
  void writeLogSettings(const std::string& section, bool enable, unsigned level);

  // Writes the registry, the drivers' state and the engine's persistent objects to the
  // machine's folder, each file whole or not at all; an error text when that failed.
  std::optional<std::string> save();
  const std::filesystem::path& folder() const { return folder_; }
  bool persistent() const { return !temporary_; }

  Identity& identity() { return identity_; }
  Faults& faults() { return faults_; }
  Journal& journal() { return journal_; }
  Kernel& kernel() { return *kernel_; }
  Registry& registry() { return *registry_; }
  Fs& fs() { return *fs_; }
  Profile& profile() { return *profile_; }
  Modules& modules() { return *modules_; }
  Heap& heap() { return *heap_; }
  System& system() { return *system_; }
  Devices& devices() { return *devices_; }
  Bridge& bridge() { return bridge_; }
  bfe::Engine& bfe() { return *bfe_; }
  // The base filtering engine stops and starts (persistent objects only remain); the callout
  // driver then adds its own callouts again.
  void restartBfe();
  // The host restarts: the engine as above, and the drivers start with nothing of before.
  void reboot();
  drivers::Qzwfp& qzwfp() { return *drivers_->qzwfp; }
  drivers::QzwfpCallouts& qzwfpCallouts() { return *drivers_->qzwfpCallouts; }
  drivers::Qztdi& qztdi() { return *drivers_->qztdi; }
  drivers::Qzlwf& qzlwf() { return *drivers_->qzlwf; }
  drivers::QzwfpEvents& qzwfpEvents() { return *drivers_->qzwfpEvents; }
  drivers::QzwfpInfo& qzwfpInfo() { return *drivers_->qzwfpInfo; }
  drivers::QzwfpAppList& qzwfpAppList() { return *drivers_->qzwfpAppList; }
  drivers::QzwfpAppFilter& qzwfpAppFilter() { return *drivers_->qzwfpAppFilter; }
  drivers::QzwfpRules& qzwfpRules() { return *drivers_->qzwfpRules; }

 private:
  void build();

  std::filesystem::path folder_;
  bool temporary_;
  Identity identity_;
  Faults faults_;
  Journal journal_;
  Bridge bridge_;
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Fs> fs_;
  std::unique_ptr<Profile> profile_;
  std::unique_ptr<Modules> modules_;
  std::unique_ptr<Heap> heap_;
  std::unique_ptr<System> system_;
  std::unique_ptr<Devices> devices_;
  std::unique_ptr<drivers::MachineHost> driverHost_;
  std::unique_ptr<bfe::Engine> bfe_;
  std::unique_ptr<drivers::Drivers> drivers_;  // after bfe_: unregisters from it
  os::Platform platform_;
};

}  // namespace emu
