// GSS rule lines come from pattern files and from the service: no line may crash the parser,
// make it read past the line, or yield a record that breaks its own rules.
#include <cstdlib>
#include <cstring>

#include "fuzz_common.h"
#include "rules/rules.h"

namespace {

bool definedMacros() {
  // Names for the macro forms of the address and port fields; one list is invisible to GSS rules.
  for (const char* line : {"NET = 10.0.0.0/8, %LocalNetwork, !1.2.3.4:1.2.3.9", "PORTS = 80, 443:400, -1",
                           "ACL = 1.1.1.1", "E ="}) {
    qzfuzz::check(rules::ParseMacroDefinition(line, line[0] == 'A' ? 1 : 2) == 0);
  }
  return true;
}

bool macroInList(const QZ_CFW_MACRO* m) {
  for (const QZ_CFW_MACRO* p = rules::FirstMacro(); p != nullptr; p = p->next)
    if (p == m) return (p->mask & rules::kGssMacroMask) != 0;
  return false;
}

void checkAddress(const QZ_CFW_ADDR_SPEC& a) {
  const std::uint32_t kind = a.kind;
  qzfuzz::check(kind <= QZ_CFW_ADDR_KIND_KEYWORD);
  if (kind == QZ_CFW_ADDR_KIND_NOT || kind == QZ_CFW_ADDR_KIND_RANGE) qzfuzz::check(a.range.low <= a.range.high);
  if (kind == QZ_CFW_ADDR_KIND_MACRO) qzfuzz::check(macroInList(a.macro) && a.macro->kind == rules::kMacroAddressList);
  if (kind == QZ_CFW_ADDR_KIND_KEYWORD) qzfuzz::check(a.keyword <= QZ_CFW_ADDR_KW_LOCAL_NETWORK);
}

void checkPort(const QZ_CFW_PORT_SPEC& p) {
  const std::uint32_t kind = p.kind;
  qzfuzz::check(kind <= QZ_CFW_PORT_KIND_MACRO);
  if (kind == QZ_CFW_PORT_KIND_NOT || kind == QZ_CFW_PORT_KIND_RANGE) qzfuzz::check(p.range.low <= p.range.high);
  if (kind == QZ_CFW_PORT_KIND_MACRO) qzfuzz::check(macroInList(p.macro) && p.macro->kind == rules::kMacroPortList);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = definedMacros();
  (void)ready;
  qzfuzz::Text line(data, size);

  QZ_CFW_GSS_RULE rule{};
  std::uint32_t isException = 7;
  const std::int32_t status = rules::ParseGSScanRule(line.c_str(), &rule, &isException);
  qzfuzz::check(status == rules::kGssRuleValid || status == rules::kGssRuleInvalid ||
                status == QZ_CFW_RULE_COMMENT_LINE || status == QZ_CFW_RULE_EMPTY_LINE);
  if (status == rules::kGssRuleValid) {
    qzfuzz::check(isException <= 1);
    qzfuzz::check(rule.protocol >= QZ_CFW_GSS_PROTO_ANY && rule.protocol <= QZ_CFW_GSS_PROTO_TCPUDP);
    qzfuzz::check(rule.direction >= QZ_CFW_GSS_DIR_IN && rule.direction <= QZ_CFW_GSS_DIR_ANY);
    qzfuzz::check(rule.action == QZ_CFW_GSS_ACTION_ACCEPT || rule.action == QZ_CFW_GSS_ACTION_DROP);
    checkAddress(rule.srcAddr);
    checkAddress(rule.dstAddr);
    checkPort(rule.srcPort);
    checkPort(rule.dstPort);
    qzfuzz::check(std::memchr(rule.event.name, '\0', sizeof rule.event.name) != nullptr);
    qzfuzz::check((rule.event.mask & (rule.event.mask - 1)) == 0);
  }

  if (char* replaced = rules::RuleReplaceAction(line.c_str())) {
    const std::size_t n = std::strlen(replaced);
    qzfuzz::check(n >= 2 && replaced[n - 2] == '\r' && replaced[n - 1] == '\n');
    std::free(replaced);
  }
  return 0;
}
