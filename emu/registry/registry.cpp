#include "emu/registry/registry.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "emu/security.h"

namespace emu {
namespace {

constexpr const char* kRootName = "HKEY_LOCAL_MACHINE";
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";


std::string hexBytes(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
    if (i) out += ',';
    out += buf;
  }
  return out;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool printableText(const std::string& s) {
  for (char c : s)
    if (c == '\0' || c == '\r' || c == '\n') return false;
  return true;
}

// Key names, value names and string data are held as UTF-8, so that every UTF-16 text Windows
// holds is kept; the A functions see them through the ANSI code page (Latin-1 stands in for it),
// where a character beyond it becomes '?', as the system's conversion makes it.
std::string fromAnsi(std::string_view s) { return narrow(widen(s)); }

std::string toAnsi(std::string_view s) {
  const std::u16string units = widenUtf8(s);
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) ++i;
    out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
  }
  return out;
}

bool stringType(os::DWORD type) { return type == os::REG_SZ || type == os::REG_EXPAND_SZ || type == os::REG_MULTI_SZ; }

// UTF-16LE bytes, as the registry editor's text and a string value's hex data hold them.
std::string utf16Bytes(std::string_view utf8) {
  const std::u16string units = widenUtf8(utf8);
  std::string out(units.size() * 2, '\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    out[2 * i] = static_cast<char>(units[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  return out;
}

std::optional<std::string> fromUtf16Bytes(std::string_view bytes, std::size_t skip, std::string& text) {
  if (bytes.size() % 2 != 0) return std::string("UTF-16 text of an odd number of bytes");
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = skip; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
  text = narrow(units);
  return std::nullopt;
}

}  // namespace

Registry::Registry(Faults& faults, Journal& journal) : faults_(faults), journal_(journal), root_(std::make_unique<Key>()) {
  root_->name = kRootName;
}

Registry::~Registry() = default;

Registry::Key* Registry::find(const std::string& path) const {
  Key* k = root_.get();
  for (const std::string& part : splitPath(path)) {
    auto it = k->subkeys.find(lower(part));
    if (it == k->subkeys.end()) return nullptr;
    k = it->second.get();
  }
  return k;
}

Registry::Key* Registry::createPath(const std::string& path, bool* created) {
  Key* k = root_.get();
  *created = false;
  for (const std::string& part : splitPath(path)) {
    auto& slot = k->subkeys[lower(part)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = part;
      *created = true;
    }
    k = slot.get();
  }
  return k;
}

const Registry::Open* Registry::openOf(os::HKEY key) const {
  auto it = handles_.find(reinterpret_cast<std::uintptr_t>(key));
  return it == handles_.end() ? nullptr : &it->second;
}

Registry::Key* Registry::resolve(os::HKEY root, Key** base) const {
  if (root == os::hkeyLocalMachine()) {
    *base = root_.get();
  } else if (const Open* o = openOf(root)) {
    *base = o->key;
  } else {
    *base = nullptr;
  }
  return *base;
}

os::HKEY Registry::newHandle(Key* key, os::DWORD access) {
  std::uintptr_t h = nextHandle_;
  nextHandle_ += 4;
  handles_[h] = {key, access};
  return reinterpret_cast<os::HKEY>(h);
}

os::LONG Registry::RegOpenKeyExA(os::HKEY root, const char* subKey, os::DWORD, os::DWORD sam, os::HKEY* result) {
  std::lock_guard lock(mutex_);
  if (auto status = faults_.check("RegOpenKeyExA")) return static_cast<os::LONG>(*status);
  if (result == nullptr) return os::ERROR_INVALID_PARAMETER;
  Key* base = nullptr;
  if (!resolve(root, &base)) return os::ERROR_INVALID_HANDLE;
  Key* k = base;
  for (const std::string& part : splitPath(fromAnsi(subKey ? subKey : ""))) {
    auto it = k->subkeys.find(lower(part));
    if (it == k->subkeys.end()) {
      journal_.record("RegOpenKeyExA", subKey ? subKey : "", os::ERROR_FILE_NOT_FOUND);
      return os::ERROR_FILE_NOT_FOUND;
    }
    k = it->second.get();
  }
  *result = newHandle(k, sam);
  journal_.record("RegOpenKeyExA", subKey ? subKey : "", os::ERROR_SUCCESS);
  return os::ERROR_SUCCESS;
}

