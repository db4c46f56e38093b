#!/usr/bin/env python3
"""Writes emu/bfe/layer_fields.cpp: the condition fields each filtering layer offers, with the
condition-value types they take, from wfp-layer-fields.json (Microsoft's table "Filtering
Conditions Available at Each Filtering Layer", SDK and driver-kit copies, and the identifiers
page for the types). The engine knows every layer of the table, in the table's order.

A field either copy lists for a layer is offered there. Identifiers that are other names of the
same field (ICMP_TYPE of IP_LOCAL_PORT, LOCAL_INTERFACE_TYPE of INTERFACE_TYPE, ...) share one
key, so they become one entry. Each layer's fields are sorted by key, for a binary search.

Usage: scripts/gen_layer_fields.py [--check] [path/to/wfp-layer-fields.json]
(default: data/wfp-layer-fields.json of the repository). With --check nothing is
written; the exit status is 1 when the committed file differs from what would be written.
"""
import json
import os
import sys

# Condition keys as fwpmu.h defines them (compared with two independent public copies of the
# SDK's definitions).
CONDITION_KEYS = {
    "FWPM_CONDITION_ALE_APP_ID": "d78e1e87-8644-4ea5-9437-d809ecefc971",
    "FWPM_CONDITION_ALE_EFFECTIVE_NAME": "b1277b9a-b781-40fc-9671-e5f1b989f34e",
    "FWPM_CONDITION_ALE_NAP_CONTEXT": "46275a9d-c03f-4d77-b784-1c57f4d02753",
    "FWPM_CONDITION_ALE_ORIGINAL_APP_ID": "0e6cd086-e1fb-4212-842f-8a9f993fb3f6",
    "FWPM_CONDITION_ALE_PACKAGE_FAMILY_NAME": "81bc78fb-f28d-4886-a604-6acc261f261b",
    "FWPM_CONDITION_ALE_PACKAGE_ID": "71bc78fa-f17c-4997-a602-6abb261f351c",
    "FWPM_CONDITION_ALE_PROMISCUOUS_MODE": "1c974776-7182-46e9-afd3-b02910e30334",
    "FWPM_CONDITION_ALE_REAUTH_REASON": "b482d227-1979-4a98-8044-18bbe6237542",
    "FWPM_CONDITION_ALE_REMOTE_MACHINE_ID": "1aa47f51-7f93-4508-a271-81abb00c9cab",
    "FWPM_CONDITION_ALE_REMOTE_USER_ID": "f63073b7-0189-4ab0-95a4-6123cbfab862",
    "FWPM_CONDITION_ALE_SECURITY_ATTRIBUTE_FQBN_VALUE": "37a57699-5883-4963-92b8-3e704688b0ad",
    "FWPM_CONDITION_ALE_SIO_FIREWALL_SYSTEM_PORT": "b9f4e088-cb98-4efb-a2c7-ad07332643db",
    "FWPM_CONDITION_ALE_USER_ID": "af043a0a-b34d-4f86-979c-c90371af6e66",
    "FWPM_CONDITION_ARRIVAL_INTERFACE_INDEX": "cc088db3-1792-4a71-b0f9-037d21cd828b",
    "FWPM_CONDITION_ARRIVAL_INTERFACE_PROFILE_ID": "cdfe6aab-c083-4142-8679-c08f95329c61",
    "FWPM_CONDITION_ARRIVAL_INTERFACE_TYPE": "89f990de-e798-4e6d-ab76-7c9558292e6f",
    "FWPM_CONDITION_ARRIVAL_TUNNEL_TYPE": "511166dc-7a8c-4aa7-b533-95ab59fb0340",
    "FWPM_CONDITION_COMPARTMENT_ID": "35a791ab-04ac-4ff2-a6bb-da6cfac71806",
    "FWPM_CONDITION_CURRENT_PROFILE_ID": "ab3033c9-c0e3-4759-937d-5758c65d4ae3",
    "FWPM_CONDITION_DESTINATION_INTERFACE_INDEX": "35cf6522-4139-45ee-a0d5-67b80949d879",
    "FWPM_CONDITION_DESTINATION_SUB_INTERFACE_INDEX": "2b7d4399-d4c7-4738-a2f5-e994b43da388",
    "FWPM_CONDITION_DIRECTION": "8784c146-ca97-44d6-9fd1-19fb1840cbf7",
    "FWPM_CONDITION_FLAGS": "632ce23b-5167-435c-86d7-e903684aa80c",
    "FWPM_CONDITION_INTERFACE_INDEX": "667fd755-d695-434a-8af5-d3835a1259bc",
    "FWPM_CONDITION_INTERFACE_QUARANTINE_EPOCH": "cce68d5e-053b-43a8-9a6f-33384c28e4f6",
    "FWPM_CONDITION_INTERFACE_TYPE": "daf8cd14-e09e-4c93-a5ae-c5c13b73ffca",
    "FWPM_CONDITION_IPSEC_SECURITY_REALM_ID": "37a57700-5884-4964-92b8-3e704688b0ad",
    "FWPM_CONDITION_IP_ARRIVAL_INTERFACE": "618a9b6d-386b-4136-ad6e-b51587cfb1cd",
    "FWPM_CONDITION_IP_DESTINATION_ADDRESS": "2d79133b-b390-45c6-8699-acaceaafed33",
    "FWPM_CONDITION_IP_DESTINATION_ADDRESS_TYPE": "1ec1b7c9-4eea-4f5e-b9ef-76beaaaf17ee",
    "FWPM_CONDITION_IP_FORWARD_INTERFACE": "1076b8a5-6323-4c5e-9810-e8d3fc9e6136",
    "FWPM_CONDITION_IP_LOCAL_ADDRESS": "d9ee00de-c1ef-4617-bfe3-ffd8f5a08957",
    "FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE": "6ec7f6c4-376b-45d7-9e9c-d337cedcd237",
    "FWPM_CONDITION_IP_LOCAL_INTERFACE": "4cd62a49-59c3-4969-b7f3-bda5d32890a4",
    "FWPM_CONDITION_IP_LOCAL_PORT": "0c1ba1af-5765-453f-af22-a8f791ac775b",
    "FWPM_CONDITION_IP_NEXTHOP_INTERFACE": "93ae8f5b-7f6f-4719-98c8-14e97429ef04",
    "FWPM_CONDITION_IP_PHYSICAL_ARRIVAL_INTERFACE": "da50d5c8-fa0d-4c89-b032-6e62136d1e96",
    "FWPM_CONDITION_IP_PHYSICAL_NEXTHOP_INTERFACE": "f09bd5ce-5150-48be-b098-c25152fb1f92",
    "FWPM_CONDITION_IP_PROTOCOL": "3971ef2b-623e-4f9a-8cb1-6e79b806b9a7",
    "FWPM_CONDITION_IP_REMOTE_ADDRESS": "b235ae9a-1d64-49b8-a44c-5ff3d9095045",
    "FWPM_CONDITION_IP_REMOTE_PORT": "c35a604d-d22b-4e1a-91b4-68f674ee674b",
    "FWPM_CONDITION_IP_SOURCE_ADDRESS": "ae96897e-2e94-4bc9-b313-b27ee80e574d",
    "FWPM_CONDITION_LOCAL_INTERFACE_PROFILE_ID": "4ebf7562-9f18-4d06-9941-a7a625744d71",
    "FWPM_CONDITION_NEXTHOP_INTERFACE_INDEX": "138e6888-7ab8-4d65-9ee8-0591bcf6a494",
    "FWPM_CONDITION_NEXTHOP_INTERFACE_PROFILE_ID": "d7ff9a56-cdaa-472b-84db-d23963c1d1bf",
    "FWPM_CONDITION_NEXTHOP_INTERFACE_TYPE": "97537c6c-d9a3-4767-a381-e942675cd920",
    "FWPM_CONDITION_NEXTHOP_SUB_INTERFACE_INDEX": "ef8a6122-0577-45a7-9aaf-825fbeb4fb95",
    "FWPM_CONDITION_NEXTHOP_TUNNEL_TYPE": "72b1a111-987b-4720-99dd-c7c576fa2d4c",
    "FWPM_CONDITION_ORIGINAL_ICMP_TYPE": "076dfdbe-c56c-4f72-ae8a-2cfe7e5c8286",
    "FWPM_CONDITION_ORIGINAL_PROFILE_ID": "46ea1551-2255-492b-8019-aabeee349f40",
    "FWPM_CONDITION_PEER_NAME": "9b539082-eb90-4186-a6cc-de5b63235016",
    "FWPM_CONDITION_REAUTHORIZE_REASON": "11205e8c-11ae-457a-8a44-477026dd764a",
    "FWPM_CONDITION_SOURCE_INTERFACE_INDEX": "2311334d-c92d-45bf-9496-edf447820e2d",
    "FWPM_CONDITION_SOURCE_SUB_INTERFACE_INDEX": "055edd9d-acd2-4361-8dab-f9525d97662f",
    "FWPM_CONDITION_SUB_INTERFACE_INDEX": "0cd42473-d621-4be3-ae8c-72a348d283e1",
    "FWPM_CONDITION_TUNNEL_TYPE": "77a40437-8779-4868-a261-f5a902f1c0cd",
}

