// Every command that prints JSON against the README's table of schemas: each such command has a
// row, and each document it prints has no key its row leaves out.
#ifndef _WIN32  // the Windows build's tool runs under Wine: its scripts check it
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// A row's document: an object of named parts, a list of one kind of item, or a leaf the table
// does not take apart.
struct Shape {
  // Leaf is the default, so a name the row gives without a document of its own accepts whatever
  // value the command prints there.
  enum Kind { Leaf, Object, List } kind = Leaf;
  std::map<std::string, Shape> keys;
  std::vector<Shape> item;  // one, for a list
};

// Recursive descent over one table cell: value() reads a document and calls itself for nested
// ones, name() reads a word, and both move the shared cursor at_. For example {a, b: [{c}]}
// becomes an object whose a is a leaf and whose b is a list of objects with the key c. Malformed
// text throws, which fails the test that asked for the table.
class ShapeParser {
 public:
  explicit ShapeParser(std::string text) : s_(std::move(text)) {}
  // The document must fill the whole text, so a stray bracket in the README fails here instead of
  // cutting the row short. The cursor is not rewound, so a parser serves for one parse.
  Shape parse() {
    Shape shape = value();
    skip();
    if (at_ != s_.size()) fail("text after the document");
    return shape;
  }

 private:
  void skip() {
    while (at_ < s_.size() && s_[at_] == ' ') ++at_;
  }
  [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + " at " + std::to_string(at_) + " in " + s_); }
  std::string name() {
    skip();
    const std::size_t from = at_;
    while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '-' || s_[at_] == '_')) ++at_;
    if (at_ == from) fail("a name expected");
    return s_.substr(from, at_ - from);
  }
  Shape value() {
    skip();
    Shape shape;
    if (at_ < s_.size() && (s_[at_] == '{' || s_[at_] == '[')) {
      const char close = s_[at_] == '{' ? '}' : ']';
      shape.kind = s_[at_] == '{' ? Shape::Object : Shape::List;
      ++at_;
      for (;;) {
        skip();
        // Looking for the close before reading an element lets {} and [] through, and a comma
        // before the close. An empty list leaves item empty, which undocumented() takes as a list
        // of leaves.
        if (at_ < s_.size() && s_[at_] == close) break;
        // At the end of the text s_[at_] reads the string's terminating null, so a document that
        // breaks off here goes on to name() and fails there.
        if (shape.kind == Shape::List && s_[at_] != '{' && s_[at_] != '[') {
          name();  // a list of leaves: [text], [a, b]
          // assign keeps one element however many the row lists, so [a, b] ends as a single leaf.
          shape.item.assign(1, Shape{});
        } else if (shape.kind == Shape::List) {
          shape.item.assign(1, value());
        } else {
          const std::string key = name();
          skip();
          Shape part;
          if (at_ < s_.size() && s_[at_] == ':') {
            ++at_;
            part = value();
          }
          shape.keys[key] = part;
        }
        skip();
        // A close is left in place for the test at the top of the loop, which ends it.
        if (at_ < s_.size() && s_[at_] == ',') ++at_;
        else if (at_ >= s_.size() || s_[at_] != close) fail("',' or the end expected");
      }
      ++at_;
      return shape;
    }
    // A leaf's word must be present but is dropped: the check compares keys and nesting, not the
    // types of values.
    name();
    return shape;
  }
  std::string s_;
  std::size_t at_ = 0;
};

// The README's rows: command -> document.
std::map<std::string, Shape> schemaTable() {
  // If the README cannot be opened the map comes back empty, and the test then reports a missing
  // row for each command.
  std::ifstream in(QZ_README);
  std::map<std::string, Shape> rows;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("### JSON schemas", 0) == 0) inTable = true;
    else if (inTable && line.rfind("#", 0) == 0) break;
    if (!inTable || line.rfind("| `", 0) != 0) continue;
    // The separator is four characters long and includes the backquote that opens the document, so
    // rest starts at the document itself, which runs up to the next backquote.
    const std::size_t split = line.find(" | `", 2);
    const std::string commands = line.substr(2, split - 2), rest = line.substr(split + 4);
    const Shape shape = ShapeParser(rest.substr(0, rest.find('`'))).parse();
    // Steps from one opening backquote to the next by way of the closing one, so commands that
    // share a cell get the same shape. For two one-letter commands separated by a comma and a
    // space, the opening quotes are at 0 and 5.
    for (std::size_t at = commands.find('`'); at != std::string::npos; at = commands.find('`', commands.find('`', at + 1) + 1))
      rows[commands.substr(at + 1, commands.find('`', at + 1) - at - 1)] = shape;
  }
  return rows;
}

struct Ran {
  // -1 when the command did not exit normally, as when a signal ended it.
  int code;
  std::string out;
};

// The arguments are pasted into a shell command, so callers quote paths themselves. Error output
// is dropped to keep it out of the text parsed as JSON.
Ran tool(const std::string& args) {
  const std::string command = std::string("'") + QZCFW_PATH + "' " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  // release() gives up ownership so that the pipe is closed once, here, where the status is
  // wanted; the unique_ptr closes it if appending to out throws.
  const int status = pclose(pipe.release());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The commands below `words` whose help offers --json.
void jsonCommands(const std::string& words, std::set<std::string>& out) {
  const std::string help = tool(words + " --help").out;
  std::istringstream in(help);
  bool inSubs = false, any = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Subcommands:", 0) == 0) inSubs = true;
    else if (line.empty()) inSubs = false;
    else if (inSubs && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      // A subcommand's name stands exactly two spaces in. Finding one marks these words as a
      // group, and a group stays out of the set even if its own help mentions --json.
      any = true;
      jsonCommands((words.empty() ? "" : words + " ") + line.substr(2, line.find(' ', 2) - 2), out);
    }
  }
  if (!any && help.find("--json") != std::string::npos) out.insert(words);
}

