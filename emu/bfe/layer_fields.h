// The condition fields each filtering layer offers, and the condition-value types each field
// takes: what FwpmFilterAdd0 checks a filter's conditions against, and what a classify at the
// layer has to supply. The table itself (layer_fields.cpp) is generated from Microsoft's table by
// scripts/gen_layer_fields.py.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "os/fwp.h"

namespace emu::bfe {

// Which copy of Microsoft's table lists a field for a layer (the engine accepts either).
enum class FieldSource : std::uint8_t { kSdk, kWdk, kSdkAndWdk };

struct LayerField {
  os::GUID key;
  const char* name;  // "FWPM_CONDITION_IP_PROTOCOL"; the layer's own name for a shared key (ICMP_TYPE)
  // The condition-value types a condition on the field may hold (a range: its ends' type); the
  // second is FWP_EMPTY when there is one. Addresses take the plain and the masked type.
  std::array<os::FWP_DATA_TYPE, 2> types;
  // The type a classify supplies for the field: for a security-descriptor field the token an
  // access check reads (FWP_TOKEN_ACCESS_INFORMATION_TYPE: its SIDs); FWP_EMPTY for none.
  os::FWP_DATA_TYPE incomingType;
  FieldSource source;

  bool takes(os::FWP_DATA_TYPE t) const { return t != os::FWP_EMPTY && (t == types[0] || t == types[1]); }
};

struct LayerFields {
  os::GUID layer;
  const char* name;  // "FWPM_LAYER_ALE_AUTH_CONNECT_V4"
  std::span<const LayerField> fields;  // in ascending order of key
};

// Every layer the engine knows, in the engine's order of layers: those of Microsoft's table.
std::span<const LayerFields> layerFieldTable();

// The fields a layer offers; empty for a layer the engine does not know.
std::span<const LayerField> layerFields(const os::GUID& layer);
// The layer's entry for a field key, nullptr when the layer does not offer it.
const LayerField* layerField(const os::GUID& layer, const os::GUID& field);

}  // namespace emu::bfe