os::LONG Registry::RegCreateKeyExA(os::HKEY root, const char* subKey, os::DWORD, char*, os::DWORD, os::DWORD sam,
                                   const os::SECURITY_ATTRIBUTES* sa, os::HKEY* result, os::DWORD* disposition) {
  std::lock_guard lock(mutex_);
  if (auto status = faults_.check("RegCreateKeyExA")) return static_cast<os::LONG>(*status);
  if (result == nullptr || subKey == nullptr) return os::ERROR_INVALID_PARAMETER;
  Key* base = nullptr;
  if (!resolve(root, &base)) return os::ERROR_INVALID_HANDLE;
  Key* k = base;
  bool created = false;
  for (const std::string& part : splitPath(fromAnsi(subKey))) {
    auto& slot = k->subkeys[lower(part)];
    if (!slot) {
      slot = std::make_unique<Key>();
      slot->name = part;
      created = true;
      if (sa != nullptr && sa->lpSecurityDescriptor != nullptr)
        slot->descriptor = copySelfRelativeDescriptor(sa->lpSecurityDescriptor);
    }
    k = slot.get();
  }
  if (disposition) *disposition = created ? os::REG_CREATED_NEW_KEY : os::REG_OPENED_EXISTING_KEY;
  *result = newHandle(k, sam);
  journal_.record("RegCreateKeyExA", subKey, os::ERROR_SUCCESS);
  return os::ERROR_SUCCESS;
}

// A value's data as the A functions return it (string types in the ANSI code page).
static os::LONG copyData(const Registry::Value& v, os::BYTE* data, os::DWORD* size) {
  const std::string bytes = stringType(v.type) ? toAnsi(v.bytes) : v.bytes;
  auto needed = static_cast<os::DWORD>(bytes.size());
  if (data != nullptr && *size < needed) {
    *size = needed;
    return os::ERROR_MORE_DATA;
  }
  if (data != nullptr) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return os::ERROR_SUCCESS;
}

os::LONG Registry::RegQueryValueExA(os::HKEY key, const char* name, os::DWORD*, os::DWORD* type, os::BYTE* data,
                                    os::DWORD* size) {
  std::lock_guard lock(mutex_);
  if (auto status = faults_.check("RegQueryValueExA")) return static_cast<os::LONG>(*status);
  const Open* o = openOf(key);
  if (o == nullptr) return os::ERROR_INVALID_HANDLE;
  if (!(o->access & os::KEY_QUERY_VALUE)) return os::ERROR_ACCESS_DENIED;
  if (data != nullptr && size == nullptr) return os::ERROR_INVALID_PARAMETER;
  auto it = o->key->values.find(lower(fromAnsi(name ? name : "")));
  if (it == o->key->values.end()) return os::ERROR_FILE_NOT_FOUND;
  const Value& v = it->second.second;
  if (type) *type = v.type;
  if (size == nullptr) return os::ERROR_SUCCESS;
  return copyData(v, data, size);
}

os::LONG Registry::RegSetValueExA(os::HKEY key, const char* name, os::DWORD, os::DWORD type, const os::BYTE* data,
                                  os::DWORD size) {
  std::lock_guard lock(mutex_);
  if (auto status = faults_.check("RegSetValueExA")) return static_cast<os::LONG>(*status);
  const Open* o = openOf(key);
  if (o == nullptr) return os::ERROR_INVALID_HANDLE;
  if (!(o->access & os::KEY_SET_VALUE)) return os::ERROR_ACCESS_DENIED;
  if (data == nullptr && size != 0) return os::ERROR_INVALID_PARAMETER;
  std::string n = fromAnsi(name ? name : "");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (stringType(type)) bytes = fromAnsi(bytes);
  o->key->values[lower(n)] = {n, Value{type, std::move(bytes)}};
  journal_.record("RegSetValueExA", n, os::ERROR_SUCCESS);
  return os::ERROR_SUCCESS;
}

