#include "acl_record.h"

#include <cstring>
#include <initializer_list>
#include <utility>

// The platform's address parser after the seam's names, which its headers define as macros.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace qzcfw {
namespace {

[[noreturn]] void usage(const std::string& message) { throw Failure(kExitUsage, message); }

std::uint32_t number(const std::string& text, std::uint64_t max, const std::string& what) {
  const std::string error = inRange(0, max)(std::string(text));
  if (!error.empty()) usage(what + ": " + error);
  return static_cast<std::uint32_t>(std::stoull(text, nullptr, 0));
}

// One address into the field's 16 bytes; the field's family, 2 or 23.
std::uint32_t parseAddress(const std::string& text, std::uint8_t* out) {
  std::uint8_t b[16] = {};
  if (inet_pton(AF_INET, text.c_str(), b) == 1) {
    const std::uint32_t a = std::uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3];
    std::memcpy(out, &a, 4);
    return QZ_CFW_ACL_FAMILY_V4;
  }
  if (inet_pton(AF_INET6, text.c_str(), b) == 1) {
    std::memcpy(out, b, 16);
    return QZ_CFW_ACL_FAMILY_V6;
  }
  usage("not an IPv4 or IPv6 address: " + text);
}

// any | none | tagged | A | A/MASK | A/PREFIX | A-B
QZ_CFW_ACL_ADDR parseAddressField(const std::string& text, std::uint32_t tag) {
  QZ_CFW_ACL_ADDR f{};
  f.tag = tag;
  if (text == "any") {
    f.kind = QZ_CFW_ACL_ADDR_ANY;
  } else if (text == "none") {
    f.kind = QZ_CFW_ACL_ADDR_NONE;
  } else if (text == "tagged") {
    f.kind = QZ_CFW_ACL_ADDR_TAGGED;
  } else if (auto dash = text.find('-'); dash != std::string::npos) {
    f.kind = QZ_CFW_ACL_ADDR_RANGE;
    f.family = parseAddress(text.substr(0, dash), f.address);
    if (parseAddress(text.substr(dash + 1), f.extra) != f.family) usage("a range of two families: " + text);
  } else if (auto slash = text.find('/'); slash != std::string::npos) {
    f.family = parseAddress(text.substr(0, slash), f.address);
    const std::string after = text.substr(slash + 1);
    if (after.find('.') != std::string::npos) {
      f.kind = QZ_CFW_ACL_ADDR_MASK;
      if (parseAddress(after, f.extra) != QZ_CFW_ACL_FAMILY_V4 || f.family != QZ_CFW_ACL_FAMILY_V4)
        usage("a mask is IPv4 only: " + text);
    } else {
      f.kind = QZ_CFW_ACL_ADDR_PREFIX;
      f.extra[0] = static_cast<std::uint8_t>(number(after, 255, "prefix length"));
    }
  } else {
    f.kind = QZ_CFW_ACL_ADDR_SINGLE;
    f.family = parseAddress(text, f.address);
  }
  return f;
}

