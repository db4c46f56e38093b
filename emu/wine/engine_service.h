// The Wine-hosted engine's side of \\.\QzEmuEngine: each request of the test-only fwpuclnt.dll
// made the same call on the emulated engine, with the sessions of each client handle kept apart
// and closed when the handle closes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/bfe/engine.h"
#include "emu/wine/engine_wire.h"

namespace qzwine::engine {

class Service {
 public:
  explicit Service(emu::bfe::Engine& engine) : engine_(engine) {}
  // The reply (a Result and the records returned) to one request through the handle `file`.
  // It may wait, as the call does, for another session's transaction.
  std::string serve(Op op, std::string_view request, std::uint64_t file);
  // The client's handle closes: its sessions leave it at once, since another handle may soon
  // have the same address; the engine handles returned are then closed with close().
  std::vector<std::uint64_t> release(std::uint64_t file);
  void close(const std::vector<std::uint64_t>& sessions);

 private:
  std::string call(Op op, const Call& c, std::string_view record, std::uint64_t file);
  bool owns(std::uint64_t file, std::uint64_t engine) const;

  emu::bfe::Engine& engine_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> owners_;  // engine handle -> client handle
};

}  // namespace qzwine::engine
