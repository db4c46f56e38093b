// What a kept machine keeps of its drivers and its filtering engine between runs, as JSON texts:
// the drivers' state (settings, GSS macros, the values the settings exports stored, the version
// record, the rule side's macros, Teredo requests and helper switches, the application lists)
// and, read only, the engine's persistent objects of folders kept before the binary state. A driver side
// with state of its own adds it to saveDrivers, checkDrivers/loadDrivers and resetDrivers.
#pragma once

#include <optional>
#include <string>

namespace emu {
class Machine;
namespace bfe { class Engine; }

namespace state {

std::string saveDrivers(Machine& machine);
// An error text naming the line, or what is malformed; nothing is changed then.
std::optional<std::string> checkDrivers(const std::string& text);
void loadDrivers(Machine& machine, const std::string& text);
// The drivers as they start at boot: nothing of a run before them (their registry parameters
// are the registry's).
void resetDrivers(Machine& machine);

// The engine.json of a folder kept before the engine's binary state (emu/bfe/snapshot.h): its
// persistent providers, sublayers, callouts and filters.
std::optional<std::string> checkEngine(const std::string& text);
// Adds the objects in one transaction (an object whose key is already there is kept as it is);
// an error text, with nothing added, when the engine refused one.
std::optional<std::string> loadEngine(bfe::Engine& engine, const std::string& text);

}  // namespace state
}  // namespace emu
