// `qzcfw classify`: which filter of the machine's engine decides a connection, by the engine's
// filter arbitration, with the emulated driver answering for its callouts; and the demo step
// that classifies connections its ACL rule and the stealth filters decide.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acl_record.h"
#include "emu/bfe/classify.h"
#include "emu/drivers/qzwfp_classify.h"
#include "filter_context.h"
#include "os/os.h"
#include "qzwfp_keys.h"
#include "qzwfpapi.h"
#include "status.h"
#include "tool_machine.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace qzcfw {
namespace {

using namespace os;
using emu::bfe::ClassifyResult;
using emu::bfe::Decision;
using emu::bfe::Incoming;
using emu::bfe::IncomingValues;
using nlohmann::json;

[[noreturn]] void usage(const std::string& message) { throw Failure(kExitUsage, message); }

std::uint64_t number(const std::string& text, std::uint64_t max, const std::string& what) {
  const std::string error = inRange(0, max)(std::string(text));
  if (!error.empty()) usage(what + ": " + error);
  return std::stoull(text, nullptr, 0);
}

struct Endpoint {
  bool v6 = false;
  Incoming address;
  std::optional<os::UINT16> port;
};

// A.B.C.D[:PORT], an IPv6 address, or [IPv6]:PORT.
Endpoint parseEndpoint(const std::string& text, const char* what) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
      usage(std::string(what) + ": not [ADDRESS]:PORT: " + text);
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
  } else if (text.find(':') == text.rfind(':') && text.find(':') != std::string::npos) {
    host = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
  }
  Endpoint e;
  std::uint8_t b[16] = {};
  if (inet_pton(AF_INET, host.c_str(), b) == 1) {
    e.address = Incoming::num(FWP_UINT32, std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  } else if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    e.v6 = true;
    e.address = Incoming::array16(b);
  } else {
    usage(std::string(what) + ": not an IPv4 or IPv6 address: " + host);
  }
  if (!port.empty() || text.back() == ':') e.port = static_cast<os::UINT16>(number(port, 0xFFFF, std::string(what) + " port"));
  return e;
}

// permit | block | continue, then +hard or +soft (the action right cleared or kept) and +absorb.
emu::drivers::CalloutAnswer parseAnswer(const std::string& text) {
  const std::string action = text.substr(0, text.find('+'));
  emu::drivers::CalloutAnswer a;
  if (action == "permit") a.action = Decision::Permit;
  else if (action == "block") a.action = Decision::Block;
  else if (action == "continue") a.action = Decision::Continue;
  else usage("a callout answer is permit, block or continue, then +hard, +soft or +absorb: " + text);
  for (std::size_t at = action.size(); at < text.size();) {
    const std::size_t next = std::min(text.find('+', at + 1), text.size());
    const std::string modifier = text.substr(at + 1, next - at - 1);
    if (modifier == "hard" || modifier == "soft") a.hard = modifier == "hard";
    else if (modifier == "absorb" && a.action == Decision::Block) a.absorb = true;
    else usage("a callout answer's modifiers are +hard, +soft and, on a block, +absorb: " + text);
    at = next;
  }
  if (a.action == Decision::Continue && a.hard) usage("a continue leaves the action right alone: " + text);
  return a;
}

os::GUID parseGuid(const std::string& text) {
  unsigned v[11];
  char end = 0;
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &v[6], &v[7], &v[8], &v[9], &v[10], &end) != 11)
    usage("not a GUID {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}: " + text);
  os::GUID g{v[0], static_cast<os::UINT16>(v[1]), static_cast<os::UINT16>(v[2]), {}};
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<os::UINT8>(v[3 + i]);
  return g;
}

