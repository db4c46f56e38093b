#include "filter_context.h"

#include <cstdio>
#include <cstring>

#include "qzwfp_keys.h"
#include "qzwfpapi.h"

namespace qzcfw {

using nlohmann::json;

std::string addressText(std::uint32_t family, const std::uint8_t* b) {
  char text[48];
  if (family == QZ_CFW_ACL_FAMILY_V4) {
    std::uint32_t a = 0;
    std::memcpy(&a, b, 4);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, a >> 16 & 0xFF, a >> 8 & 0xFF, a & 0xFF);
  } else if (family == QZ_CFW_ACL_FAMILY_V6) {
    int n = 0;
    for (int i = 0; i < 16; i += 2) n += std::snprintf(text + n, sizeof text - n, "%s%x", i ? ":" : "", b[i] << 8 | b[i + 1]);
  } else {
    return "any";
  }
  return text;
}

namespace {

std::string utf16Path(const std::uint8_t* p) {
  std::string out;
  for (int i = 0; i < QZ_CFW_ACL_PATH_CHARS; ++i) {
    const unsigned c = p[2 * i] | p[2 * i + 1] << 8;
    if (c == 0) break;
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

json side(const QZ_CFW_FILTER_CONTEXT& c, bool source) {
  const QZ_CFW_ACL_RANGE range = source ? c.srcRange : c.dstRange;
  const QZ_CFW_ACL_PORT_ITEM port = source ? c.srcPort : c.dstPort;
  return {{"addressKind", +(source ? c.srcAddrKind : c.dstAddrKind)},
          {"addressTag", +(source ? c.srcAddrTag : c.dstAddrTag)},
          {"rangeTag", +range.tag},
          {"low", addressText(range.lowFamily, range.low)},
          {"high", addressText(range.highFamily, range.high)},
          {"portKind", +(source ? c.srcPortKind : c.dstPortKind)},
          {"portAny", (source ? c.srcPortAny : c.dstPortAny) != 0},
          {"portTag", +port.tag},
          {"portLow", +port.low},
          {"portHigh", +port.high}};
}

}  // namespace

std::optional<json> decodeFilterContext(const os::FWPM_FILTER0& f) {
  if (f.providerKey == nullptr || *f.providerKey != wfp::VESTRIX_KPL_PROVIDER ||
      f.providerData.size != sizeof(QZ_CFW_FILTER_CONTEXT) || f.subLayerKey != wfp::VESTRIX_KPL_SUBLAYER_ACL)
    return std::nullopt;
  QZ_CFW_FILTER_CONTEXT c;
  std::memcpy(&c, f.providerData.data, sizeof c);
  std::string hash;
  for (std::uint8_t b : c.appHash) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", b);
    hash += h;
  }
  std::string label;  // the driver's text: shown as far as it is printable ASCII
  for (char ch : c.label) {
    if (ch == 0) break;
    label += ch >= 0x20 && ch < 0x7F ? ch : '?';
  }
  return json{{"ruleSet", +c.ruleSet},
              {"ruleIndex", +c.ruleIndex},
              {"filterNumber", +c.filterNumber},
              {"pass", c.directionPass == 0 ? "inbound" : "outbound"},
              {"direction", +c.direction},
              {"family", +c.family},
              {"protocol", +c.protocol},
              {"source", side(c, true)},
              {"destination", side(c, false)},
              {"option1", +c.option1},
              {"option2", +c.option2},
              {"value1", +c.value1},
              {"value2", +c.value2},
              {"label", label},
              {"hasPath", c.hasPath != 0},
              {"pathWithoutHash", c.pathWithoutHash != 0},
              {"application", utf16Path(reinterpret_cast<const std::uint8_t*>(f.providerData.data) +
                                        offsetof(QZ_CFW_FILTER_CONTEXT, appPath))},
              {"hash", hash}};
}

std::string filterContextText(const json& c) {
  auto sideText = [](const json& s) {
    std::string range = s["low"].get<std::string>();
    if (s["high"] != s["low"]) range += "-" + s["high"].get<std::string>();
    std::string port = s["portAny"].get<bool>() ? "any" : std::to_string(s["portLow"].get<unsigned>());
    if (s["portHigh"] != s["portLow"]) port += "-" + std::to_string(s["portHigh"].get<unsigned>());
    return range + " port " + port + " (address kind " + std::to_string(s["addressKind"].get<unsigned>()) +
           ", port kind " + std::to_string(s["portKind"].get<unsigned>()) + ")";
  };
  std::string text = "rule " + std::to_string(c["ruleSet"].get<unsigned>()) + "-" +
                     std::to_string(c["ruleIndex"].get<unsigned>()) + " #" +
                     std::to_string(c["filterNumber"].get<unsigned>()) + " " + c["pass"].get<std::string>() +
                     ", src " + sideText(c["source"]) + ", dst " + sideText(c["destination"]);
  if (c["hasPath"].get<bool>()) text += ", application " + c["application"].get<std::string>();
  if (c["hash"].get<std::string>() != std::string(40, '0')) text += ", hash " + c["hash"].get<std::string>();
  if (!c["label"].get<std::string>().empty()) text += ", label \"" + c["label"].get<std::string>() + "\"";
  return text;
}

}  // namespace qzcfw
