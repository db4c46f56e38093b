#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "command.h"

#ifndef QZCFW_VERSION
#define QZCFW_VERSION "0"
#endif

namespace qzcfw {
namespace {

std::vector<void (*)(CLI::App&)>& definers() {
  static std::vector<void (*)(CLI::App&)> table;
  return table;
}
std::vector<DemoStep>& demoTable() {
  static std::vector<DemoStep> table;
  return table;
}
std::map<const CLI::App*, Action>& actions() {
  static std::map<const CLI::App*, Action> table;
  return table;
}

CLI::App* findSubcommand(CLI::App& parent, const std::string& name) {
  auto found = parent.get_subcommands([&](CLI::App* s) { return s->get_name() == name; });
  return found.empty() ? nullptr : found.front();
}

const char kEnvironment[] =
    "Environment:\n"
    "  QZWFPAPI_MACHINE   the machine folder of commands that take --machine, when it is not given\n"
    "\n";
const char kExitCodes[] =
    "Exit codes (every command):\n"
    "  0  done\n"
    "  1  the operation failed or was refused (the library's status is printed)\n"
    "  2  usage error\n"
    "  3  a file or machine folder could not be read or written\n";

// Parses the unsigned number of a value; false when it is not one.
bool parseUnsigned(const std::string& text, std::uint64_t& value) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > 20) return false;
  value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    const std::uint64_t base = hex ? 16 : 10;
    if (value > (UINT64_MAX - d) / base) return false;
    value = value * base + d;
  }
  return true;
}

// The environment is told of where it applies: the tool, and the commands that take --machine.
void setFooters(CLI::App& app) {
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    sub->footer(std::string(sub->get_option_no_throw("--machine") != nullptr ? kEnvironment : "") + kExitCodes);
    setFooters(*sub);
  }
}

}  // namespace

CLI::App& addGroup(CLI::App& root, const std::string& name, const std::string& help) {
  CLI::App* group = findSubcommand(root, name);
  if (group == nullptr) group = root.add_subcommand(name, help);
  if (!help.empty()) group->description(help);
  group->require_subcommand(1);
  return *group;
}

CLI::App& addCommand(CLI::App& root, const std::string& words, const std::string& help, Action action) {
  std::istringstream in(words);
  std::vector<std::string> names{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
  CLI::App* parent = &root;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) parent = &addGroup(*parent, names[i], "");
  CLI::App* command = parent->add_subcommand(names.back(), help);
  actions()[command] = std::move(action);
  return *command;
}

CLI::Validator inRange(std::uint64_t min, std::uint64_t max) {
  const std::string range = "[" + std::to_string(min) + " - " + std::to_string(max) + "]";
  return CLI::Validator(
      [min, max, range](std::string& text) -> std::string {
        std::uint64_t v = 0;
        if (!parseUnsigned(text, v)) return "'" + text + "' is not an unsigned number";
        if (v < min || v > max) return text + " is outside " + range;
        text = std::to_string(v);  // what the option's type reads
        return {};
      },
      range, "RANGE");
}

CLI::Validator nonEmpty() {
  return CLI::Validator([](std::string& text) { return text.empty() ? std::string("an empty value") : std::string(); }, "",
                        "NONEMPTY");
}

CommandRegistrar::CommandRegistrar(void (*define)(CLI::App&)) { definers().push_back(define); }

DemoRegistrar::DemoRegistrar(const DemoStep& step) {
  auto& t = demoTable();
  auto before = [](const DemoStep& a, const DemoStep& b) {
    return a.order != b.order ? a.order < b.order : std::string(a.title) < b.title;
  };
  t.insert(std::upper_bound(t.begin(), t.end(), step, before), step);
}

const std::vector<DemoStep>& demoSteps() { return demoTable(); }

namespace {

int runParsed(int argc, const char* const* argv) {
  CLI::App root("qzcfw: drives the firewall control library on an emulated Windows machine.", "qzcfw");
  actions().clear();  // a script's command lines each build the tree anew
  root.set_version_flag("--version", "qzcfw " QZCFW_VERSION);
  root.footer(std::string(kEnvironment) + kExitCodes);
  root.require_subcommand(1);
  // Options are --name on every platform; CLI11's Windows default would take an argument that
  // begins with / (a path, as Wine passes it) for an option. Subcommands inherit the setting.
  root.allow_windows_style_options(false);
  for (auto define : definers()) define(root);
  setFooters(root);
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = root.exit(e);
    return code == 0 ? kExitDone : kExitUsage;
  }
  const CLI::App* leaf = &root;
  for (auto subs = leaf->get_subcommands(); !subs.empty(); subs = leaf->get_subcommands()) leaf = subs.front();
  auto it = actions().find(leaf);
  if (it == actions().end()) {
    std::cerr << root.help();
    return kExitUsage;
  }
  const Action action = it->second;
  try {
    return action();
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "qzcfw: %s\n", f.what());
    return f.code;
  } catch (const std::filesystem::filesystem_error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "qzcfw: %s: %s\n", e.path1().string().c_str(), e.code().message().c_str());
    return kExitFile;
  }
}

}  // namespace

int runCommandLine(const std::vector<std::string>& words) {
  std::vector<const char*> argv{"qzcfw"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  return runParsed(static_cast<int>(argv.size()), argv.data());
}

}  // namespace qzcfw

int main(int argc, char** argv) { return qzcfw::runParsed(argc, argv); }
