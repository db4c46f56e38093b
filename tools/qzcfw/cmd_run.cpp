// `qzcfw run SCRIPT|-`: many commands, one a line, against one machine and one loaded library,
// so that what lives in the library's memory (the exception rules, event registrations) lasts
// from one command to the next as it does in the service's process.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tool_machine.h"

namespace qzcfw {
namespace {

struct Options {
  std::string script;
  std::string machine;
  bool keepGoing = false;
};

// A line's words: split at blanks, "..." and '...' quote, a backslash takes the next character
// as it is; a # outside quotes begins a comment. An error text for an open quote.
std::optional<std::string> words(const std::string& line, std::vector<std::string>& out) {
  out.clear();
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"' && i + 1 < line.size()) word += line[++i];
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else if (c == '#' && !inWord) {
      break;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote != 0) return std::string("a quote is not closed");
  if (inWord) out.push_back(word);
  return std::nullopt;
}

std::vector<std::string> scriptLines(const std::string& script) {
  std::string text;
  if (script == "-") {
    std::ostringstream in;
    in << std::cin.rdbuf();
    text = in.str();
  } else {
    text = readInputFile(script);
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int runScript(const Options& o) {
  const std::vector<std::string> lines = scriptLines(o.script);
  // Every line is checked before the first runs, so that a typo does not stop a script halfway.
  std::vector<std::vector<std::string>> commands(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto error = words(lines[i], commands[i]))
      throw Failure(kExitUsage, o.script + ": line " + std::to_string(i + 1) + ": " + *error);
    if (!commands[i].empty() && commands[i][0] == "run")
      throw Failure(kExitUsage, o.script + ": line " + std::to_string(i + 1) + ": a script cannot run another");
  }
  ScriptMachine machine(o.machine);
  int result = kExitDone;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].empty()) continue;
    std::fflush(stdout);
    const int code = runCommandLine(commands[i]);
    std::fflush(stdout);
    if (code == kExitDone) continue;
    std::fprintf(stderr, "qzcfw: %s: line %zu ended with exit code %d%s\n", o.script.c_str(), i + 1, code,
                 o.keepGoing ? "" : "; the lines after it were not run");
    if (result == kExitDone) result = code;
    if (!o.keepGoing) break;
  }
  machine.save();  // what the lines did, as a service's changes stay when one of its calls fails
  return result;
}

void define(CLI::App& root) {
  auto o = std::make_shared<Options>();
  CLI::App& c = addCommand(root, "run",
                           "runs the commands of a script, one a line, against one machine and one loaded library "
                           "(the library's memory lasts from line to line)",
                           [o] { return runScript(*o); });
  c.add_option("SCRIPT", o->script, "the script file, - for standard input")->required();
  addMachineOption(c, o->machine);
  c.add_flag("--keep-going", o->keepGoing, "runs the later lines after a line failed (the exit code is the first failure's)");
}

const CommandRegistrar kRun(define);

}  // namespace
}  // namespace qzcfw
