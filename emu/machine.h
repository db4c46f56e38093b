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
#include "emu/folder_lock.h"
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
  // How a kept machine's folder is used: changed and saved by one holder at a time, or only read
  // by any number at once (nothing is written then: no save, no log lines appended, no files).
  enum class Access { Write, Read };
  // A machine kept in `folder`: drives below it (C: in C/), the bridge's lines appended to
  // qzdbg.log, and the kept state in the generation folder that the file "current" names
  // (state-N/: the registry in registry.reg, UTF-16 as Windows keeps it; the drivers' state in
  // drivers.json; the engine's static and persistent objects in engine.bin), which save()
  // replaces by one rename. A folder kept before generations had those files at its top (and
  // engine.json), and is read so. The folder is locked for the machine's life (exclusive to
  // write, shared to read); writing, a missing folder is made and the leftovers of a killed
  // save are removed; reading, a folder that holds no machine is refused. A folder that cannot
  // be read throws FolderError and is left as it was.
  explicit Machine(const std::filesystem::path& folder, Access access = Access::Write);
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

  // Writes the registry, the drivers' state and the engine's kept objects to a new generation
  // of the machine's folder and switches to it in one rename: the folder holds the old state or
  // the new, never a part. An error text when that failed (the folder then as it was).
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
  void loadKept(const std::filesystem::path& folder);
  std::optional<std::string> saveEngine(const std::filesystem::path& path);

  std::filesystem::path folder_;
  bool temporary_;
  Access access_ = Access::Write;
  std::optional<FolderLock> lock_;
  std::uint64_t generation_ = 0;  // of the state read; 0 when none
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
