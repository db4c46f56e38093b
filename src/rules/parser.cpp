// GSS rule lines: the field parsers, the line parser, error reporting and the pass-mode rewrite.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/debug_log.h"
#include "rules/rules.h"
#include "rules/text.h"

namespace rules {
using namespace text;

namespace {

thread_local ParseErrorCapture* t_capture = nullptr;

constexpr const char* kAddressError = "IP address format error";
constexpr const char* kPortError = "Port number format error";
constexpr const char* kNumberError = "Invalid numerical format or range";
constexpr const char* kEventError = "Invalid event format";
constexpr const char* kProtocolError = "Invalid protocol name";

constexpr const char* kRuleTypes[] = {"ACCESS", "NAT", "THROTTLE", "STREAM", "GENSTREAM", "ACCESS2"};
constexpr const char* kProtocols[] = {"ANY", "ICMP", "TCP", "UDP", "TCPUDP"};
constexpr const char* kDirections[] = {"IN", "OUT", "ANY"};
constexpr const char* kActions[] = {"ACCEPT", "DROP"};
constexpr KeywordTable kRuleTypeTable{kRuleTypes, 6, "Invalid rule type"};
constexpr KeywordTable kProtocolTable{kProtocols, 5, kProtocolError};
constexpr KeywordTable kDirectionTable{kDirections, 3, "Invalid GSS direction"};
constexpr KeywordTable kActionTable{kActions, 2, "Invalid action name"};

// Indexed by QZ_CFW_ADDR_KW_*.
constexpr const char* kAddressKeywords[] = {"%LocalIPAddress", "%!LocalIPAddress", "%BroadcastIPAddress",
                                            "%LocalNetwork"};

constexpr std::size_t kLineFieldLimit = 2048;  // RuleReplaceAction gives up on longer fields and lines

// Out of the field parsers' way: a line that fails is the exception.
[[gnu::cold, gnu::noinline]] const char* fail(const char* message, int field) {
  if (field != 0) ReportRuleParseError(message, field);
  return nullptr;
}

void formatError(char (&text)[256], const char* message, int field) {
  const int m10 = field % 10, m100 = field % 100;
  const char* suffix = "th";
  if (m10 == 1 && m100 != 11) suffix = "st";
  else if (m10 == 2 && m100 != 12) suffix = "nd";
  else if (m10 == 3 && m100 != 13) suffix = "rd";
  char ordinal[16];
  std::snprintf(ordinal, sizeof ordinal, "%d%s", field, suffix);
  if (std::strcmp(message, kDelimiterMessage) == 0) {
    std::snprintf(text, sizeof text, "Delimiter error after %s field.", ordinal);
  } else {
    std::snprintf(text, sizeof text, "%s at %s field.", message, ordinal);
  }
}

// The small field parsers are compiled into the line parser, which runs them a dozen times a
// line: the calls cost more than the parsing did. The exported ones below wrap them.
[[gnu::always_inline]] inline const char* keyword(const char* text, std::uint32_t* out, const KeywordTable& table,
                                                  int field) {
  const char* p = skipSpaces(text);
  // The word at p equals an entry when the entry's characters match and no word character
  // follows; most entries differ at the first character, so only those sharing it are tried.
  for (int i = table.byFirst[static_cast<unsigned char>(*p)]; i != 0; i = table.nextSameFirst[i - 1]) {
    const char* entry = table.entries[i - 1];
    int k = 1;
    while (entry[k] != '\0' && upper(p[k]) == entry[k]) ++k;
    if (entry[k] == '\0' && !isWord(p[k])) {
      *out = static_cast<std::uint32_t>(i);
      return p + k;
    }
  }
  return fail(table.message, field);
}

[[gnu::always_inline]] inline const char* number(const char* text, std::int32_t* out, bool required, bool noNegative) {
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) {
    if (noNegative) return nullptr;
    ++p;
  }
  if (!isDigit(*p)) {
    if (negative || required) return nullptr;
    *out = 0;
    return text;
  }
  std::int64_t value = 0;
  for (; isDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return nullptr;
  }
  *out = static_cast<std::int32_t>(negative ? -value : value);
  return p;
}

[[gnu::always_inline]] inline const char* ipv4(const char* text, std::uint32_t* out) {
  if (*text == ',') {
    *out = 0;
    return text;
  }
  const char* p = text;
  std::uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return nullptr;
      ++p;
    }
    if (!isDigit(*p)) return nullptr;
    std::uint32_t octet = 0;
    for (; isDigit(*p); ++p) {
      octet = octet * 10 + static_cast<std::uint32_t>(*p - '0');
      if (octet > 255) return nullptr;
    }
    address = address << 8 | octet;
  }
  if (*p == '.') return nullptr;
  *out = address;
  return p;
}