// Keys of `value` that `shape` does not name, as paths.
void undocumented(const json& value, const Shape& shape, const std::string& path, std::vector<std::string>& out) {
  // A null fits any shape, so a command may print it where the row has an object or a list.
  if (shape.kind == Shape::Leaf || value.is_null()) return;
  if (shape.kind == Shape::List) {
    if (!value.is_array()) return out.push_back(path + " is not a list");
    for (const json& item : value) undocumented(item, shape.item.empty() ? Shape{} : shape.item[0], path + "[]", out);
    return;
  }
  if (!value.is_object()) return out.push_back(path + " is not an object");
  // Goes over the printed keys, not the row's, so a documented key that is absent passes. An
  // unknown key is reported once and not looked into; an unknown x in the items of a list named
  // rules comes out as .rules[].x.
  for (const auto& [key, part] : value.items()) {
    auto it = shape.keys.find(key);
    if (it == shape.keys.end()) out.push_back(path + "." + key);
    else undocumented(part, it->second, path + "." + key, out);
  }
}

class JsonSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("qzcfw-json-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Quoted for the shell command in tool(); code that opens a file itself uses dir_ instead.
  std::string at(const std::string& name) const { return "'" + (dir_ / name).string() + "'"; }
  std::filesystem::path dir_;
};

TEST_F(JsonSchemaTest, EveryCommandsDocumentHasOnlyTheKeysOfItsRow) {
  const auto rows = schemaTable();
  std::set<std::string> commands;
  jsonCommands("", commands);
  // Guards the walk through the help: if its layout changed and few commands were found, the loop
  // below would pass having checked little.
  ASSERT_GT(commands.size(), 30u);
  const std::string examples = QZ_EXAMPLES;
  const std::string m = "--machine " + at("m");
  ASSERT_EQ(tool("rule add --set 7 --index 3 --protocol tcp --direction in --local-port 80 " + m).code, 0);
  std::ofstream(dir_ / "plain.txt") << "a line of text long enough for a part\n";
  std::ofstream(dir_ / "export.reg") << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\r\n\"x\"=dword:00000001\r\n";
  // Arguments each command needs; the rest run with none. Order matters where one makes another's input.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"driver file-version", "'C:\\Windows\\System32\\kernel32.dll'"},
      {"driver set", "gss-enable on"},
      {"events", "--count 1 --timeout 2"},
      {"acl add", "--teredo --direction in --app 'C:\\a.exe'"},
      {"rule add", "--set 1 --index 2 --protocol tcp"},
      {"rule del", "1 2 4"},
      {"rule del-range", "1 0 5"},
      {"rule set add", "3"},
      {"rule set del", "3"},
      {"rule show", m},
      {"rule list", m},
      {"rules lint", "--dump --macros " + examples + "/macros.txt " + examples + "/rules.txt"},
      {"classify", "--accept --remote 10.1.1.1:5000 --local 10.0.0.2:80 " + m},
      {"pattern seal", at("plain.txt") + " " + at("sealed.part")},
      {"pattern open", at("sealed.part") + " " + at("opened.txt")},
      {"pattern pack", "--macros " + examples + "/macros.txt --rules " + examples + "/rules.txt " + at("p.ptn")},
      {"pattern info", at("p.ptn")},
      {"pattern unpack", at("p.ptn") + " " + at("unpacked")},
      {"pattern load", at("p.ptn") + " " + m},
      {"pattern version", m},
      {"pattern newest", "'" + dir_.string() + "'"},
      {"applist pack", examples + "/applist_common.txt " + at("list.ptn")},
      {"applist info", examples + "/applist_common.ptn"},
      {"applist dump", examples + "/applist_common.ptn"},
      {"applist load", examples + "/applist_common.ptn --oem " + examples + "/oem"},
      {"machine init", m},
      {"machine show", m},
      {"machine restart-engine", m},
      {"machine reboot", m},
      {"machine import-reg", at("export.reg") + " " + m},
  };
  // Those with arguments first, in their order, then the rest.
  std::vector<std::pair<std::string, std::string>> order;
  // An entry whose command was not found in the help is reported and left out, so a renamed
  // command shows up here.
  for (const auto& r : runs) {
    EXPECT_EQ(commands.count(r.first), 1u) << r.first << " takes no --json";
    if (commands.count(r.first) != 0) order.push_back(r);
  }
  for (const std::string& command : commands)
    if (std::none_of(runs.begin(), runs.end(), [&](const auto& r) { return r.first == command; })) order.push_back({command, ""});
  for (const auto& [command, args] : order) {
    SCOPED_TRACE(command);
    auto row = rows.find(command);
    if (row == rows.end()) {
      ADD_FAILURE() << "no row in the README's JSON schemas";
      continue;
    }
    // The exit code is not judged, but appears in the message when the output does not parse. Text
    // after the document also makes parse() throw.
    const Ran run = tool(command + " " + args + " --json");
    json document;
    try {
      document = json::parse(run.out);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exit " << run.code << ", not one JSON document: " << e.what() << "\n" << run.out;
      continue;
    }
    std::vector<std::string> extra;
    undocumented(document, row->second, "", extra);
    for (const std::string& key : extra) ADD_FAILURE() << key << " is not in the row";
  }
}

}  // namespace
#endif