# fwpmu.h's #define aliases: other names of the fields above.
ALIASES = {
    "FWPM_CONDITION_ICMP_TYPE": "FWPM_CONDITION_IP_LOCAL_PORT",
    "FWPM_CONDITION_ICMP_CODE": "FWPM_CONDITION_IP_REMOTE_PORT",
    "FWPM_CONDITION_LOCAL_INTERFACE_TYPE": "FWPM_CONDITION_INTERFACE_TYPE",
    "FWPM_CONDITION_LOCAL_TUNNEL_TYPE": "FWPM_CONDITION_TUNNEL_TYPE",
    "FWPM_CONDITION_LOCAL_INTERFACE_INDEX": "FWPM_CONDITION_INTERFACE_INDEX",
    "FWPM_CONDITION_ARRIVAL_SUB_INTERFACE_INDEX": "FWPM_CONDITION_SUB_INTERFACE_INDEX",
    "FWPM_CONDITION_ALE_SIO_FIREWALL_SOCKET_PROPERTY": "FWPM_CONDITION_ALE_SIO_FIREWALL_SYSTEM_PORT",
}

# The identifiers page writes some types without the _TYPE suffix.
TYPE_NAMES = {
    "FWP_UINT8": "FWP_UINT8", "FWP_UINT16": "FWP_UINT16", "FWP_UINT32": "FWP_UINT32",
    "FWP_UINT64": "FWP_UINT64", "FWP_BYTE_ARRAY16_TYPE": "FWP_BYTE_ARRAY16_TYPE",
    "FWP_BYTE_BLOB": "FWP_BYTE_BLOB_TYPE", "FWP_BYTE_BLOB_TYPE": "FWP_BYTE_BLOB_TYPE",
    "FWP_SID": "FWP_SID", "FWP_SECURITY_DESCRIPTOR_TYPE": "FWP_SECURITY_DESCRIPTOR_TYPE",
    "FWP_V4_ADDR_MASK": "FWP_V4_ADDR_MASK", "FWP_V6_ADDR_MASK": "FWP_V6_ADDR_MASK",
}