// The separator after a field: spaces, then a comma and spaces. The end of the line fails
// without a message, since the line is merely short.
[[gnu::always_inline]] inline const char* nextField(const char* p, int field) {
  p = skipSpaces(p);
  if (isEnd(*p)) return nullptr;
  if (*p != ',') return fail(kDelimiterMessage, field);
  return skipSpaces(p + 1);
}

const char* parseProtocol(const char* text, std::uint32_t* out) {
  const char* p = skipSpaces(text);
  if (!isDigit(*p) && !(*p == '-' && isDigit(p[1]))) return keyword(p, out, kProtocolTable, 3);
  std::int32_t n = 0;
  const char* q = number(p, &n, true, false);
  if (q == nullptr) return fail(kProtocolError, 3);
  switch (n) {
    case -1: *out = QZ_CFW_GSS_PROTO_ANY; return q;
    case 1: *out = QZ_CFW_GSS_PROTO_ICMP; return q;
    case 6: *out = QZ_CFW_GSS_PROTO_TCP; return q;
    case 17: *out = QZ_CFW_GSS_PROTO_UDP; return q;
    case 65536: *out = QZ_CFW_GSS_PROTO_TCPUDP; return q;
    default: return fail(kProtocolError, 3);
  }
}

// Number fields 9, 10, 11 and 13: unsigned, empty means 0.
[[gnu::always_inline]] inline const char* parseCount(const char* text, std::uint32_t* out, int field) {
  std::int32_t n = 0;
  const char* p = number(skipSpaces(text), &n, false, true);
  if (p == nullptr) return fail(kNumberError, field);
  *out = static_cast<std::uint32_t>(n);
  return p;
}

static_assert(QZ_CFW_ADDR_KIND_ANY == QZ_CFW_PORT_KIND_ANY && QZ_CFW_ADDR_KIND_NOT == QZ_CFW_PORT_KIND_NOT &&
              QZ_CFW_ADDR_KIND_RANGE == QZ_CFW_PORT_KIND_RANGE && QZ_CFW_ADDR_KIND_MACRO == QZ_CFW_PORT_KIND_MACRO);

// The forms address and port fields share: a macro name (of the list kind the field takes), the
// empty field and the "!" prefix. Sets done when the field ends here, with the result returned;
// otherwise returns where the value starts, the kind set to range or negated.
template <typename Spec>
const char* listForms(const char* p, Spec* spec, std::uint32_t listKind, const char* message, int field,
                      std::uint16_t mask, bool& done) {
  done = true;
  QZ_CFW_MACRO* macro = nullptr;
  if (const char* q = g_MacroNameStarts.test(static_cast<unsigned char>(*p)) ? FindMacro(p, &macro, mask) : nullptr) {
    if (macro->kind != listKind) return fail(message, field);
    spec->kind = QZ_CFW_ADDR_KIND_MACRO;
    spec->macro = macro;
    return q;
  }
  if (*p == ',') {
    spec->kind = QZ_CFW_ADDR_KIND_ANY;
    spec->range = {};
    return p;
  }
  spec->kind = QZ_CFW_ADDR_KIND_RANGE;
  if (*p == '!') {
    spec->kind = QZ_CFW_ADDR_KIND_NOT;
    p = skipSpaces(p + 1);
    if (isEnd(*p) || *p == ',') return fail(message, field);
  }
  done = false;
  return p;
}

bool startsWithAccept(const char* p) {
  static constexpr char kAccept[] = "ACCEPT";
  for (int i = 0; i < 6; ++i) {
    if (upper(p[i]) != kAccept[i]) return false;  // stops at the terminator, which never matches
  }
  return true;
}

}  // namespace

std::string RuleParseErrorText(const char* message, int field) {
  char text[256];
  formatError(text, message, field);
  return text;
}

void ReportRuleParseError(const char* message, int field) {
  char text[256];
  formatError(text, message, field);
  if (t_capture != nullptr && t_capture->text_.empty()) t_capture->text_ = text;
  QZ_TRACE(DBG_LEVEL_ERROR, "rule parse error : %s", text);
}

ParseErrorCapture::ParseErrorCapture() : outer_(t_capture) { t_capture = this; }
ParseErrorCapture::~ParseErrorCapture() { t_capture = outer_; }

const char* ParseKeyword(const char* text, std::uint32_t* out, const KeywordTable& table, int field) {
  return keyword(text, out, table, field);
}

