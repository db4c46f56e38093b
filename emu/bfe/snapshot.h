// A byte-for-byte image of everything the engine holds, for tests that prove an operation left
// the engine as it found it; and the same form, with a header, as the kept state of a machine
// folder's engine.
#pragma once

#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/bfe/engine.h"

namespace emu::bfe {

// Every provider, sublayer, callout and filter with every field, pointed-to data included
// (texts, provider data, conditions, weights, ids, lifetimes), in a canonical order. Two
// engines with equal snapshots hold the same objects.
std::string snapshot(const Engine& engine);

// What of an engine outlives its sessions: the static and persistent objects (the built-in ones
// are the engine's own, dynamic ones end with their session) with their keys, ids and weights,
// and the ids the engine hands out next. Records point into `memory` and into the bytes they
// were read from, which must outlive them.
struct KeptObjects {
  Engine::NextIds next{};
  std::vector<os::FWPM_PROVIDER0> providers;
  std::vector<os::FWPM_SUBLAYER0> sublayers;
  std::vector<os::FWPM_CALLOUT0> callouts;  // calloutId as the engine gave it
  std::vector<os::FWPM_FILTER0> filters;    // ascending filterId
  std::unique_ptr<std::pmr::monotonic_buffer_resource> memory = std::make_unique<std::pmr::monotonic_buffer_resource>();
};

// The kept objects in binary (little-endian, the snapshot's form of each object), handed to
// `sink` in pieces of about a megabyte, in order.
void saveKept(const Engine& engine, const std::function<void(std::string_view)>& sink);
std::string saveKept(const Engine& engine);  // the pieces joined
// The objects of saveKept's bytes (kept by the caller while `out` is used); an error text naming
// what is malformed, and where.
std::optional<std::string> readKept(std::string_view bytes, KeptObjects& out);
// Adds the objects to an engine that holds no filters, in one transaction from a static session,
// each with the id it had (an object whose key is there already, such as a callout a driver
// added at start, stays as it is); the engine then counts on from the kept next ids. An error
// text, with nothing added, when the engine refused one.
std::optional<std::string> restoreKept(Engine& engine, const KeptObjects& objects);

}  // namespace emu::bfe