def incoming_of(f):
    """The type a classify supplies. A security-descriptor field carries the token an access check
    reads (FWP_MATCH_TYPE, remarks: "An FWP_TOKEN_ACCESS_INFORMATION_TYPE field can be compared
    with an FWP_SECURITY_DESCRIPTOR_TYPE value when adding filters")."""
    if f["incoming_type"]:
        return type_of(f["incoming_type"])
    if f["condition_types"] == ["FWP_SECURITY_DESCRIPTOR_TYPE"]:
        return "FWP_TOKEN_ACCESS_INFORMATION_TYPE"
    return None


def type_of(t):
    if t not in TYPE_NAMES:
        sys.exit("unknown data type %s" % t)
    return TYPE_NAMES[t]


def key_of(name):
    return CONDITION_KEYS[ALIASES.get(name, name)]


def guid_order(text):
    """The order of os::GUID's comparison: Data1, Data2, Data3, then the bytes of Data4."""
    h = text.replace("-", "")
    return (int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16), bytes.fromhex(h[16:]))


def guid_literal(text):
    h = text.replace("-", "")
    d4 = ", ".join("0x" + h[16 + 2 * i:18 + 2 * i] for i in range(8))
    return "{0x%s, 0x%s, 0x%s, {%s}}" % (h[0:8], h[8:12], h[12:16], d4)