const char* ParseNumber(const char* text, std::int32_t* out, bool required, bool noNegative) {
  return number(text, out, required, noNegative);
}

const char* ParseIPv4Address(const char* text, std::uint32_t* out) { return ipv4(text, out); }

const char* ParseAddressSpec(const char* text, QZ_CFW_ADDR_SPEC* spec, int field, std::uint16_t mask) {
  const char* p = skipSpaces(text);
  if (isEnd(*p)) return fail(kAddressError, field);

  const int n = *p == '%' ? runLength(p, 31, isKeywordChar) : 0;  // every keyword starts with %
  for (std::uint16_t i = 0; i < 4 && n > 0; ++i) {
    if (static_cast<int>(std::strlen(kAddressKeywords[i])) == n && std::memcmp(p, kAddressKeywords[i], n) == 0) {
      spec->kind = QZ_CFW_ADDR_KIND_KEYWORD;
      spec->keyword = i;
      return p + n;
    }
  }

  bool done = false;
  p = listForms(p, spec, kMacroAddressList, kAddressError, field, mask, done);
  if (done) return p;

  std::uint32_t a = 0;
  p = ipv4(p, &a);
  if (p == nullptr) return fail(kAddressError, field);
  std::uint32_t low = a, high = a;
  if (*p == '/' || *p == ':') {
    const char form = *p++;
    // An empty mask or second address would otherwise read as 0 and widen the field to (nearly)
    // every address.
    if (!isDigit(*p)) return fail(kAddressError, field);
    if (form == '/') {
      std::uint32_t netMask = 0;
      if (const char* q = ipv4(p, &netMask)) {
        const std::uint32_t hostBits = ~netMask;
        if ((hostBits & (hostBits + 1)) != 0) return fail(kAddressError, field);  // not a prefix's mask
        p = q;
      } else {
        std::int32_t length = 0;
        p = number(p, &length, true, true);
        if (p == nullptr || length > 32) return fail(kAddressError, field);
        netMask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
      }
      low = a & netMask;
      high = low | ~netMask;
    } else {
      std::uint32_t b = 0;
      p = ipv4(p, &b);
      if (p == nullptr) return fail(kAddressError, field);
      low = std::min(a, b);
      high = std::max(a, b);
    }
  }
  spec->range = {low, high};
  return p;
}

const char* ParsePortSpec(const char* text, QZ_CFW_PORT_SPEC* spec, int field, std::uint16_t mask) {
  const char* p = skipSpaces(text);
  if (isEnd(*p)) return fail(kPortError, field);

  bool done = false;
  p = listForms(p, spec, kMacroPortList, kPortError, field, mask, done);
  if (done) return p;

  std::int32_t low = 0;
  p = number(p, &low, true, false);
  if (p == nullptr) return fail(kPortError, field);
  if (low == -1) {
    spec->kind = QZ_CFW_PORT_KIND_ANY;
    spec->range = {0, 0};
    return p;
  }
  if (low < 0 || low > 65535) return fail(kPortError, field);
  std::int32_t high = low;
  if (*p == ':') {
    p = number(p + 1, &high, true, false);
    if (p == nullptr || high < 0 || high > 65535) return fail(kPortError, field);
  }
  spec->range = {static_cast<std::uint16_t>(std::min(low, high)), static_cast<std::uint16_t>(std::max(low, high))};
  return p;
}

const char* ParseEventSpec(const char* text, QZ_CFW_EVENT_SPEC* event, int field) {
  const char* p = skipSpaces(text);
  if (isEnd(*p) || *p == ',') {
    event->mask = 0;
    return p;
  }
  std::int32_t eventClass = 0, code = 0;
  p = number(p, &eventClass, true, false);
  if (p == nullptr || !((eventClass >= 1 && eventClass <= 8) || eventClass == 15) || *p != ':') {
    return fail(kEventError, field);
  }
  p = number(p + 1, &code, true, false);
  if (p == nullptr || code < 0 || code > 65535 || *p != ':') return fail(kEventError, field);
  p = skipSpaces(p + 1);
  const int n = runLength(p, 63, isEventNameChar);
  if (n == 0) return nullptr;
  event->mask = static_cast<std::uint16_t>(1u << (eventClass - 1));
  event->code = static_cast<std::uint16_t>(code);
  std::memcpy(event->name, p, static_cast<std::size_t>(n));
  event->name[n] = '\0';
  return p + n;
}