os::LONG Registry::RegDeleteValueA(os::HKEY key, const char* name) {
  if (auto status = faults_.check("RegDeleteValueA")) return static_cast<os::LONG>(*status);
  std::lock_guard lock(mutex_);
  const Open* o = openOf(key);
  if (o == nullptr) return os::ERROR_INVALID_HANDLE;
  if (!(o->access & os::KEY_SET_VALUE)) return os::ERROR_ACCESS_DENIED;
  return o->key->values.erase(lower(fromAnsi(name ? name : ""))) ? os::ERROR_SUCCESS : os::ERROR_FILE_NOT_FOUND;
}

static os::LONG copyName(const std::string& utf8, char* out, os::DWORD* size) {
  if (out == nullptr || size == nullptr) return os::ERROR_INVALID_PARAMETER;
  const std::string n = toAnsi(utf8);
  if (*size <= n.size()) return os::ERROR_MORE_DATA;
  std::memcpy(out, n.c_str(), n.size() + 1);
  *size = static_cast<os::DWORD>(n.size());
  return os::ERROR_SUCCESS;
}

os::LONG Registry::RegEnumKeyExA(os::HKEY key, os::DWORD index, char* name, os::DWORD* nameSize) {
  if (auto status = faults_.check("RegEnumKeyExA")) return static_cast<os::LONG>(*status);
  std::lock_guard lock(mutex_);
  const Open* o = openOf(key);
  if (o == nullptr) return os::ERROR_INVALID_HANDLE;
  if (!(o->access & os::KEY_ENUMERATE_SUB_KEYS)) return os::ERROR_ACCESS_DENIED;
  if (index >= o->key->subkeys.size()) return os::ERROR_NO_MORE_ITEMS;
  auto it = std::next(o->key->subkeys.begin(), index);
  return copyName(it->second->name, name, nameSize);
}

os::LONG Registry::RegEnumValueA(os::HKEY key, os::DWORD index, char* name, os::DWORD* nameSize, os::DWORD* type,
                                 os::BYTE* data, os::DWORD* dataSize) {
  if (auto status = faults_.check("RegEnumValueA")) return static_cast<os::LONG>(*status);
  std::lock_guard lock(mutex_);
  const Open* o = openOf(key);
  if (o == nullptr) return os::ERROR_INVALID_HANDLE;
  if (!(o->access & os::KEY_QUERY_VALUE)) return os::ERROR_ACCESS_DENIED;
  if (index >= o->key->values.size()) return os::ERROR_NO_MORE_ITEMS;
  auto it = std::next(o->key->values.begin(), index);
  os::LONG rc = copyName(it->second.first, name, nameSize);
  if (rc != os::ERROR_SUCCESS) return rc;
  const Value& v = it->second.second;
  if (type) *type = v.type;
  return dataSize != nullptr ? copyData(v, data, dataSize) : os::ERROR_SUCCESS;
}

os::LONG Registry::RegCloseKey(os::HKEY key) {
  std::lock_guard lock(mutex_);
  return handles_.erase(reinterpret_cast<std::uintptr_t>(key)) ? os::ERROR_SUCCESS : os::ERROR_INVALID_HANDLE;
}

void Registry::setValue(const std::string& path, const std::string& name, os::DWORD type, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  bool created = false;
  Key* k = createPath(path, &created);
  k->values[lower(name)] = {name, Value{type, bytes}};
}

void Registry::setDword(const std::string& path, const std::string& name, os::DWORD value) {
  setValue(path, name, os::REG_DWORD, std::string(reinterpret_cast<const char*>(&value), 4));
}

void Registry::setString(const std::string& path, const std::string& name, const std::string& value) {
  setValue(path, name, os::REG_SZ, value + std::string(1, '\0'));
}

void Registry::setBinary(const std::string& path, const std::string& name, const std::string& bytes) {
  setValue(path, name, os::REG_BINARY, bytes);
}

std::optional<Registry::Value> Registry::value(const std::string& path, const std::string& name) const {
  std::lock_guard lock(mutex_);
  Key* k = find(path);
  if (k == nullptr) return std::nullopt;
  auto it = k->values.find(lower(name));
  if (it == k->values.end()) return std::nullopt;
  return it->second.second;
}

bool Registry::keyExists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return find(path) != nullptr;
}

void Registry::deleteKey(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto parts = splitPath(path);
  if (parts.empty()) return;
  std::string last = lower(parts.back());
  parts.pop_back();
  Key* k = root_.get();
  for (const std::string& part : parts) {
    auto it = k->subkeys.find(lower(part));
    if (it == k->subkeys.end()) return;
    k = it->second.get();
  }
  k->subkeys.erase(last);
}