def layer_entries(layer, all_types):
    """The layer's fields in the table's order, one entry per key."""
    entries = {}  # key -> [name, types, incoming type, sdk, wdk]
    def add(name, types, incoming, sdk, wdk):
        key = key_of(name)
        if key in entries:
            e = entries[key]
            e[1] += [t for t in types if t not in e[1]]
            e[3] |= sdk
            e[4] |= wdk
        else:
            entries[key] = [name, list(types), incoming, sdk, wdk]
    for name, f in layer["fields"].items():
        add(name, [type_of(t) for t in f["condition_types"]], incoming_of(f), True, f["in_wdk_page"])
    for name in layer.get("wdk_only", []):
        if key_of(name) not in entries and name not in all_types:
            sys.exit("no data type known for %s" % name)
        types, incoming = all_types.get(name, ([], None))
        add(name, types, incoming, False, True)
    return entries


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    args = sys.argv[1:]
    check = "--check" in args
    args = [a for a in args if a != "--check"]
    src = args[0] if args else os.path.join(repo, "data", "wfp-layer-fields.json")
    with open(src, encoding="utf-8") as fh:
        table = json.load(fh)
    all_types = {}
    for layer in table["layers"].values():
        for name, f in layer["fields"].items():
            all_types.setdefault(name, ([type_of(t) for t in f["condition_types"]], incoming_of(f)))

    out = []
    w = out.append
    w("// Generated by scripts/gen_layer_fields.py from wfp-layer-fields.json: do not edit.")
    w("// The condition fields Microsoft documents for each filtering layer, as either")
    w("// copy of the table (SDK or driver kit) lists them, with the condition-value types they take;")
    w("// each layer's fields in ascending order of key.")
    w('#include "emu/bfe/layer_fields.h"')
    w("")
    w("namespace emu::bfe {")
    w("")
    w("using namespace os;")
    w("")
    w("namespace {")
    w("")
    names = []
    for layer_name in table["layers"]:
        entries = layer_entries(table["layers"][layer_name], all_types)
        ident = "k" + "".join(p.capitalize() for p in layer_name[len("FWPM_LAYER_"):].split("_"))
        names.append((layer_name, ident, len(entries)))
        w("constexpr LayerField %s[] = {" % ident)
        for key, (name, types, incoming, sdk, wdk) in sorted(entries.items(), key=lambda kv: guid_order(kv[0])):
            if len(types) > 2:
                sys.exit("%s takes more than two types" % name)
            t = types + ["FWP_EMPTY"] * (2 - len(types))
            inc = incoming if incoming else "FWP_EMPTY"
            source = "FieldSource::" + ("kSdkAndWdk" if sdk and wdk else ("kSdk" if sdk else "kWdk"))
            w('    {%s, "%s", {%s, %s}, %s, %s},' % (guid_literal(key), name, t[0], t[1], inc, source))
        w("};")
        w("")
    w("}  // namespace")
    w("")
    w("std::span<const LayerFields> layerFieldTable() {")
    w("  static const std::array<LayerFields, %d> kTable = {{" % len(names))
    for layer_name, ident, n in names:
        w('      {%s, "%s", {%s, %d}},' % (layer_name, layer_name, ident, n))
    w("  }};")
    w("  return kTable;")
    w("}")
    w("")
    w("}  // namespace emu::bfe")
    target = os.path.join(repo, "emu", "bfe", "layer_fields.cpp")
    text = "\n".join(out) + "\n"
    if check:
        with open(target, encoding="utf-8") as fh:
            if fh.read() != text:
                sys.exit("%s is not what %s generates" % (target, os.path.basename(__file__)))
        return
    with open(target, "w", encoding="utf-8") as fh:
        fh.write(text)


if __name__ == "__main__":
    main()
