#include "emu/bfe/layers.h"

#include <algorithm>

#include "emu/bfe/layer_fields.h"

namespace emu::bfe {

using namespace os;

namespace {

struct Layers {
  std::vector<LayerDef> defs;
  std::vector<std::pair<GUID, int>> byKey;  // sorted by key, for the lookup

  Layers() {
    for (const LayerFields& l : layerFieldTable()) {
      byKey.emplace_back(l.layer, static_cast<int>(defs.size()));
      defs.push_back({l.layer, l.name});
    }
    std::sort(byKey.begin(), byKey.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
};

const Layers& layers() {
  static const Layers kLayers;
  return kLayers;
}

// A layer's fields are in ascending order of key.
const LayerField* findField(std::span<const LayerField> fields, const GUID& key) {
  auto it = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const LayerField& f, const GUID& k) { return f.key < k; });
  return it != fields.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

const std::vector<LayerDef>& knownLayers() { return layers().defs; }

int layerIndex(const GUID& key) {
  const auto& byKey = layers().byKey;
  auto it = std::lower_bound(byKey.begin(), byKey.end(), key, [](const auto& e, const GUID& k) { return e.first < k; });
  return it != byKey.end() && it->first == key ? it->second : -1;
}

const char* layerName(const GUID& layer) {
  const int i = layerIndex(layer);
  return i < 0 ? nullptr : knownLayers()[static_cast<std::size_t>(i)].name;
}

const LayerField* fieldAt(int layer, const GUID& field) {
  return findField(layerFieldTable()[static_cast<std::size_t>(layer)].fields, field);
}

std::span<const LayerField> layerFields(const GUID& layer) {
  const int i = layerIndex(layer);
  if (i < 0) return {};
  return layerFieldTable()[static_cast<std::size_t>(i)].fields;
}

const LayerField* layerField(const GUID& layer, const GUID& field) { return findField(layerFields(layer), field); }

}  // namespace emu::bfe