std::vector<std::uint8_t> Registry::keyDescriptor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  Key* k = find(path);
  return k ? k->descriptor : std::vector<std::uint8_t>{};
}

std::size_t Registry::openKeys() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

void Registry::saveKey(const Key& key, const std::string& path, std::string& out) {
  out += "\r\n[" + path + "]\r\n";
  for (const auto& [lname, entry] : key.values) {
    const auto& [name, v] = entry;
    out += name.empty() ? "@" : quote(name);
    out += '=';
    std::string text = v.bytes.empty() ? std::string() : v.bytes.substr(0, v.bytes.size() - 1);
    if (v.type == os::REG_SZ && !v.bytes.empty() && v.bytes.back() == '\0' && printableText(text)) {
      out += quote(text);
    } else if (v.type == os::REG_DWORD && v.bytes.size() == 4) {
      os::DWORD d;
      std::memcpy(&d, v.bytes.data(), 4);
      char buf[16];
      std::snprintf(buf, sizeof buf, "dword:%08x", d);
      out += buf;
    } else if (v.type == os::REG_BINARY) {
      out += "hex:" + hexBytes(v.bytes);
    } else {
      char type[24];
      std::snprintf(type, sizeof type, "hex(%x):", static_cast<unsigned>(v.type));
      out += type + hexBytes(stringType(v.type) ? utf16Bytes(v.bytes) : v.bytes);
    }
    out += "\r\n";
  }
  for (const auto& [lname, sub] : key.subkeys) saveKey(*sub, path + "\\" + sub->name, out);
}

std::string Registry::saveFile() const {
  return "\xFF\xFE" + utf16Bytes(saveText());
}

std::string Registry::saveText() const {
  std::lock_guard lock(mutex_);
  std::string out = std::string(kHeader) + "\r\n";
  for (const auto& [lname, sub] : root_->subkeys) saveKey(*sub, std::string(kRootName) + "\\" + sub->name, out);
  return out;
}

namespace {

struct RegOp {
  enum Kind { CreateKey, DeleteKey, SetValue, DeleteValue } kind;
  std::string path, name;
  os::DWORD type = 0;
  std::string bytes;
};

bool parseHexList(const std::string& s, std::string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    if (i + 1 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 1])))
      return false;
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size()) {
      if (s[i] != ',') return false;
      ++i;
    }
  }
  return true;
}

// Reads a quoted string at s[i] (at the opening quote); i ends past the closing quote.
bool parseQuoted(const std::string& s, std::size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  out.clear();
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else if (s[i] == '"') {
      ++i;
      return true;
    } else {
      out.push_back(s[i]);
    }
  }
  return false;
}

