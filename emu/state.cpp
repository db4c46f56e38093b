#include "emu/state.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>

#include "emu/machine.h"

namespace emu::state {
namespace {

using nlohmann::json;
using namespace os;

std::string hex(const void* data, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) s += kDigits[p[i] >> 4], s += kDigits[p[i] & 15];
  return s;
}

std::string unhex(const std::string& s) {
  auto digit = [&](char c) -> unsigned {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    throw std::invalid_argument("bad hexadecimal digits: " + s.substr(0, 40));
  };
  if (s.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
  std::string out(s.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(digit(s[2 * i]) << 4 | digit(s[2 * i + 1]));
  return out;
}

template <class T>
T fixed(const json& j) {
  const std::string bytes = unhex(j.get<std::string>());
  if (bytes.size() != sizeof(T)) throw std::invalid_argument("a field of " + std::to_string(sizeof(T)) + " bytes has " + std::to_string(bytes.size()));
  T v;
  std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

// ---- drivers ----

json rulesJson(const drivers::QzwfpRules::Kept& k) {
  json macros = json::array(), teredo = json::array();
  for (auto& m : k.macros)
    macros.push_back({{"ruleSet", m.ruleSet}, {"index", m.index}, {"type", m.type}, {"text", hex(m.text.data(), m.text.size())}});
  for (auto& [at, request] : k.teredo)
    teredo.push_back({{"ruleSet", at.first}, {"index", at.second}, {"request", hex(request.data(), request.size())}});
  return {{"macros", macros}, {"teredo", teredo}, {"helpers", k.helpers}};
}

json appListJson(const drivers::QzwfpAppList::Kept& k) {
  json items = json::array();
  for (auto& raw : k.items) items.push_back(hex(raw.data(), raw.size()));
  return {{"items", items}, {"version", k.version}, {"enabled", k.enabled}, {"whiteListType", k.whiteListType},
          {"scanToMbd", k.scanToMbd ? json(*k.scanToMbd) : json()}};
}

json driversJson(Machine& m) {
  json settings = json::object(), stored = json::object();
  for (auto& [sub, value] : m.qzwfp().settings()) settings[std::to_string(sub)] = value;
  for (auto& [code, payload] : m.qzwfpInfo().stored()) stored[std::to_string(code)] = hex(payload.data(), payload.size());
  json macros = json::array();
  for (const std::string& t : m.qzwfp().gssMacros()) macros.push_back(hex(t.data(), t.size()));
  const std::string version = m.qzwfpInfo().version();
  return {{"qzwfp",
           {{"settings", settings}, {"gssMacros", macros}, {"stored", stored}, {"version", hex(version.data(), version.size())},
            {"rules", rulesJson(m.qzwfpRules().kept())}, {"appList", appListJson(m.qzwfpAppList().kept())}}}};
}

struct DriverState {
  std::map<std::uint32_t, std::uint32_t> settings;
  std::map<std::uint32_t, std::string> stored;
  std::vector<std::string> macros;
  std::string version;
  drivers::QzwfpRules::Kept rules;
  drivers::QzwfpAppList::Kept appList;
};

std::uint32_t code(const std::string& key) {
  std::size_t used = 0;
  const unsigned long long v = std::stoull(key, &used, 10);
  if (used != key.size() || v > 0xFFFFFFFFull) throw std::invalid_argument("bad number " + key);
  return static_cast<std::uint32_t>(v);
}

drivers::QzwfpRules::Kept parseRules(const json& j) {
  drivers::QzwfpRules::Kept k;
  for (auto& m : j.at("macros"))
    k.macros.push_back({m.at("ruleSet").get<std::uint16_t>(), m.at("index").get<std::uint16_t>(), m.at("type").get<std::uint16_t>(),
                        unhex(m.at("text").get<std::string>())});
  for (auto& t : j.at("teredo"))
    k.teredo[{t.at("ruleSet").get<std::uint16_t>(), t.at("index").get<std::uint16_t>()}] = unhex(t.at("request").get<std::string>());
  for (auto& h : j.at("helpers")) k.helpers.insert(h.get<std::string>());
  return k;
}

drivers::QzwfpAppList::Kept parseAppList(const json& j) {
  drivers::QzwfpAppList::Kept k;
  for (auto& raw : j.at("items")) k.items.push_back(unhex(raw.get<std::string>()));
  k.version = j.at("version").get<std::uint32_t>();
  k.enabled = j.at("enabled").get<std::uint32_t>();
  k.whiteListType = j.at("whiteListType").get<std::uint32_t>();
  if (!j.at("scanToMbd").is_null()) k.scanToMbd = j.at("scanToMbd").get<std::uint32_t>();
  return k;
}

DriverState parseDrivers(const std::string& text) {
  const json j = json::parse(text).at("qzwfp");
  DriverState s;
  for (auto& [k, v] : j.at("settings").items()) s.settings[code(k)] = v.get<std::uint32_t>();
  for (auto& [k, v] : j.at("stored").items()) s.stored[code(k)] = unhex(v.get<std::string>());
  for (auto& t : j.at("gssMacros")) s.macros.push_back(unhex(t.get<std::string>()));
  s.version = unhex(j.at("version").get<std::string>());
  // A folder kept before the driver had these sides has none of them.
  if (j.contains("rules")) s.rules = parseRules(j["rules"]);
  if (j.contains("appList")) s.appList = parseAppList(j["appList"]);
  return s;
}

// ---- engine (folders kept before the binary engine state: persistent objects only) ----

// Records rebuilt from the JSON, with the memory their pointers lead to.
class Arena {
 public:
  template <class T>
  T* make(const T& v) {
    blocks_.emplace_back(sizeof(T));
    std::memcpy(blocks_.back().data(), &v, sizeof(T));
    return reinterpret_cast<T*>(blocks_.back().data());
  }
  UINT8* bytes(const std::string& b) {
    blocks_.emplace_back(b.begin(), b.end());
    blocks_.back().push_back(0);
    return reinterpret_cast<UINT8*>(blocks_.back().data());
  }
  char16_t* text(const json& j) {
    if (j.is_null()) return nullptr;
    const std::string b = unhex(j.get<std::string>());
    if (b.size() % 2 != 0) throw std::invalid_argument("a text of an odd number of bytes");
    auto& units = texts_.emplace_back(b.size() / 2 + 1, u'\0');
    std::memcpy(units.data(), b.data(), b.size());
    return units.data();
  }
  FWP_BYTE_BLOB blob(const json& j) {
    const std::string b = unhex(j.get<std::string>());
    return {static_cast<UINT32>(b.size()), b.empty() ? nullptr : bytes(b)};
  }
  FWPM_DISPLAY_DATA0 display(const json& j) { return {text(j.at("name")), text(j.at("description"))}; }
  GUID* optionalGuid(const json& j) { return j.is_null() ? nullptr : make(fixed<GUID>(j)); }

  template <class V>
  V value(const json& j) {
    V v{};
    v.type = j.at("type").get<FWP_DATA_TYPE>();
    switch (v.type) {
      case FWP_EMPTY: break;
      case FWP_UINT8: v.uint8 = j.at("v").get<UINT8>(); break;
      case FWP_UINT16: v.uint16 = j.at("v").get<UINT16>(); break;
      case FWP_UINT32: v.uint32 = j.at("v").get<UINT32>(); break;
      case FWP_UINT64: v.uint64 = make(j.at("v").get<UINT64>()); break;
      case FWP_INT8: v.int8 = j.at("v").get<INT8>(); break;
      case FWP_INT16: v.int16 = j.at("v").get<INT16>(); break;
      case FWP_INT32: v.int32 = j.at("v").get<INT32>(); break;
      case FWP_INT64: v.int64 = make(j.at("v").get<INT64>()); break;
      case FWP_BYTE_ARRAY16_TYPE: v.byteArray16 = make(fixed<FWP_BYTE_ARRAY16>(j.at("v"))); break;
      case FWP_BYTE_ARRAY6_TYPE: v.byteArray6 = make(fixed<FWP_BYTE_ARRAY6>(j.at("v"))); break;
      case FWP_BYTE_BLOB_TYPE: v.byteBlob = make(blob(j.at("v"))); break;
      case FWP_SECURITY_DESCRIPTOR_TYPE: v.sd = make(blob(j.at("v"))); break;
      case FWP_UNICODE_STRING_TYPE:
        if (!(v.unicodeString = text(j.at("v")))) throw std::invalid_argument("a null string value");
        break;
      default: throw std::invalid_argument("a value of type " + std::to_string(v.type));
    }
    return v;
  }
  FWP_CONDITION_VALUE0 conditionValue(const json& j) {
    FWP_CONDITION_VALUE0 v{};
    v.type = j.at("type").get<FWP_DATA_TYPE>();
    switch (v.type) {
      case FWP_V4_ADDR_MASK: v.v4AddrMask = make(fixed<FWP_V4_ADDR_AND_MASK>(j.at("v"))); return v;
      case FWP_V6_ADDR_MASK: v.v6AddrMask = make(fixed<FWP_V6_ADDR_AND_MASK>(j.at("v"))); return v;
      case FWP_RANGE_TYPE:
        v.rangeValue = make(FWP_RANGE0{value<FWP_VALUE0>(j.at("low")), value<FWP_VALUE0>(j.at("high"))});
        return v;
      default: return value<FWP_CONDITION_VALUE0>(j);
    }
  }

 private:
  std::deque<std::vector<char>> blocks_;
  std::deque<std::u16string> texts_;
};

struct EngineObjects {
  Arena arena;
  std::vector<FWPM_PROVIDER0> providers;
  std::vector<FWPM_SUBLAYER0> sublayers;
  std::vector<FWPM_CALLOUT0> callouts;
  std::vector<FWPM_FILTER0> filters;
};

void parseEngine(const std::string& text, EngineObjects& o) {
  const json j = json::parse(text);
  Arena& a = o.arena;
  for (auto& p : j.at("providers"))
    o.providers.push_back({fixed<GUID>(p.at("key")), a.display(p.at("display")), p.at("flags").get<UINT32>(),
                           a.blob(p.at("data")), a.text(p.at("service"))});
  for (auto& s : j.at("sublayers"))
    o.sublayers.push_back({fixed<GUID>(s.at("key")), a.display(s.at("display")), s.at("flags").get<UINT32>(),
                           a.optionalGuid(s.at("provider")), a.blob(s.at("data")), s.at("weight").get<UINT16>()});
  for (auto& c : j.at("callouts"))
    o.callouts.push_back({fixed<GUID>(c.at("key")), a.display(c.at("display")), c.at("flags").get<UINT32>(),
                          a.optionalGuid(c.at("provider")), a.blob(c.at("data")), fixed<GUID>(c.at("layer")), 0});
  for (auto& f : j.at("filters")) {
    FWPM_FILTER0 r{};
    r.filterKey = fixed<GUID>(f.at("key"));
    r.displayData = a.display(f.at("display"));
    r.flags = f.at("flags").get<UINT32>();
    r.providerKey = a.optionalGuid(f.at("provider"));
    r.providerData = a.blob(f.at("data"));
    r.layerKey = fixed<GUID>(f.at("layer"));
    r.subLayerKey = fixed<GUID>(f.at("sublayer"));
    r.weight = a.value<FWP_VALUE0>(f.at("weight"));
    std::vector<FWPM_FILTER_CONDITION0> conditions;
    for (auto& c : f.at("conditions"))
      conditions.push_back({fixed<GUID>(c.at("field")), c.at("match").get<FWP_MATCH_TYPE>(), a.conditionValue(c.at("value"))});
    r.numFilterConditions = static_cast<UINT32>(conditions.size());
    if (!conditions.empty()) {
      std::string raw(reinterpret_cast<const char*>(conditions.data()), conditions.size() * sizeof conditions[0]);
      r.filterCondition = reinterpret_cast<FWPM_FILTER_CONDITION0*>(a.bytes(raw));
    }
    r.action.type = f.at("actionType").get<FWP_ACTION_TYPE>();
    r.action.calloutKey = fixed<GUID>(f.at("actionKey"));
    r.providerContextKey = fixed<GUID>(f.at("context"));
    o.filters.push_back(r);
  }
}

void apply(Machine& machine, DriverState s);

// The message of a malformed text: the JSON reader's names the line and column of a syntax
// error; its code ("[json.exception.parse_error.101] ") is no help to a reader.
std::string malformed(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0 && what.find("] ") != std::string::npos) what = what.substr(what.find("] ") + 2);
  const std::string notFound = " not found";
  if (what.rfind("key '", 0) == 0 && what.size() > 4 + notFound.size() &&
      what.compare(what.size() - notFound.size(), notFound.size(), notFound) == 0)
    what = "the field " + what.substr(4, what.size() - 4 - notFound.size()) + " is missing";
  return "malformed: " + what;
}

template <class List, class Key>
bool holds(const List& list, Key key) {
  for (auto& info : list)
    if (key(*info.record)) return true;
  return false;
}

std::string refused(const char* what, DWORD status) {
  char b[64];
  std::snprintf(b, sizeof b, "the engine refused a kept %s (0x%08X)", what, static_cast<unsigned>(status));
  return b;
}

}  // namespace

std::string saveDrivers(Machine& machine) { return driversJson(machine).dump(1) + "\n"; }

std::optional<std::string> checkDrivers(const std::string& text) {
  try {
    parseDrivers(text);
  } catch (const std::exception& e) {
    return malformed(e);
  }
  return std::nullopt;
}

void loadDrivers(Machine& machine, const std::string& text) { apply(machine, parseDrivers(text)); }

void resetDrivers(Machine& machine) {
  DriverState s;
  s.version.assign(20, '\0');
  apply(machine, std::move(s));
}

namespace {
void apply(Machine& machine, DriverState s) {
  machine.qzwfp().setSettings(std::move(s.settings));
  machine.qzwfp().setGssMacros(std::move(s.macros));
  machine.qzwfpInfo().setStored(std::move(s.stored));
  machine.qzwfpInfo().setVersion(std::move(s.version));
  machine.qzwfpRules().restore(std::move(s.rules));
  machine.qzwfpAppList().restore(s.appList);
}
}  // namespace

std::optional<std::string> checkEngine(const std::string& text) {
  try {
    EngineObjects o;
    parseEngine(text, o);
  } catch (const std::exception& e) {
    return malformed(e);
  }
  return std::nullopt;
}

std::optional<std::string> loadEngine(bfe::Engine& engine, const std::string& text) {
  EngineObjects o;
  try {
    parseEngine(text, o);
  } catch (const std::exception& e) {
    return malformed(e);
  }
  const auto providers = engine.providers();
  const auto sublayers = engine.sublayers();
  const auto callouts = engine.callouts();
  HANDLE session = nullptr;
  if (DWORD st = engine.FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &session)) return refused("session", st);
  std::optional<std::string> error;
  DWORD st = engine.FwpmTransactionBegin0(session, 0);
  if (st != 0) error = refused("transaction", st);
  for (auto& p : o.providers)
    if (!error && !holds(providers, [&](auto& r) { return r.providerKey == p.providerKey; }))
      if ((st = engine.FwpmProviderAdd0(session, &p, nullptr))) error = refused("provider", st);
  for (auto& s : o.sublayers)
    if (!error && !holds(sublayers, [&](auto& r) { return r.subLayerKey == s.subLayerKey; }))
      if ((st = engine.FwpmSubLayerAdd0(session, &s, nullptr))) error = refused("sublayer", st);
  for (auto& c : o.callouts)
    if (!error && !holds(callouts, [&](auto& r) { return r.calloutKey == c.calloutKey; }))
      if ((st = engine.FwpmCalloutAdd0(session, &c, nullptr, nullptr))) error = refused("callout", st);
  for (auto& f : o.filters)
    if (!error)
      if ((st = engine.FwpmFilterAdd0(session, &f, nullptr, nullptr))) error = refused("filter", st);
  if (error) engine.FwpmTransactionAbort0(session);
  else if ((st = engine.FwpmTransactionCommit0(session))) error = refused("transaction", st);
  engine.FwpmEngineClose0(session);
  return error;
}

}  // namespace emu::state