// any | P | P-Q | P,Q-R,... (a list of at most 16)
QZ_CFW_ACL_PORT parsePortField(const std::string& text, std::uint32_t tag) {
  QZ_CFW_ACL_PORT p{};
  if (text == "any") {
    p.kind = QZ_CFW_ACL_PORT_ANY;
    return p;
  }
  auto item = [&](const std::string& s) {
    const auto dash = s.find('-');
    const std::uint16_t low = static_cast<std::uint16_t>(number(s.substr(0, dash), 0xFFFF, "port"));
    const std::uint16_t high =
        dash == std::string::npos ? low : static_cast<std::uint16_t>(number(s.substr(dash + 1), 0xFFFF, "port"));
    return QZ_CFW_ACL_PORT_ITEM{tag, low, high};
  };
  if (text.find(',') == std::string::npos) {
    const QZ_CFW_ACL_PORT_ITEM i = item(text);
    p.kind = text.find('-') == std::string::npos ? QZ_CFW_ACL_PORT_SINGLE : QZ_CFW_ACL_PORT_RANGE;
    p.single.tag = tag;
    p.single.low = i.low;
    p.single.high = i.high;
    return p;
  }
  p.kind = QZ_CFW_ACL_PORT_LIST;
  std::size_t start = 0, n = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    if (n == QZ_CFW_ACL_PORT_LIST_MAX) usage("a port list holds at most 16 items: " + text);
    p.list.items[n++] = item(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  p.list.count = static_cast<std::uint16_t>(n);
  return p;
}

std::uint32_t named(const std::string& text, std::initializer_list<std::pair<const char*, std::uint32_t>> names,
                    const std::string& what) {
  for (auto& [name, value] : names)
    if (text == name) return value;
  return number(text, 0xFFFFFFFF, what);
}


// The fields an ACL and a Teredo rule share, from the options.
// The fields an ACL and a Teredo rule share, from the options.
template <class Rule>
void fill(const AclRecordOptions& o, Rule& r) {
  r.family = named(o.family, {{"any", 0}, {"v4", QZ_CFW_ACL_FAMILY_V4}, {"v6", QZ_CFW_ACL_FAMILY_V6}}, "family");
  r.protocol = named(o.protocol,
                     {{"any", QZ_CFW_ACL_PROTO_ANY}, {"tcp", 6}, {"udp", 17}, {"icmp", 1}, {"tcpudp", QZ_CFW_ACL_PROTO_TCPUDP}},
                     "protocol");
  r.direction = named(o.direction, {{"both", 0}, {"in", QZ_CFW_ACL_DIR_IN}, {"out", QZ_CFW_ACL_DIR_OUT}}, "direction");
  r.localAddress = parseAddressField(o.local, o.localTag);
  r.remoteAddress = parseAddressField(o.remote, o.remoteTag);
  r.localPort = parsePortField(o.localPort, o.localPortTag);
  r.remotePort = parsePortField(o.remotePort, o.remotePortTag);
  r.option1 = o.option1;
  r.option2 = o.option2;
  r.value1 = static_cast<std::uint16_t>(o.value1);
  r.value2 = static_cast<std::uint16_t>(o.value2);
  auto* record = reinterpret_cast<unsigned char*>(&r);
  if (o.label.size() >= sizeof r.label) usage("a label holds at most 63 characters");
  std::memcpy(record + offsetof(Rule, label), o.label.data(), o.label.size());
  if (o.app.size() >= QZ_CFW_ACL_PATH_CHARS) usage("an application path holds at most 260 characters");
  for (std::size_t i = 0; i < o.app.size(); ++i) {
    const auto c = static_cast<std::uint16_t>(static_cast<unsigned char>(o.app[i]));
    std::memcpy(record + offsetof(Rule, appPath) + 2 * i, &c, 2);
  }
  if (!o.hash.empty()) {
    if (o.hash.size() != 2 * QZ_CFW_ACL_HASH_SIZE || o.hash.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      usage("a hash is 40 hexadecimal digits");
    for (int i = 0; i < QZ_CFW_ACL_HASH_SIZE; ++i)
      record[offsetof(Rule, appHash) + i] = static_cast<std::uint8_t>(std::stoul(o.hash.substr(2 * i, 2), nullptr, 16));
  }
}

}  // namespace

std::vector<CLI::Option*> addAclRecordOptions(CLI::App& command, AclRecordOptions& o) {
  std::vector<CLI::Option*> added;
  auto text = [&](const char* name, std::string& value, const char* help) {
    added.push_back(command.add_option(name, value, help)->check(nonEmpty()));
    return added.back();
  };
  auto number = [&](const char* name, std::uint32_t& value, const char* help, std::uint64_t max) {
    added.push_back(command.add_option(name, value, help)->transform(inRange(0, max)));
  };
  text("--family", o.family, "any | v4 | v6 | a number (default any)");
  text("--protocol", o.protocol, "any | tcp | udp | icmp | tcpudp | a number (default any)");
  text("--direction", o.direction, "both | in | out | a number (default both)");
  const char* address = "any | none | tagged | A | A/MASK | A/PREFIX | A-B, IPv4 or IPv6 (default any)";
  text("--local", o.local, address)->type_name("ADDRESS");
  text("--remote", o.remote, address)->type_name("ADDRESS");
  number("--local-tag", o.localTag, "the local address field's tag", 0xFFFFFFFF);
  number("--remote-tag", o.remoteTag, "the remote address field's tag", 0xFFFFFFFF);
  const char* ports = "any | P | P-Q | a list P,Q-R,... of at most 16 (default any)";
  text("--local-port", o.localPort, ports)->type_name("PORTS");
  text("--remote-port", o.remotePort, ports)->type_name("PORTS");
  number("--local-port-tag", o.localPortTag, "the tag of the local port or items", 0xFFFFFFFF);
  number("--remote-port-tag", o.remotePortTag, "the tag of the remote port or items", 0xFFFFFFFF);
  text("--app", o.app, "application path, drive letter first (C:\\Apps\\Tool.exe)")->type_name("PATH");
  text("--hash", o.hash, "application hash, 40 hexadecimal digits")->type_name("HEX");
  number("--option1", o.option1, "option 1 for the driver", 0xFFFFFFFF);
  number("--option2", o.option2, "option 2 for the driver", 0xFFFFFFFF);
  number("--value1", o.value1, "value 1 for the driver", 0xFFFF);
  number("--value2", o.value2, "value 2 for the driver", 0xFFFF);
  text("--label", o.label, "label for the driver, at most 63 characters");
  CLI::Option* teredo = command.add_flag("--teredo", o.teredo, "a Teredo rule record");
  added.push_back(teredo);
  number("--driver-flag", o.driverFlag, "the Teredo record's driver flag (default 1; with --teredo)", 0xFFFFFFFF);
  added.back()->needs(teredo);
  return added;
}

void fillAclRecord(const AclRecordOptions& o, QZ_CFW_ACL_RULE& rule) { fill(o, rule); }

void fillTeredoRecord(const AclRecordOptions& o, QZ_CFW_TEREDO_RULE& rule) {
  fill(o, rule);
  rule.driverFlag = o.driverFlag;
}

}  // namespace qzcfw