std::optional<std::string> parseValueData(const std::string& data, bool utf16Strings, RegOp& op) {
  if (data == "-") {
    op.kind = RegOp::DeleteValue;
    return std::nullopt;
  }
  op.kind = RegOp::SetValue;
  if (!data.empty() && data[0] == '"') {
    std::size_t i = 0;
    std::string text;
    if (!parseQuoted(data, i, text) || i != data.size()) return "malformed string";
    op.type = os::REG_SZ;
    op.bytes = text + std::string(1, '\0');
    return std::nullopt;
  }
  if (data.rfind("dword:", 0) == 0) {
    std::string digits = data.substr(6);
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "malformed dword";
    os::DWORD d = static_cast<os::DWORD>(std::stoul(digits, nullptr, 16));
    op.type = os::REG_DWORD;
    op.bytes.assign(reinterpret_cast<const char*>(&d), 4);
    return std::nullopt;
  }
  std::string list;
  if (data.rfind("hex:", 0) == 0) {
    op.type = os::REG_BINARY;
    list = data.substr(4);
  } else if (data.rfind("hex(", 0) == 0) {
    std::size_t close = data.find("):");
    if (close == std::string::npos) return "malformed hex type";
    std::string t = data.substr(4, close - 4);
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "malformed hex type";
    op.type = static_cast<os::DWORD>(std::stoul(t, nullptr, 16));
    list = data.substr(close + 2);
  } else {
    return "unknown value data";
  }
  if (!parseHexList(list, op.bytes)) return "malformed hex bytes";
  // The registry editor writes string data in hex as UTF-16LE; REGEDIT4 as ANSI text.
  if (stringType(op.type)) {
    if (!utf16Strings) op.bytes = fromAnsi(op.bytes);
    else if (auto e = fromUtf16Bytes(std::string(op.bytes), 0, op.bytes)) return "string data: " + *e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Registry::loadText(const std::string& bytes) {
  // The registry editor's UTF-16LE with a byte-order mark, UTF-8 with one, or 8-bit ANSI text.
  std::string text;
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    if (auto e = fromUtf16Bytes(bytes, 2, text)) return "line 1: " + *e;
  } else if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
    // A malformed sequence becomes U+FFFD, as Windows' UTF-8 conversion makes it, so that every
    // name held converts to the UTF-16 file and back unchanged.
    text = narrow(widenUtf8(std::string_view(bytes).substr(3)));
  } else {
    text = fromAnsi(bytes);
  }
  std::vector<std::string> lines;
  std::vector<int> numbers;
  {
    std::istringstream in(text);
    std::string line, pending;
    int n = 0, start = 0;
    while (std::getline(in, line)) {
      ++n;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (pending.empty()) start = n;
      std::size_t first = line.find_first_not_of(" \t");
      line = first == std::string::npos ? std::string() : line.substr(first);
      // A trailing backslash continues a value on the next line (never a comment or a key line).
      if (!line.empty() && line.back() == '\\' && (pending.empty() ? line[0] != '[' && line[0] != ';' : true)) {
        pending += line.substr(0, line.size() - 1);
        continue;
      }
      lines.push_back(pending + line);
      numbers.push_back(start);
      pending.clear();
    }
    if (!pending.empty()) {
      lines.push_back(pending);
      numbers.push_back(start);
    }
  }
  auto error = [&](std::size_t i, const std::string& what) {
    return "line " + std::to_string(numbers[i]) + ": " + what;
  };
  std::size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i >= lines.size()) return std::string("line 1: empty text");
  const std::string& header = lines[i];
  if (header != kHeader && header != "REGEDIT4") return error(i, "not registry text");
  const bool utf16Strings = header == kHeader;
  std::vector<RegOp> ops;
  std::string current;
  const std::string rootPrefix = std::string(kRootName);
  for (++i; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty() || l[0] == ';') continue;
    if (l[0] == '[') {
      if (l.back() != ']') return error(i, "malformed key line");
      std::string path = l.substr(1, l.size() - 2);
      bool del = !path.empty() && path[0] == '-';
      if (del) path = path.substr(1);
      if (!iequals(path.substr(0, rootPrefix.size()), rootPrefix) ||
          (path.size() > rootPrefix.size() && path[rootPrefix.size()] != '\\'))
        return error(i, "key outside HKEY_LOCAL_MACHINE");
      path = path.size() > rootPrefix.size() ? path.substr(rootPrefix.size() + 1) : std::string();
      ops.push_back({del ? RegOp::DeleteKey : RegOp::CreateKey, path, "", 0, ""});
      current = del ? std::string("\x01") : path;
      continue;
    }
    if (current == "\x01") return error(i, "value under a deleted key");
    RegOp op{RegOp::SetValue, current, "", 0, ""};
    std::size_t pos = 0;
    if (l[0] == '@') {
      pos = 1;
    } else if (!parseQuoted(l, pos, op.name)) {
      return error(i, "malformed value name");
    }
    if (pos >= l.size() || l[pos] != '=') return error(i, "missing '='");
    if (ops.empty()) return error(i, "value before any key");
    if (auto e = parseValueData(l.substr(pos + 1), utf16Strings, op)) return error(i, *e);
    ops.push_back(op);
  }
  std::lock_guard lock(mutex_);
  for (const RegOp& op : ops) {
    bool created = false;
    switch (op.kind) {
      case RegOp::CreateKey: createPath(op.path, &created); break;
      case RegOp::DeleteKey: deleteKey(op.path); break;
      case RegOp::SetValue: createPath(op.path, &created)->values[lower(op.name)] = {op.name, Value{op.type, op.bytes}}; break;
      case RegOp::DeleteValue:
        if (Key* k = find(op.path)) k->values.erase(lower(op.name));
        break;
    }
  }
  return std::nullopt;
}

}  // namespace emu