// acl=ANSWER | rule:SET-INDEX=ANSWER | callout:{GUID}=ANSWER
void addPolicy(emu::drivers::CalloutPolicy& policy, const std::string& text) {
  const auto eq = text.rfind('=');
  if (eq == std::string::npos) usage("a callout policy is acl=A, rule:SET-INDEX=A or callout:{GUID}=A: " + text);
  const std::string what = text.substr(0, eq);
  const emu::drivers::CalloutAnswer answer = parseAnswer(text.substr(eq + 1));
  if (what == "acl") {
    policy.setAclMatch(answer);
  } else if (what.rfind("rule:", 0) == 0) {
    const std::string rule = what.substr(5);
    const auto dash = rule.find('-');
    if (dash == std::string::npos) usage("a rule is SET-INDEX: " + rule);
    policy.setRule(static_cast<std::uint16_t>(number(rule.substr(0, dash), 0xFFFF, "rule set")),
                   static_cast<std::uint16_t>(number(rule.substr(dash + 1), 0xFFFF, "rule index")), answer);
  } else if (what.rfind("callout:", 0) == 0) {
    policy.setCallout(parseGuid(what.substr(8)), answer);
  } else {
    usage("a callout policy is acl=A, rule:SET-INDEX=A or callout:{GUID}=A: " + text);
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

os::GUID parseLayer(const std::string& text) {
  const std::string name = upper(text);
  for (const emu::bfe::LayerDef& l : emu::bfe::knownLayers())
    if (name == l.name || "FWPM_LAYER_" + name == l.name) return l.key;
  usage("unknown layer " + text + " (qzcfw classify --help lists the names)");
}

// The application id the engine reports for a process of this path: its device form, lower-cased.
std::vector<std::uint8_t> appId(const std::string& path) {
  std::u16string text(path.begin(), path.end());
  if (path.size() >= 2 && path[1] == ':') {
    const char16_t drive[3] = {text[0], u':', 0};
    char16_t target[260] = {};
    // A drive that does not resolve leaves the path as given: it then matches no condition.
    if (os::files().QueryDosDeviceW(drive, target, 260) != 0) text = std::u16string(target) + text.substr(2);
  }
  std::vector<std::uint8_t> blob;
  for (char16_t c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    blob.push_back(static_cast<std::uint8_t>(c & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  blob.insert(blob.end(), {0, 0});
  return blob;
}

// SID[,SID...]: the token's user and groups, each S-R-A[-S...] in decimal.
std::vector<std::string> tokenSids(const std::string& text) {
  std::vector<std::string> sids;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string sid = text.substr(at, comma - at);
    unsigned parts = 0;
    bool digits = sid.size() > 2 && sid.compare(0, 2, "S-") == 0;
    for (std::size_t i = 2; digits && i < sid.size(); ++i) {
      if (sid[i] == '-') digits = i + 1 < sid.size() && sid[i - 1] != '-';
      else digits = std::isdigit(static_cast<unsigned char>(sid[i])) != 0;
      parts += sid[i] == '-';
    }
    if (!digits || parts < 1) usage("--user: not a SID S-1-5-...: " + sid);
    sids.push_back(sid);
    at = comma + 1;
  }
  return sids;
}

struct Options {
  std::string machine, layer, proto, local, remote, app, user;  // proto empty: tcp
  bool json = false, connect = false, accept = false, listen = false;
  std::optional<std::uint64_t> icmpType, icmpCode, flags;
  std::vector<std::string> policies;
};

os::UINT8 protocolOf(const std::string& text) {
  if (text == "tcp") return 6;
  if (text == "udp") return 17;
  if (text == "icmp") return 1;
  if (text == "icmpv6") return 58;
  return static_cast<os::UINT8>(number(text, 255, "protocol"));
}

// The connection's values, every field the options name.
struct Connection {
  bool v6 = false;
  IncomingValues values;
};

Connection connectionOf(const Options& o) {
  Connection c;
  c.values.set(FWPM_CONDITION_IP_PROTOCOL, Incoming::num(FWP_UINT8, protocolOf(o.proto.empty() ? "tcp" : o.proto)));
  std::optional<bool> family;
  const auto endpoint = [&](const std::string& text, const char* what, const os::GUID& address, const os::GUID& port) {
    if (text.empty()) return;
    const Endpoint e = parseEndpoint(text, what);
    if (family && *family != e.v6) usage("the local and remote address are of two families");
    family = e.v6;
    c.values.set(address, e.address);
    if (e.port) c.values.set(port, Incoming::num(FWP_UINT16, *e.port));
  };
  endpoint(o.local, "--local", FWPM_CONDITION_IP_LOCAL_ADDRESS, FWPM_CONDITION_IP_LOCAL_PORT);
  endpoint(o.remote, "--remote", FWPM_CONDITION_IP_REMOTE_ADDRESS, FWPM_CONDITION_IP_REMOTE_PORT);
  c.v6 = family.value_or(false);
  // ICMP type and code are the local and remote port fields under other names.
  const auto icmp = [&](const std::optional<std::uint64_t>& v, const os::GUID& field, const char* what) {
    if (!v) return;
    if (c.values.find(field) != nullptr) usage(std::string(what) + " and a port name the same field");
    c.values.set(field, Incoming::num(FWP_UINT16, *v));
  };
  icmp(o.icmpType, FWPM_CONDITION_ICMP_TYPE, "--icmp-type");
  icmp(o.icmpCode, FWPM_CONDITION_ICMP_CODE, "--icmp-code");
  if (o.flags) c.values.set(FWPM_CONDITION_FLAGS, Incoming::num(FWP_UINT32, *o.flags));
  // The application's id needs the machine's drives: filled in at classify time.
  if (!o.app.empty()) c.values.set(FWPM_CONDITION_ALE_APP_ID, Incoming::byteBlob({}));
  // The token security-descriptor conditions on the local user are checked against.
  if (!o.user.empty()) c.values.set(FWPM_CONDITION_ALE_USER_ID, Incoming::token(tokenSids(o.user)));
  return c;
}

struct Step {
  os::GUID layer;
  int direction;  // FWP_DIRECTION_*, -1 when the step names none
};

// The layers a connection passes: those of a real connection for --connect, --accept and
// --listen, else the one layer named.
std::vector<Step> stepsOf(const Options& o, bool v6, bool tcp) {
  const auto pick = [v6](const os::GUID& v4Layer, const os::GUID& v6Layer) { return v6 ? v6Layer : v4Layer; };
  const os::GUID flow = pick(FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6);
  const os::GUID listen = pick(FWPM_LAYER_ALE_AUTH_LISTEN_V4, FWPM_LAYER_ALE_AUTH_LISTEN_V6);
  if (o.connect)
    return {{pick(FWPM_LAYER_ALE_AUTH_CONNECT_V4, FWPM_LAYER_ALE_AUTH_CONNECT_V6), FWP_DIRECTION_OUTBOUND},
            {flow, FWP_DIRECTION_OUTBOUND}};
  if (o.listen) return {{listen, FWP_DIRECTION_INBOUND}};
  if (o.accept) {
    std::vector<Step> steps;
    if (tcp) steps.push_back({listen, FWP_DIRECTION_INBOUND});
    steps.push_back({pick(FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6), FWP_DIRECTION_INBOUND});
    steps.push_back({flow, FWP_DIRECTION_INBOUND});
    return steps;
  }
  return {{parseLayer(o.layer), -1}};
}

// What a classify at the step's layer is handed: the fields the layer offers (for a named layer
// every value given must be one of them), the direction and flags the engine always supplies.
IncomingValues valuesAt(const Step& step, const IncomingValues& given, bool named, bool protocolGiven) {
  IncomingValues v;
  for (const auto& [key, value] : given.all()) {
    if (emu::bfe::layerField(step.layer, key) != nullptr) {
      v.set(key, value);
    } else if (named && (protocolGiven || key != FWPM_CONDITION_IP_PROTOCOL)) {
      const char* layer = emu::bfe::layerName(step.layer);
      usage(std::string(layer != nullptr ? layer : "the layer") + " offers no field " +
            (key == FWPM_CONDITION_ALE_APP_ID ? "FWPM_CONDITION_ALE_APP_ID (--app)"
             : key == FWPM_CONDITION_ALE_USER_ID ? "FWPM_CONDITION_ALE_USER_ID (--user)"
             : key == FWPM_CONDITION_IP_PROTOCOL ? "FWPM_CONDITION_IP_PROTOCOL (--proto)"
             : key == FWPM_CONDITION_FLAGS ? "FWPM_CONDITION_FLAGS (--flags)"
                                           : "for one of the addresses or ports given"));
    }
  }
  if (emu::bfe::layerField(step.layer, FWPM_CONDITION_FLAGS) != nullptr && v.find(FWPM_CONDITION_FLAGS) == nullptr)
    v.set(FWPM_CONDITION_FLAGS, Incoming::num(FWP_UINT32, 0));
  if (step.direction >= 0 && emu::bfe::layerField(step.layer, FWPM_CONDITION_DIRECTION) != nullptr)
    v.set(FWPM_CONDITION_DIRECTION, Incoming::num(FWP_UINT32, static_cast<std::uint64_t>(step.direction)));
  const os::GUID* bad = nullptr;
  if (emu::bfe::checkIncoming(step.layer, v, &bad) != 0)
    usage(std::string(emu::bfe::layerField(step.layer, *bad)->name) + " takes another type at " +
          emu::bfe::layerName(step.layer) + " (an address of the other family?)");
  return v;
}

const char* actionName(FWP_ACTION_TYPE a) {
  switch (a) {
    case FWP_ACTION_BLOCK: return "block";
    case FWP_ACTION_PERMIT: return "permit";
    case FWP_ACTION_CALLOUT_TERMINATING: return "callout (terminating)";
    case FWP_ACTION_CALLOUT_INSPECTION: return "callout (inspection)";
    case FWP_ACTION_CALLOUT_UNKNOWN: return "callout (unknown)";
    case FWP_ACTION_CONTINUE: return "continue";
    default: return "none";
  }
}

json resultJson(emu::Machine& machine, const ClassifyResult& r) {
  json subs = json::array();
  for (const emu::bfe::SublayerTrace& s : r.sublayers) {
    json filters = json::array();
    for (const emu::bfe::FilterTrace& f : s.filters) {
      json j{{"id", f.id}, {"name", f.name}, {"weight", f.weight}, {"action", actionName(f.action)},
             {"matched", f.matched}, {"why", f.why}, {"outcome", emu::bfe::decisionName(f.outcome)},
             {"hard", f.hard}};
      if (!f.note.empty()) j["note"] = f.note;
      if (f.callout) {
        const emu::bfe::ClassifyOut& out = f.callout->out;
        json c{{"answer", emu::bfe::decisionName(out.action)}, {"rights", out.rights}, {"flags", out.flags},
               {"actionRight", out.hard() ? "cleared" : "kept"}, {"absorb", out.absorb()},
               {"policy", f.callout->source}};
        const auto info = machine.bfe().filter(f.id);
        if (info) {
          if (auto context = decodeFilterContext(*info->record)) c["context"] = *context;
        }
        if (!c.contains("context") && f.callout->context) c["context"] = *f.callout->context;
        j["callout"] = c;
      }
      filters.push_back(j);
    }
    subs.push_back({{"sublayer", s.name}, {"weight", s.weight}, {"decision", emu::bfe::decisionName(s.decision)},
                    {"hard", s.hard}, {"absorb", s.absorb}, {"decidingFilter", s.decidingFilter}, {"effect", s.effect},
                    {"considered", s.considered}, {"filters", filters}});
  }
  const char* layer = emu::bfe::layerName(r.layer);
  return {{"layer", layer != nullptr ? layer : "?"}, {"verdict", emu::bfe::decisionName(r.verdict)},
          {"decidingFilter", r.decidingFilter}, {"hard", r.hard}, {"veto", r.veto}, {"absorbed", r.absorbed},
          {"sublayers", subs}};
}

// Everything the options say, checked before the machine is touched.
struct Plan {
  std::vector<Step> steps;
  std::vector<IncomingValues> values;  // per step
};

Plan planOf(const Options& o) {
  if (o.connect + o.accept + o.listen + !o.layer.empty() != 1)
    usage("name one of --layer, --connect, --accept and --listen");
  const Connection c = connectionOf(o);
  const bool tcp = c.values.find(FWPM_CONDITION_IP_PROTOCOL)->number == 6;
  Plan plan;
  plan.steps = stepsOf(o, c.v6, tcp);
  for (const Step& step : plan.steps) plan.values.push_back(valuesAt(step, c.values, !o.layer.empty(), !o.proto.empty()));
  return plan;
}

// Classifies the connection at each step's layer; a later step runs only when no earlier one blocked.
json classify(emu::Machine& machine, const Options& o, const emu::drivers::CalloutPolicy& policy) {
  Plan plan = planOf(o);
  json layers = json::array();
  json verdict = "none", deciding = nullptr;
  bool absorbed = false;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    IncomingValues& v = plan.values[i];
    if (v.find(FWPM_CONDITION_ALE_APP_ID) != nullptr) v.set(FWPM_CONDITION_ALE_APP_ID, Incoming::byteBlob(appId(o.app)));
    const ClassifyResult r = emu::bfe::LayerView(machine.bfe(), plan.steps[i].layer).classify(v, policy.fn());
    layers.push_back(resultJson(machine, r));
    if (r.verdict == Decision::None) continue;
    if (verdict != "block") {
      verdict = emu::bfe::decisionName(r.verdict);
      deciding = {{"layer", layers.back()["layer"]}, {"filter", r.decidingFilter}};
      absorbed = r.absorbed;
    }
    if (r.verdict == Decision::Block) break;
  }
  return {{"verdict", verdict}, {"absorbed", absorbed}, {"decidedBy", deciding}, {"layers", layers}};
}

void printResult(const json& result) {
  std::printf("verdict: %s%s", result["verdict"].get<std::string>().c_str(),
              result["absorbed"].get<bool>() ? " (absorbed: a silent drop)" : "");
  if (!result["decidedBy"].is_null())
    std::printf(", by filter %s at %s", result["decidedBy"]["filter"].dump().c_str(),
                result["decidedBy"]["layer"].get<std::string>().c_str());
  std::printf("\n");
  for (const json& l : result["layers"]) {
    std::printf("%s: %s", l["layer"].get<std::string>().c_str(), l["verdict"].get<std::string>().c_str());
    if (l["decidingFilter"] != 0)
      std::printf(" (filter %s%s%s%s)", l["decidingFilter"].dump().c_str(), l["hard"].get<bool>() ? ", hard" : ", soft",
                  l["veto"].get<bool>() ? ", veto" : "", l["absorbed"].get<bool>() ? ", absorbed" : "");
    std::printf("\n");
    for (const json& s : l["sublayers"]) {
      std::printf("  sublayer \"%s\" (weight %s): %s%s, %s\n", s["sublayer"].get<std::string>().c_str(),
                  s["weight"].dump().c_str(), s["decision"].get<std::string>().c_str(),
                  s["hard"].get<bool>() ? " (hard)" : "", s["effect"].get<std::string>().c_str());
      for (const json& f : s["filters"]) {
        std::printf("    filter %s \"%s\" %s: %s", f["id"].dump().c_str(), f["name"].get<std::string>().c_str(),
                    f["action"].get<std::string>().c_str(), f["why"].get<std::string>().c_str());
        if (f.contains("callout")) {
          const json& c = f["callout"];
          std::printf(", callout answers %s", c["answer"].get<std::string>().c_str());
          if (c["answer"] != "continue") std::printf(" with the action right %s", c["actionRight"].get<std::string>().c_str());
          std::printf("%s (%s)", c["absorb"].get<bool>() ? ", absorb" : "", c["policy"].get<std::string>().c_str());
        }
        if (f["matched"].get<bool>())
          std::printf(" -> %s%s", f["hard"].get<bool>() ? "hard " : f["outcome"] == "continue" ? "" : "soft ",
                      f["outcome"].get<std::string>().c_str());
        if (f.contains("note")) std::printf(" (%s)", f["note"].get<std::string>().c_str());
        std::printf("\n");
        if (f.contains("callout") && f["callout"].contains("context")) {
          const json& ctx = f["callout"]["context"];
          std::printf("        context: %s\n", ctx.is_object() ? filterContextText(ctx).c_str() : ctx.get<std::string>().c_str());
        }
      }
    }
  }
}

int runClassify(const Options& o) {
  planOf(o);  // bad input is a usage error before the machine is opened
  emu::drivers::CalloutPolicy policy;
  for (const std::string& p : o.policies) addPolicy(policy, p);
  return onMachine(o.machine, Access::Read, [&](emu::Machine& machine) {
    const json result = classify(machine, o, policy);
    if (o.json) {
      printJson(result);
    } else {
      printResult(result);
    }
    return kExitDone;
  });
}

std::string layerList() {
  std::string names;
  for (const emu::bfe::LayerDef& l : emu::bfe::knownLayers()) names += std::string(names.empty() ? "" : ", ") + (l.name + 11);
  return names;
}

void define(CLI::App& root) {
  auto o = std::make_shared<Options>();
  CLI::App& c = addCommand(root, "classify",
                           "which filter decides a connection, by the engine's filter arbitration and the driver's answers",
                           [o] { return runClassify(*o); });
  addMachineOption(c, o->machine);
  addJsonFlag(c, o->json);
  static const std::string layers = "one layer: " + layerList();
  c.add_option("--layer", o->layer, layers)->type_name("NAME")->check(nonEmpty());
  c.add_flag("--connect", o->connect, "an outbound connection: ALE connect, then flow established");
  c.add_flag("--accept", o->accept, "an inbound connection: the listen layer for TCP, ALE receive-accept, flow established");
  c.add_flag("--listen", o->listen, "an inbound TCP listener: the listen layer");
  c.add_option("--proto", o->proto, "tcp | udp | icmp | icmpv6 | a number (default tcp)")->check(nonEmpty());
  c.add_option("--local", o->local, "local ADDRESS[:PORT] ([IPv6]:PORT)")->type_name("ADDR")->check(nonEmpty());
  c.add_option("--remote", o->remote, "remote ADDRESS[:PORT] ([IPv6]:PORT)")->type_name("ADDR")->check(nonEmpty());
  c.add_option("--app", o->app, "the application's path (C:\\Apps\\Tool.exe)")->type_name("PATH")->check(nonEmpty());
  c.add_option("--user", o->user,
               "the local user's token: its SIDs, user first (S-1-5-21-...-1001,S-1-5-32-544), for conditions on "
               "FWPM_CONDITION_ALE_USER_ID")
      ->type_name("SIDS")
      ->check(nonEmpty());
  c.add_option("--icmp-type", o->icmpType, "ICMP type")->check(CLI::Range(0, 255));
  c.add_option("--icmp-code", o->icmpCode, "ICMP code")->check(CLI::Range(0, 255));
  c.add_option("--flags", o->flags, "FWPM_CONDITION_FLAGS (1: loopback; default 0)")->check(CLI::Range(0u, 0xFFFFFFFFu));
  c.add_option("--callout-policy", o->policies,
               "acl=A | rule:SET-INDEX=A | callout:{GUID}=A, A one of permit, block, continue, optionally followed by "
               "+hard or +soft (the action right cleared or kept) and, on a block, +absorb (a silent drop); "
               "repeatable. Default: an ACL callout blocks a connection inside its rule and continues otherwise, "
               "inspection continues, a terminating callout blocks; a block clears the action right, a permit "
               "only when its filter has FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT")
      ->type_name("POLICY");
}

const CommandRegistrar kClassify(define);

void showClassify(emu::Machine& machine, const char* command, const Options& o) {
  std::printf("  $ qzcfw classify %s\n", command);
  const emu::drivers::CalloutPolicy policy;
  printResult(classify(machine, o, policy));
}

// An ACL rule through the rule command, stealth mode switched on again, and a connection each
// decides.
void demoClassify(emu::Machine& machine) {
  qzCfwAddRuleSet(7, QZ_CFW_RULE_TYPE_ACL);
  AclRecordOptions rule;
  rule.family = "v4";
  rule.protocol = "tcp";
  rule.direction = "in";
  rule.remote = "10.0.0.0/8";
  rule.localPort = "80,443";
  QZ_CFW_ACL_RULE acl{};
  fillAclRecord(rule, acl);
  std::printf("  qzCfwAddRuleEx(7, 3, ACL: v4 tcp in, remote 10.0.0.0/8, local ports 80,443) = %s\n",
              statusText(qzCfwAddRuleEx(7, 3, QZ_CFW_ADD_RULE_EX_ACL, &acl)).c_str());
  std::printf("  qzCfwEnableFW() = %s\n\n", statusText(qzCfwEnableFW()).c_str());
  Options web;
  web.accept = true;
  web.local = "192.168.1.5:443";
  web.remote = "10.1.2.3:50000";
  showClassify(machine, "--accept --proto tcp --local 192.168.1.5:443 --remote 10.1.2.3:50000", web);
  Options probe;
  probe.layer = "INBOUND_TRANSPORT_V4_DISCARD";
  probe.local = "192.168.1.5:8081";
  probe.remote = "203.0.113.9:40000";
  std::printf("\n");
  showClassify(machine, "--layer INBOUND_TRANSPORT_V4_DISCARD --proto tcp --local 192.168.1.5:8081 --remote 203.0.113.9:40000",
               probe);
  qzCfwDisableFW();
  qzCfwDelRuleSet(7, QZ_CFW_RULE_TYPE_ACL);
}

const DemoRegistrar kClassifyStep({90, "classify: which filter decides a connection", demoClassify});

}  // namespace
}  // namespace qzcfw
