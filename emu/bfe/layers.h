// The filtering layers the engine knows: those of the generated field table, in its order.
#pragma once

#include <vector>

#include "os/fwp.h"

namespace emu::bfe {

struct LayerDef {
  os::GUID key;
  const char* name;  // "FWPM_LAYER_STREAM_V4"
};
const std::vector<LayerDef>& knownLayers();
// "FWPM_LAYER_STREAM_V4" for a known layer, nullptr otherwise.
const char* layerName(const os::GUID& layer);
// The layer's place in knownLayers(), -1 for a layer the engine does not know.
int layerIndex(const os::GUID& layer);
struct LayerField;
// The entry for a field key of the layer at `layer` in knownLayers(), nullptr when it offers none.
const LayerField* fieldAt(int layer, const os::GUID& field);

}  // namespace emu::bfe