std::int32_t ParseGSScanRule(const char* line, QZ_CFW_GSS_RULE* rule, std::uint32_t* isException) {
  if (line == nullptr || rule == nullptr) return kGssRuleInvalid;
  const char* p = skipSpaces(line);
  if (*p == '#') return QZ_CFW_RULE_COMMENT_LINE;
  if (isEnd(*p)) return QZ_CFW_RULE_EMPTY_LINE;

  // The record is packed: values go through locals rather than pointers to its members.
  std::uint32_t value = 0;
  auto field = [&](const char* q, int number) { return q == nullptr ? nullptr : nextField(q, number); };

  if (!(p = field(keyword(p, &value, kRuleTypeTable, 2), 2))) return kGssRuleInvalid;
  if (!(p = field(parseProtocol(p, &value), 3))) return kGssRuleInvalid;
  rule->protocol = value;
  if (!(p = field(ParseAddressSpec(p, &rule->srcAddr, 4, kGssMacroMask), 4))) return kGssRuleInvalid;
  if (!(p = field(ParseAddressSpec(p, &rule->dstAddr, 5, kGssMacroMask), 5))) return kGssRuleInvalid;
  if (!(p = field(ParsePortSpec(p, &rule->srcPort, 6, kGssMacroMask), 6))) return kGssRuleInvalid;
  if (!(p = field(ParsePortSpec(p, &rule->dstPort, 7, kGssMacroMask), 7))) return kGssRuleInvalid;
  if (!(p = field(keyword(p, &value, kDirectionTable, 8), 8))) return kGssRuleInvalid;
  rule->direction = value;
  if (!(p = field(parseCount(p, &value, 9), 9))) return kGssRuleInvalid;
  rule->number9 = value;
  if (!(p = field(parseCount(p, &value, 10), 10))) return kGssRuleInvalid;
  rule->number10 = value;
  if (!(p = field(parseCount(p, &value, 11), 11))) return kGssRuleInvalid;
  rule->number11 = value;
  if (!(p = field(keyword(p, &value, kActionTable, 12), 12))) return kGssRuleInvalid;
  rule->action = value;
  if (!(p = field(parseCount(p, &value, 13), 13))) return kGssRuleInvalid;
  rule->number13 = value;
  if (!(p = ParseEventSpec(p, &rule->event, 14))) return kGssRuleInvalid;

  p = skipSpaces(p);
  std::uint32_t exception = 1;
  if (*p == ',') {
    p = skipSpaces(p + 1);
    // The content travels in the rule text up to its terminator, so that is what the limit
    // measures; but line-end bytes are no content, or a pass-mode line (which ends in CR LF)
    // with a trailing comma would turn from an exception into a scan rule.
    if (std::strlen(p) > kMaxContentLength) return kGssRuleInvalid;
    exception = isEnd(*p) ? 1 : 0;
  } else if (!isEnd(*p)) {
    fail(kDelimiterMessage, 14);
    return kGssRuleInvalid;
  }
  rule->reserved2 = 0;
  if (isException != nullptr) *isException = exception;
  return kGssRuleValid;
}

char* RuleReplaceAction(const char* line) {
  if (line == nullptr) return nullptr;
  const char* p = skipSpaces(line);
  if (*p == '#' || isEnd(*p)) return nullptr;

  // The position of the comma ending the field at p, or nullptr.
  auto fieldEnd = [](const char* q) -> const char* {
    for (std::size_t n = 0; *q != ','; ++q) {
      if (isEnd(*q) || ++n >= kLineFieldLimit) return nullptr;
    }
    return q;
  };

  p = line;
  for (int i = 0; i < 10; ++i) {
    p = fieldEnd(p);
    if (p == nullptr) return nullptr;
    p = skipSpaces(p + 1);
  }
  const char* action = p;
  if (isEnd(*action) || *action == ',' || startsWithAccept(action)) return nullptr;

  std::size_t length = 0;
  while (!isEnd(line[length])) {
    if (++length >= kLineFieldLimit) return nullptr;
  }
  const char* comma = fieldEnd(action);  // none: the action is the last field
  if (comma == nullptr) return nullptr;

  char* out = static_cast<char*>(std::calloc(length + 9, 1));
  if (out == nullptr) return nullptr;
  const std::size_t head = static_cast<std::size_t>(action - line);
  const std::size_t tail = length - static_cast<std::size_t>(comma - line);
  std::memcpy(out, line, head);
  std::memcpy(out + head, "ACCEPT", 6);
  std::memcpy(out + head + 6, comma, tail);
  std::memcpy(out + head + 6 + tail, "\r\n", 2);
  return out;
}

}  // namespace rules
