/*
 * Maps layer keys to places in the generated field table, and those places to names and condition
 * fields. The list of layers is built once, on first use, in the table's order, so an index from
 * layerIndex is good for both. Field lookups from either entry point end in the same binary
 * search.
 */
#include "emu/bfe/layers.h"

#include <algorithm>

#include "emu/bfe/layer_fields.h"

namespace emu::bfe {

using namespace os;

namespace {

const std::vector<LayerDef>& defs() {
  static const std::vector<LayerDef> kDefs = [] {
    std::vector<LayerDef> d;
    for (const LayerFields& l : layerFieldTable()) d.push_back({l.layer, l.name});
    return d;
  }();
  return kDefs;
}

// A layer's fields are in ascending order of key.
const LayerField* findField(std::span<const LayerField> fields, const GUID& key) {
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const LayerField& f, const GUID& k) { return f.key < k; });
  return it != fields.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

const std::vector<LayerDef>& knownLayers() { return defs(); }

// A scan: over the few dozen layers there are, it costs less than a binary search.
int layerIndex(const GUID& key) {
  const std::vector<LayerDef>& d = defs();
  for (std::size_t i = 0; i < d.size(); ++i)
    if (d[i].key == key) return static_cast<int>(i);
  return -1;
}

const char* layerName(const GUID& layer) {
  const int i = layerIndex(layer);
  return i < 0 ? nullptr : knownLayers()[static_cast<std::size_t>(i)].name;
}

// Takes the index unchecked, so a caller has to turn away layerIndex's -1 first, as filterAdd
// does.
const LayerField* fieldAt(int layer, const GUID& field) {
  return findField(layerFieldTable()[static_cast<std::size_t>(layer)].fields, field);
}

std::span<const LayerField> layerFields(const GUID& layer) {
  const int i = layerIndex(layer);
  if (i < 0) return {};
  return layerFieldTable()[static_cast<std::size_t>(i)].fields;
}

// An unknown layer gives an empty span, so the search returns nullptr.
const LayerField* layerField(const GUID& layer, const GUID& field) { return findField(layerFields(layer), field); }

}  // namespace emu::bfe
