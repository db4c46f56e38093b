// `qzcfw engine`: the emulated machine's filtering engine as inspection tools show it (providers,
// sublayers, callouts, filters with their conditions and the rule context the driver reads), as
// text or JSON; and the demo step that shows what initialisation registered.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <memory>
#include <optional>

#include "command.h"
#include "emu/bfe/engine.h"
#include "filter_context.h"
#include "qzwfpapi.h"
#include "status.h"
#include "tool_machine.h"

namespace qzcfw {
namespace {

using namespace os;
using emu::bfe::Engine;

std::string hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%" PRIx64, v);
  return b;
}

std::string guidText(const GUID& g) {
  char b[40];
  std::snprintf(b, sizeof b, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return b;
}

std::string utf8(const char16_t* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) {
    char32_t c = *s;
    if (c >= 0xD800 && c < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (*++s - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | (c >> 6 & 0x3F)),
          out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18), out += static_cast<char>(0x80 | (c >> 12 & 0x3F)),
          out += static_cast<char>(0x80 | (c >> 6 & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

const char* fieldName(const GUID& g) {
  static const std::pair<const GUID*, const char*> kFields[] = {
      {&FWPM_CONDITION_IP_PROTOCOL, "IP_PROTOCOL"},       {&FWPM_CONDITION_IP_LOCAL_ADDRESS, "IP_LOCAL_ADDRESS"},
      {&FWPM_CONDITION_IP_REMOTE_ADDRESS, "IP_REMOTE_ADDRESS"}, {&FWPM_CONDITION_IP_LOCAL_PORT, "IP_LOCAL_PORT"},
      {&FWPM_CONDITION_IP_REMOTE_PORT, "IP_REMOTE_PORT"}, {&FWPM_CONDITION_ALE_APP_ID, "ALE_APP_ID"},
      {&FWPM_CONDITION_FLAGS, "FLAGS"},                   {&FWPM_CONDITION_DIRECTION, "DIRECTION"},
  };
  for (auto& [key, name] : kFields)
    if (*key == g) return name;
  return nullptr;
}

std::string layerText(const GUID& g) {
  const char* name = emu::bfe::layerName(g);
  return name != nullptr ? name : guidText(g);
}

const char* matchName(FWP_MATCH_TYPE m) {
  static const char* const kNames[] = {"==", ">", "<", ">=", "<=", "in", "all-set", "any-set", "none-set", "==i", "!="};
  return m < std::size(kNames) ? kNames[m] : "?";
}

std::string ipv4(UINT32 a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
         std::to_string(a & 0xFF);
}

std::string ipv6(const UINT8* a) {
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    char b[8];
    std::snprintf(b, sizeof b, "%s%x", i ? ":" : "", a[i] << 8 | a[i + 1]);
    s += b;
  }
  return s;
}

std::string blobText(const FWP_BYTE_BLOB* b) {
  if (b == nullptr) return "(null)";
  // Application ids are NUL-terminated UTF-16 paths: show them as text.
  if (b->size >= 2 && b->size % 2 == 0 && b->data[b->size - 1] == 0 && b->data[b->size - 2] == 0) {
    std::u16string w(b->size / 2, u'\0');
    std::memcpy(w.data(), b->data, b->size);
    return "\"" + utf8(w.c_str()) + "\"";
  }
  std::string s = std::to_string(b->size) + " bytes";
  return s;
}

template <class V>
std::string valueText(const V& v) {
  switch (v.type) {
    case FWP_EMPTY: return "empty";
    case FWP_UINT8: return std::to_string(v.uint8);
    case FWP_UINT16: return std::to_string(v.uint16);
    case FWP_UINT32: return std::to_string(v.uint32);
    case FWP_UINT64: return hex(*v.uint64);
    case FWP_INT32: return std::to_string(v.int32);
    case FWP_BYTE_ARRAY16_TYPE: return ipv6(v.byteArray16->byteArray16);
    case FWP_BYTE_BLOB_TYPE: return blobText(v.byteBlob);
    case FWP_UNICODE_STRING_TYPE: return "\"" + utf8(v.unicodeString) + "\"";
    default: return "type " + std::to_string(v.type);
  }
}

std::string conditionValueText(const FWP_CONDITION_VALUE0& v) {
  switch (v.type) {
    case FWP_V4_ADDR_MASK: return ipv4(v.v4AddrMask->addr) + " mask " + ipv4(v.v4AddrMask->mask);
    case FWP_V6_ADDR_MASK: return ipv6(v.v6AddrMask->addr) + "/" + std::to_string(v.v6AddrMask->prefixLength);
    case FWP_RANGE_TYPE: return valueText(v.rangeValue->valueLow) + "-" + valueText(v.rangeValue->valueHigh);
    default: return valueText(v);
  }
}

std::string conditionText(const FWPM_FILTER_CONDITION0& c) {
  const char* field = fieldName(c.fieldKey);
  return std::string(field != nullptr ? field : guidText(c.fieldKey).c_str()) + " " + matchName(c.matchType) + " " +
         conditionValueText(c.conditionValue);
}

std::string actionText(FWP_ACTION_TYPE t) {
  switch (t) {
    case FWP_ACTION_BLOCK: return "BLOCK";
    case FWP_ACTION_PERMIT: return "PERMIT";
    case FWP_ACTION_CALLOUT_TERMINATING: return "CALLOUT_TERMINATING";
    case FWP_ACTION_CALLOUT_INSPECTION: return "CALLOUT_INSPECTION";
    case FWP_ACTION_CALLOUT_UNKNOWN: return "CALLOUT_UNKNOWN";
    case FWP_ACTION_CONTINUE: return "CONTINUE";
    default: return hex(t);
  }
}

std::string weightText(const FWP_VALUE0& w) {
  switch (w.type) {
    case FWP_EMPTY: return "empty";
    case FWP_UINT8: return "index " + std::to_string(w.uint8);
    case FWP_UINT64: return hex(*w.uint64);
    default: return "type " + std::to_string(w.type);
  }
}

struct Listing {
  std::vector<emu::bfe::ProviderInfo> providers;
  std::vector<emu::bfe::SublayerInfo> sublayers;
  std::vector<emu::bfe::CalloutInfo> callouts;
  std::vector<emu::bfe::FilterInfo> filters;
  std::map<GUID, std::string> sublayerNames, calloutNames;

  Listing(Engine& e, const GUID* layer)
      : providers(e.providers()), sublayers(e.sublayers()), callouts(e.callouts()), filters(e.filters(layer)) {
    std::sort(callouts.begin(), callouts.end(),
              [](auto& a, auto& b) { return a.record->calloutId < b.record->calloutId; });
    for (auto& s : sublayers) sublayerNames[s.record->subLayerKey] = utf8(s.record->displayData.name);
    for (auto& c : callouts) calloutNames[c.record->calloutKey] = utf8(c.record->displayData.name);
  }
  std::string sublayerOf(const GUID& k) const {
    auto it = sublayerNames.find(k);
    return it != sublayerNames.end() ? it->second : guidText(k);
  }
  std::string calloutOf(const GUID& k) const {
    auto it = calloutNames.find(k);
    return it != calloutNames.end() ? it->second : guidText(k);
  }
};

void printText(const Listing& l, bool withFilters) {
  std::printf("providers (%zu)\n", l.providers.size());
  for (auto& p : l.providers) {
    const FWPM_PROVIDER0& r = *p.record;
    std::printf("  %s  \"%s\"  flags %s  %s  service %s  provider data %u bytes\n", guidText(r.providerKey).c_str(),
                utf8(r.displayData.name).c_str(), hex(r.flags).c_str(), emu::bfe::lifetimeName(p.lifetime),
                r.serviceName ? utf8(r.serviceName).c_str() : "-", r.providerData.size);
  }
  std::printf("sublayers (%zu)\n", l.sublayers.size());
  for (auto& s : l.sublayers) {
    const FWPM_SUBLAYER0& r = *s.record;
    std::printf("  %s  \"%s\"  weight %u  flags %s  %s  provider data %u bytes\n", guidText(r.subLayerKey).c_str(),
                utf8(r.displayData.name).c_str(), r.weight, hex(r.flags).c_str(), emu::bfe::lifetimeName(s.lifetime),
                r.providerData.size);
  }
  std::printf("callouts (%zu)\n", l.callouts.size());
  for (auto& c : l.callouts) {
    const FWPM_CALLOUT0& r = *c.record;
    std::printf("  id %u  %s  \"%s\"  layer %s  flags %s  %s%s\n", r.calloutId, guidText(r.calloutKey).c_str(),
                utf8(r.displayData.name).c_str(), layerText(r.applicableLayer).c_str(), hex(r.flags).c_str(),
                emu::bfe::lifetimeName(c.lifetime), c.registered ? "  registered" : "");
  }
  if (!withFilters) return;
  std::printf("filters (%zu)\n", l.filters.size());
  for (auto& f : l.filters) {
    const FWPM_FILTER0& r = *f.record;
    std::printf("  id %" PRIu64 "  \"%s\"  layer %s  sublayer \"%s\"  weight %s  effective %s  action %s", r.filterId,
                utf8(r.displayData.name).c_str(), layerText(r.layerKey).c_str(), l.sublayerOf(r.subLayerKey).c_str(),
                weightText(r.weight).c_str(), hex(*r.effectiveWeight.uint64).c_str(), actionText(r.action.type).c_str());
    if (r.action.type & FWP_ACTION_FLAG_CALLOUT) std::printf("  callout \"%s\"", l.calloutOf(r.action.calloutKey).c_str());
    std::printf("  provider data %u bytes\n", r.providerData.size);
    for (UINT32 i = 0; i < r.numFilterConditions; ++i)
      std::printf("      %s\n", conditionText(r.filterCondition[i]).c_str());
    if (auto context = decodeFilterContext(r)) std::printf("      context: %s\n", filterContextText(*context).c_str());
  }
}

nlohmann::json optionalKey(const GUID* key) { return key ? nlohmann::json(guidText(*key)) : nlohmann::json(); }

nlohmann::json listingJson(const Listing& l) {
  nlohmann::json providers = nlohmann::json::array(), sublayers = nlohmann::json::array(),
                 callouts = nlohmann::json::array(), filters = nlohmann::json::array();
  for (auto& p : l.providers) {
    const FWPM_PROVIDER0& r = *p.record;
    providers.push_back({{"key", guidText(r.providerKey)}, {"name", utf8(r.displayData.name)},
                         {"description", utf8(r.displayData.description)}, {"flags", r.flags},
                         {"lifetime", emu::bfe::lifetimeName(p.lifetime)}, {"serviceName", utf8(r.serviceName)},
                         {"providerDataSize", r.providerData.size}});
  }
  for (auto& s : l.sublayers) {
    const FWPM_SUBLAYER0& r = *s.record;
    sublayers.push_back({{"key", guidText(r.subLayerKey)}, {"name", utf8(r.displayData.name)}, {"weight", r.weight},
                         {"flags", r.flags}, {"lifetime", emu::bfe::lifetimeName(s.lifetime)},
                         {"provider", optionalKey(r.providerKey)}, {"providerDataSize", r.providerData.size}});
  }
  for (auto& c : l.callouts) {
    const FWPM_CALLOUT0& r = *c.record;
    callouts.push_back({{"id", r.calloutId}, {"key", guidText(r.calloutKey)}, {"name", utf8(r.displayData.name)},
                        {"layer", layerText(r.applicableLayer)}, {"flags", r.flags},
                        {"lifetime", emu::bfe::lifetimeName(c.lifetime)}, {"registered", c.registered},
                        {"provider", optionalKey(r.providerKey)}});
  }
  for (auto& f : l.filters) {
    const FWPM_FILTER0& r = *f.record;
    nlohmann::json conditions = nlohmann::json::array();
    for (UINT32 i = 0; i < r.numFilterConditions; ++i) conditions.push_back(conditionText(r.filterCondition[i]));
    const bool callout = r.action.type & FWP_ACTION_FLAG_CALLOUT;
    filters.push_back({{"id", r.filterId}, {"key", guidText(r.filterKey)}, {"name", utf8(r.displayData.name)},
                       {"layer", layerText(r.layerKey)}, {"sublayer", l.sublayerOf(r.subLayerKey)},
                       {"weight", weightText(r.weight)}, {"effectiveWeight", hex(*r.effectiveWeight.uint64)},
                       {"action", actionText(r.action.type)},
                       {"callout", callout ? nlohmann::json(l.calloutOf(r.action.calloutKey)) : nlohmann::json()},
                       {"providerDataSize", r.providerData.size}, {"flags", r.flags},
                       {"lifetime", emu::bfe::lifetimeName(f.lifetime)}, {"conditions", conditions},
                       {"context", decodeFilterContext(r).value_or(nlohmann::json())}});
  }
  return {{"providers", providers}, {"sublayers", sublayers}, {"callouts", callouts}, {"filters", filters}};
}

std::optional<GUID> layerNamed(const std::string& name) {
  for (auto& l : emu::bfe::knownLayers())
    if (name == l.name || "FWPM_LAYER_" + name == l.name) return l.key;
  return std::nullopt;
}

struct Options {
  std::string machine;
  bool json = false, init = false;
  std::string layer;
};

int runEngine(const Options& o) {
  std::optional<GUID> layer;
  if (!o.layer.empty() && !(layer = layerNamed(o.layer))) throw Failure(kExitUsage, "unknown layer " + o.layer);
  return onMachine(
      o.machine,
      [&](emu::Machine& machine) {
        std::int32_t status = 0;
        if (o.init) {
          status = qzCfwChannelInitialize();
          qzCfwChannelFinalize();
        }
        Listing listing(machine.bfe(), layer ? &*layer : nullptr);
        if (o.json) {
          nlohmann::json j = listingJson(listing);
          if (o.init) j["initializeStatus"] = status;
          printJson(j);
        } else {
          if (o.init) std::printf("the library's initialisation: qzCfwChannelInitialize returned %s\n", statusText(status).c_str());
          printText(listing, true);
        }
        return status == 0 ? kExitDone : kExitFailed;
      },
      o.init ? Access::Write : Access::Read);
}

void define(CLI::App& root) {
  auto o = std::make_shared<Options>();
  CLI::App& c = addCommand(root, "engine", "lists the filtering engine's providers, sublayers, callouts and filters",
                           [o] { return runEngine(*o); });
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
  c.add_flag("--init", o->init, "initialises and finalises the library first");
  c.add_option("--layer", o->layer, "only the filters of this layer, e.g. ALE_AUTH_CONNECT_V4")->type_name("NAME")->check(nonEmpty());
}

const CommandRegistrar kEngine(define);

void showRegistration(emu::Machine& machine) {
  std::printf("  $ qzcfw engine   (after qzCfwChannelInitialize)\n");
  printText(Listing(machine.bfe(), nullptr), false);
  auto counters = machine.bfe().counters();
  std::printf("  sessions opened %zu, commits %" PRIu64 ", aborts %" PRIu64 ", filters %zu\n",
              machine.bfe().sessionRecords().size(), counters.commits, counters.aborts, counters.filterCount);
}

const DemoRegistrar kRegistrationStep({20, "WFP registration", showRegistration});

}  // namespace
}  // namespace qzcfw
