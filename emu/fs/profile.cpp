// INI files as the private-profile functions read and write them.
#include <cstring>
#include <sstream>
#include <vector>

#include "emu/fs/fs.h"
#include "emu/identity.h"
#include "emu/kernel/kernel.h"

namespace emu {
namespace {

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// One INI file as lines, with the sections and entries found in them.
struct IniText {
  struct Entry {
    std::string key, value;
    std::size_t line;
  };
  struct Section {
    std::string name;
    std::size_t line;  // the header line; npos for entries before any header
    std::vector<Entry> entries;
  };
  std::vector<std::string> lines;
  std::vector<Section> sections;

  explicit IniText(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string t = trim(lines[i]);
      if (t.empty() || t[0] == ';') continue;
      if (t[0] == '[') {
        std::size_t close = t.find(']');
        sections.push_back({trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1)), i, {}});
        continue;
      }
      if (sections.empty()) continue;  // entries before any section belong to none
      std::size_t eq = t.find('=');
      if (eq == std::string::npos)
        sections.back().entries.push_back({t, "", i});
      else
        sections.back().entries.push_back({trim(t.substr(0, eq)), trim(t.substr(eq + 1)), i});
    }
  }

  Section* section(const std::string& name) {
    for (Section& s : sections)
      if (iequals(s.name, name)) return &s;
    return nullptr;
  }

  static Entry* entry(Section& s, const std::string& key) {
    for (Entry& e : s.entries)
      if (iequals(e.key, key)) return &e;
    return nullptr;
  }

  std::string text() const {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
  }
};

std::string unquote(const std::string& v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) return v.substr(1, v.size() - 2);
  return v;
}

// A list of names, each terminated, the whole terminated again; cut to fit as Windows does.
os::DWORD copyList(const std::vector<std::string>& names, char* out, os::DWORD size) {
  if (size < 2) {
    if (size == 1) out[0] = '\0';
    return 0;
  }
  std::string all;
  for (const std::string& n : names) all += n + std::string(1, '\0');
  if (all.size() + 1 > size) {
    std::memcpy(out, all.data(), size - 2);
    out[size - 2] = '\0';
    out[size - 1] = '\0';
    return size - 2;
  }
  std::memcpy(out, all.data(), all.size());
  out[all.size()] = '\0';
  return static_cast<os::DWORD>(all.size());
}

os::DWORD copyValue(const std::string& v, char* out, os::DWORD size) {
  if (size == 0) return 0;
  if (v.size() >= size) {
    std::memcpy(out, v.data(), size - 1);
    out[size - 1] = '\0';
    return size - 1;
  }
  std::memcpy(out, v.c_str(), v.size() + 1);
  return static_cast<os::DWORD>(v.size());
}

// Leading digits in base 10, or 16/8/2 with 0x/0o/0b; a sign is allowed; wraps like a UINT.
os::UINT parseProfileInt(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  unsigned base = 10;
  if (i + 1 < s.size() && s[i] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) i += 2;
  }
  os::UINT value = 0;
  for (; i < s.size(); ++i) {
    int c = std::tolower(static_cast<unsigned char>(s[i]));
    unsigned digit = std::isdigit(c) ? static_cast<unsigned>(c - '0') : (c >= 'a' && c <= 'f') ? static_cast<unsigned>(c - 'a' + 10) : 99;
    if (digit >= base) break;
    value = value * base + digit;
  }
  return negative ? 0u - value : value;
}

}  // namespace

Profile::Profile(Fs& fs, Identity& identity, Kernel& kernel, Faults& faults)
    : fs_(fs), identity_(identity), kernel_(kernel), faults_(faults) {}

// A bare file name lives in the Windows folder.
std::string Profile::pathOf(const char* file) const {
  std::string f = file ? file : "";
  if (f.find_first_of("\\/:") == std::string::npos) return identity_.windowsDirectory + "\\" + f;
  return f;
}

