// Macro definition lines come from pattern files, the service and the driver's macro store: no
// line may crash the parser or read past it, and the list must stay whole through deletions.
// One input is a sequence of steps, one per line: the first byte picks the mask and whether the
// step defines the rest of the line as a macro or deletes by that mask.
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "rules/rules.h"

namespace {

bool inList(const QZ_CFW_MACRO* target, std::uint32_t kind) {
  for (const QZ_CFW_MACRO* m = rules::FirstMacro(); m != nullptr; m = m->next)
    if (m == target) return m->kind == kind;
  return false;
}

// Every item that names a macro names a live one of its kind; returns the last macro.
const QZ_CFW_MACRO* checkList() {
  const QZ_CFW_MACRO* last = nullptr;
  for (const QZ_CFW_MACRO* m = rules::FirstMacro(); m != nullptr; m = m->next) {
    qzfuzz::check(std::memchr(m->name, '\0', sizeof m->name) != nullptr);
    qzfuzz::check(m->kind == rules::kMacroAddressList || m->kind == rules::kMacroPortList);
    for (std::uint32_t i = 0; i < m->count; ++i) {
      if (m->kind == rules::kMacroAddressList && m->addresses()[i].kind == QZ_CFW_ADDR_KIND_MACRO)
        qzfuzz::check(inList(m->addresses()[i].macro, rules::kMacroAddressList));
      if (m->kind == rules::kMacroPortList && m->ports()[i].kind == QZ_CFW_PORT_KIND_MACRO)
        qzfuzz::check(inList(m->ports()[i].macro, rules::kMacroPortList));
    }
    last = m;
  }
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* end = data + size;
  for (const std::uint8_t* p = data; p < end;) {
    const std::uint8_t* eol = static_cast<const std::uint8_t*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (eol == nullptr) eol = end;
    if (eol > p) {
      const std::uint16_t mask = static_cast<std::uint16_t>(p[0] % 3 + 1);
      if ((p[0] & 0x80) != 0) {
        rules::DeleteMacros(mask);
        checkList();
      } else {
        qzfuzz::Text line(p + 1, static_cast<std::size_t>(eol - p - 1));
        const std::int32_t status = rules::ParseMacroDefinition(line.c_str(), mask);
        qzfuzz::check(status == 0 || status == QZ_CFW_RULE_SYNTAX_ERROR || status == QZ_CFW_RULE_COMMENT_LINE ||
                      status == QZ_CFW_RULE_EMPTY_LINE);
        const QZ_CFW_MACRO* last = checkList();
        if (status == 0) qzfuzz::check(last != nullptr && last->mask == mask);  // appended at the tail
      }
    }
    p = eol + 1;
  }
  rules::ResetState();  // each input starts from an empty list, and leak checks stay meaningful
  return 0;
}
