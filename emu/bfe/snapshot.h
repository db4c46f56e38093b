// A byte-for-byte image of everything the engine holds, for tests that prove an operation left
// the engine as it found it.
#pragma once

#include <string>

#include "emu/bfe/engine.h"

namespace emu::bfe {

// Every provider, sublayer, callout and filter with every field, pointed-to data included
// (texts, provider data, conditions, weights, ids, lifetimes), in a canonical order. Two
// engines with equal snapshots hold the same objects.
std::string snapshot(const Engine& engine);

}  // namespace emu::bfe