os::DWORD Profile::GetPrivateProfileStringA(const char* app, const char* key, const char* def, char* out,
                                            os::DWORD size, const char* file) {
  std::lock_guard lock(mutex_);
  if (out == nullptr || size == 0) return 0;
  if (auto status = faults_.check("GetPrivateProfileStringA")) {
    kernel_.SetLastError(*status);
    out[0] = '\0';
    return 0;
  }
  IniText ini(fs_.readFile(pathOf(file)).value_or(""));
  if (app == nullptr) {
    std::vector<std::string> names;
    for (const auto& s : ini.sections) names.push_back(s.name);
    return copyList(names, out, size);
  }
  IniText::Section* section = ini.section(app);
  if (key == nullptr) {
    std::vector<std::string> names;
    if (section)
      for (const auto& e : section->entries) names.push_back(e.key);
    return copyList(names, out, size);
  }
  IniText::Entry* e = section ? IniText::entry(*section, key) : nullptr;
  if (e != nullptr) return copyValue(unquote(e->value), out, size);
  std::string d = def ? def : "";
  d.erase(d.find_last_not_of(' ') + 1);
  kernel_.SetLastError(os::ERROR_FILE_NOT_FOUND);
  return copyValue(d, out, size);
}

os::UINT Profile::GetPrivateProfileIntA(const char* app, const char* key, int def, const char* file) {
  if (app == nullptr || key == nullptr) return static_cast<os::UINT>(def);
  std::string value;
  {
    std::lock_guard lock(mutex_);
    IniText ini(fs_.readFile(pathOf(file)).value_or(""));
    IniText::Section* section = ini.section(app);
    IniText::Entry* e = section ? IniText::entry(*section, key) : nullptr;
    if (e == nullptr) return static_cast<os::UINT>(def);
    value = unquote(e->value);
  }
  if (value.empty()) return static_cast<os::UINT>(def);
  return parseProfileInt(value);
}

os::BOOL Profile::WritePrivateProfileStringA(const char* app, const char* key, const char* value, const char* file) {
  std::lock_guard lock(mutex_);
  if (app == nullptr) {
    // All null flushes the cache, which Windows reports as a zero result.
    if (key == nullptr && value == nullptr) return os::FALSE;
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::FALSE;
  }
  if (auto status = faults_.check("WritePrivateProfileStringA")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  std::string path = pathOf(file);
  auto host = fs_.hostPath(path);
  std::error_code ec;
  if (!host || !std::filesystem::is_directory(host->parent_path(), ec)) {
    kernel_.SetLastError(os::ERROR_PATH_NOT_FOUND);
    return os::FALSE;
  }
  IniText ini(fs_.readFile(path).value_or(""));
  IniText::Section* section = ini.section(app);
  std::vector<std::string>& lines = ini.lines;
  if (key == nullptr) {
    if (section) {
      std::size_t end = section->line + 1;
      auto next = std::find_if(ini.sections.begin(), ini.sections.end(), [&](auto& s) { return s.line > section->line; });
      end = next == ini.sections.end() ? lines.size() : next->line;
      lines.erase(lines.begin() + static_cast<long>(section->line), lines.begin() + static_cast<long>(end));
    }
  } else if (value == nullptr) {
    if (section)
      if (IniText::Entry* e = IniText::entry(*section, key)) lines.erase(lines.begin() + static_cast<long>(e->line));
  } else if (section == nullptr) {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.push_back("");
    lines.push_back(std::string("[") + app + "]");
    lines.push_back(std::string(key) + "=" + value);
  } else if (IniText::Entry* e = IniText::entry(*section, key)) {
    lines[e->line] = e->key + "=" + value;
  } else {
    std::size_t at = section->entries.empty() ? section->line + 1 : section->entries.back().line + 1;
    lines.insert(lines.begin() + static_cast<long>(at), std::string(key) + "=" + value);
  }
  if (!fs_.writeFile(path, ini.text())) {
    kernel_.SetLastError(os::ERROR_ACCESS_DENIED);
    return os::FALSE;
  }
  return os::TRUE;
}

}  // namespace emu
