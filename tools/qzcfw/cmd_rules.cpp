// `qzcfw rules lint`: checks rule text files before they go into a pattern, reading them the way
// the firewall pattern loader reads a part, and reporting each failing line with the parse error
// the debug log would carry.
#include <bit>
#include <cstdio>
#include <memory>
#include <functional>
#include <sstream>
#include <string>

#include "rule_lint.h"
#include "rules/rules.h"
#include "tool_machine.h"

#ifndef QZCFW_EXAMPLES_DIR
#define QZCFW_EXAMPLES_DIR "examples"
#endif

namespace qzcfw {
namespace {

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
         std::to_string(a & 0xFF);
}

std::string describe(const QZ_CFW_ADDR_SPEC& s) {
  static const char* const kKeywords[] = {"%LocalIPAddress", "%!LocalIPAddress", "%BroadcastIPAddress",
                                          "%LocalNetwork"};
  switch (s.kind) {
    case QZ_CFW_ADDR_KIND_ANY: return "any";
    case QZ_CFW_ADDR_KIND_MACRO: return std::string("macro ") + s.macro->name;
    case QZ_CFW_ADDR_KIND_KEYWORD: return s.keyword < 4 ? kKeywords[s.keyword] : "keyword ?";
    default: break;
  }
  const std::uint32_t low = s.range.low, high = s.range.high;
  return (s.kind == QZ_CFW_ADDR_KIND_NOT ? "!" : "") + dotted(low) + (low == high ? "" : "-" + dotted(high));
}

std::string describe(const QZ_CFW_PORT_SPEC& s) {
  if (s.kind == QZ_CFW_PORT_KIND_ANY) return "any";
  if (s.kind == QZ_CFW_PORT_KIND_MACRO) return std::string("macro ") + s.macro->name;
  const std::uint16_t low = s.range.low, high = s.range.high;
  return (s.kind == QZ_CFW_PORT_KIND_NOT ? "!" : "") + std::to_string(low) +
         (low == high ? "" : "-" + std::to_string(high));
}

std::string describe(const QZ_CFW_GSS_RULE& r, std::uint32_t isException) {
  static const char* const kProtocols[] = {"?", "ANY", "ICMP", "TCP", "UDP", "TCPUDP"};
  static const char* const kDirections[] = {"?", "IN", "OUT", "ANY"};
  static const char* const kActions[] = {"?", "ACCEPT", "DROP"};
  auto name = [](const char* const* table, std::uint32_t count, std::uint32_t v) { return table[v < count ? v : 0]; };
  std::ostringstream o;
  o << "protocol=" << name(kProtocols, 6, r.protocol) << " src=" << describe(r.srcAddr)
    << " dst=" << describe(r.dstAddr) << " sport=" << describe(r.srcPort) << " dport=" << describe(r.dstPort)
    << " direction=" << name(kDirections, 4, r.direction) << " numbers=" << r.number9 << "/" << r.number10 << "/"
    << r.number11 << "/" << r.number13 << " action=" << name(kActions, 3, r.action) << " event=";
  if (r.event.mask == 0) {
    o << "none";
  } else {
    o << std::countr_zero(r.event.mask) + 1 << ":" << r.event.code << ":\"" << r.event.name << "\"";
  }
  o << " isException=" << isException;
  return o.str();
}

std::string describe(const QZ_CFW_MACRO& m) {
  const bool ports = m.kind == rules::kMacroPortList;
  std::string s = std::string("macro ") + m.name + " = " + (ports ? "port" : "address") + " list of " +
                  std::to_string(m.count) + ":";
  for (std::uint32_t i = 0; i < m.count; ++i) {
    s += (i ? ", " : " ") + (ports ? describe(m.ports()[i]) : describe(m.addresses()[i]));
  }
  return s;
}

// Walks a text as the pattern loader walks a part: a CR becomes NUL, a LF or NUL ends a line.
// Returns where the unterminated rest begins (text.size() when there is none).
std::size_t forEachLine(std::string& text, const std::function<void(int, const char*)>& line) {
  std::size_t start = 0;
  int number = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      text[i] = '\0';
    } else if (text[i] == '\n' || text[i] == '\0') {
      text[i] = '\0';
      line(number++, text.c_str() + start);
      start = i + 1;
    }
  }
  return start;
}

// One line the lint reports: a failure, or with --dump a line that parses.
struct Finding {
  std::string file;
  int line;
  bool ok;
  std::string text;
};

struct Lint {
  bool dump = false;
  std::vector<Finding> findings;
  int failures = 0;

  void report(const std::string& file, int line, const std::string& text, bool ok = false) {
    findings.push_back({file, line, ok, text});
  }
  std::string out() const {
    std::string o;
    for (const Finding& f : findings) o += f.file + ":" + std::to_string(f.line) + ": " + f.text + "\n";
    return o;
  }

