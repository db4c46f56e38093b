// The readers of a machine folder's kept files: the registry (8-bit text, and the registry
// editor's UTF-16), the drivers' state and the engine's binary state. The first byte picks the
// reader; what a reader accepts must come back the same through its writer.
#include <cstdint>
#include <memory>
#include <string>

#include "emu/bfe/snapshot.h"
#include "emu/machine.h"
#include "emu/state.h"
#include "fuzz_common.h"
#include "os/os.h"

namespace {

void registryRoundTrip(const std::string& bytes) {
  emu::Faults faults;
  emu::Journal journal;
  emu::Registry first(faults, journal);
  if (first.loadText(bytes)) return;
  const std::string text = first.saveText();
  emu::Registry again(faults, journal), fromFile(faults, journal);
  qzfuzz::check(!again.loadText("\xEF\xBB\xBF" + text) && again.saveText() == text);  // UTF-8 text is marked so
  qzfuzz::check(!fromFile.loadText(first.saveFile()) && fromFile.saveText() == text);
}

emu::Machine& machine() {
  static emu::Machine m;
  return m;
}

void driversRoundTrip(const std::string& text) {
  if (emu::state::checkDrivers(text)) return;
  emu::state::loadDrivers(machine(), text);
  const std::string saved = emu::state::saveDrivers(machine());
  qzfuzz::check(!emu::state::checkDrivers(saved));
  emu::state::loadDrivers(machine(), saved);
  qzfuzz::check(emu::state::saveDrivers(machine()) == saved);
}

void engineRoundTrip(const std::string& bytes) {
  emu::bfe::KeptObjects kept;
  if (emu::bfe::readKept(bytes, kept)) return;
  emu::bfe::Engine engine;
  if (emu::bfe::restoreKept(engine, kept)) return;  // an object the engine refuses is refused whole
  const std::string saved = emu::bfe::saveKept(engine);
  emu::bfe::KeptObjects again;
  qzfuzz::check(!emu::bfe::readKept(saved, again));
  emu::bfe::Engine other;
  qzfuzz::check(!emu::bfe::restoreKept(other, again));
  qzfuzz::check(emu::bfe::snapshot(other) == emu::bfe::snapshot(engine));
}

}  // namespace

// No export is called: naming the seam here brings the library's half of it onto the link line,
// which the emulated machine installs itself into.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  os::install(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: registryRoundTrip(rest); break;
    case 1: registryRoundTrip("\xFF\xFE" + rest); break;  // the input as UTF-16LE units
    case 2: driversRoundTrip(rest); break;
    default: engineRoundTrip(rest); break;
  }
  return 0;
}