  // Macro lines define GSS macros (rule type 2) that the rule lines after them may name.
  void text(const std::string& file, std::string content, bool macros) {
    int lines = 0;
    std::size_t rest = forEachLine(content, [&](int number, const char* line) {
      lines = number;
      rules::ParseErrorCapture capture;
      if (macros) {
        const std::int32_t status = rules::ParseMacroDefinition(line, rules::kGssMacroMask);
        if (status == 0) {
          const QZ_CFW_MACRO* m = rules::FirstMacro();
          while (m->next != nullptr) m = m->next;
          if (dump) report(file, number, describe(*m), true);
        } else if (status != QZ_CFW_RULE_COMMENT_LINE && status != QZ_CFW_RULE_EMPTY_LINE) {
          ++failures;
          report(file, number, status == QZ_CFW_RULE_NO_MEMORY ? "no memory for the macro" : "syntax error");
        }
        return;
      }
      QZ_CFW_GSS_RULE rule{};
      std::uint32_t isException = 0;
      const std::int32_t status = rules::ParseGSScanRule(line, &rule, &isException);
      if (status == rules::kGssRuleValid) {
        if (dump) report(file, number, describe(rule, isException), true);
      } else if (status == rules::kGssRuleInvalid) {
        ++failures;
        report(file, number, capture.text().empty() ? "syntax error" : capture.text());
      }
    });
    // The loader never sees text behind the last line end; say so unless it is blank or a comment.
    const std::string tail = content.substr(rest);
    const std::size_t first = tail.find_first_not_of(' ');
    if (first != std::string::npos && tail[first] != '#') {
      ++failures;
      report(file, lines + 1, "no line end: a pattern part drops this line");
    }
  }
};

// A text file's bytes; a directory or unreadable file is exit 3.
std::string readText(const std::string& path) { return readInputFile(path); }

struct Options {
  bool dump = false, json = false;
  std::string macros;
  std::vector<std::string> files;
};

nlohmann::json lintJson(const Lint& lint) {
  nlohmann::json lines = nlohmann::json::array();
  for (const Finding& f : lint.findings)
    lines.push_back({{"file", f.file}, {"line", f.line}, {"ok", f.ok}, {"text", f.text}});
  return {{"failures", lint.failures}, {"lines", lines}};
}

int runLint(const Options& o) {
  Lint lint;
  lint.dump = o.dump;
  rules::ScopedMacroList macros;  // the tool's macros never mix with a live library's
  if (!o.macros.empty()) lint.text(o.macros, readText(o.macros), true);
  for (const std::string& file : o.files) lint.text(file, readText(file), false);
  if (o.json) printJson(lintJson(lint));
  else std::fputs(lint.out().c_str(), stdout);
  return lint.failures == 0 ? kExitDone : kExitFailed;
}

void define(CLI::App& root) {
  addGroup(root, "rules", "rule text");
  auto o = std::make_shared<Options>();
  CLI::App& c = addCommand(root, "rules lint", "checks GSS rule lines (and macro lines) as a pattern part would carry them",
                           [o] { return runLint(*o); });
  c.add_option("--macros", o->macros, "macro lines the rule lines may name")->type_name("FILE");
  c.add_flag("--dump", o->dump, "also shows every line that parses, as the parser read it");
  addJsonFlag(c, o->json);
  c.add_option("FILE", o->files, "rule text files")->required();
}

const CommandRegistrar kLint(define);

void printIndented(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) std::printf("  %s\n", line.c_str());
}

void showLint(emu::Machine&) {
  const std::string dir = QZCFW_EXAMPLES_DIR;
  std::printf("  $ qzcfw rules lint --macros examples/macros.txt --dump examples/rules.txt\n");
  {
    rules::ScopedMacroList macros;
    Lint lint;
    lint.dump = true;
    auto macroText = emu::readHostFile(dir + "/macros.txt"), ruleText = emu::readHostFile(dir + "/rules.txt");
    if (!macroText || !ruleText) {
      std::printf("  (the examples are not in %s)\n", dir.c_str());
    } else {
      lint.text("examples/macros.txt", *macroText, true);
      lint.text("examples/rules.txt", *ruleText, false);
      printIndented(lint.out());
      std::printf("  exit %d\n", lint.failures == 0 ? 0 : 1);
    }
  }
  static const char kBrokenMacros[] =
      "WEB = 10.0.0.1, 10.0.0.2\n"
      "MIXED = 10.0.0.1, 80\n";
  static const char kBrokenRules[] =
      "ACCESS, TCP, WEB, , , 80, IN, 0, 0, 0, ACCEPT, 0,\n"
      "ACCESS, TCP, 10.0.0.0/33, , , 80, IN, 0, 0, 0, DROP, 0,\n"
      "ACCESS, SCTP, , , , 80, IN, 0, 0, 0, DROP, 0,\n"
      "ACCESS, TCP, , , , 80, IN, 0, 0, 7x, DROP, 0,\n"
      "ACCESS, TCP, , , , 65536, IN, 0, 0, 0, DROP, 0,\n"
      "STREAM, TCP, , MIXED, , 80, IN, 0, 0, 0, DROP, 0, 1:1:probe, GET\n"
      "STREAM, TCP, , , , 80, IN, 0, 0, 0, DROP, 0, 9:1:bad class, GET\n"
      "ACCESS, TCP, , , , 80\n";
  std::printf("\n  $ qzcfw rules lint --macros broken-macros.txt broken.txt\n  broken-macros.txt:\n");
  printIndented(kBrokenMacros);
  std::printf("  broken.txt:\n");
  printIndented(kBrokenRules);
  std::printf("  output:\n");
  rules::ScopedMacroList macros;
  Lint lint;
  lint.text("broken-macros.txt", kBrokenMacros, true);
  lint.text("broken.txt", kBrokenRules, false);
  printIndented(lint.out());
  std::printf("  exit %d (the parse errors are in the debug log too)\n", lint.failures == 0 ? 0 : 1);
}

const DemoRegistrar kLintStep({40, "rule text lint", showLint});

}  // namespace
LintReport lintSources(const std::string& macrosFile, const std::string& macros, const std::string& rulesFile,
                       const std::string& rules) {
  rules::ScopedMacroList scoped;
  Lint lint;
  lint.text(macrosFile, macros, true);
  lint.text(rulesFile, rules, false);
  return {lint.failures, lint.out()};
}

}  // namespace qzcfw
