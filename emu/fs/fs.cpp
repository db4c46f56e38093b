#include "emu/fs/fs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "emu/identity.h"
#include "emu/kernel/kernel.h"

namespace emu {
namespace stdfs = std::filesystem;

namespace {

struct FindState : KernelObject {
  const char* type() const override { return "Find"; }
  std::vector<os::WIN32_FIND_DATAA> entries;
  std::size_t next = 0;
};

constexpr char kVersionBlockMagic[8] = {'Q', 'Z', 'V', 'E', 'R', 'B', 'L', 'K'};
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;


os::FILETIME fileTime(const stdfs::path& p) {
  std::error_code ec;
  auto t = stdfs::last_write_time(p, ec);
  std::uint64_t ticks = 0;
  if (!ec) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(t).time_since_epoch());
    ticks = (static_cast<std::uint64_t>(since.count()) + 11644473600ull) * 10000000ull;
  }
  return {static_cast<os::DWORD>(ticks), static_cast<os::DWORD>(ticks >> 32)};
}

os::DWORD copyOut(const std::string& text, char* out, os::DWORD size, Kernel& kernel) {
  if (size == 0 || out == nullptr) {
    kernel.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() >= size) {
    std::memcpy(out, text.data(), size - 1);
    out[size - 1] = '\0';
    kernel.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return static_cast<os::DWORD>(text.size());
}

}  // namespace

Fs::Fs(Identity& identity, Kernel& kernel, Faults& faults, Journal& journal)
    : identity_(identity), kernel_(kernel), faults_(faults), journal_(journal) {}

void Fs::setDosDevice(char letter, const std::string& target) {
  std::lock_guard lock(mutex_);
  dosDevices_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = target;
}

void Fs::mapDrive(char letter, const stdfs::path& hostFolder) {
  std::lock_guard lock(mutex_);
  stdfs::create_directories(hostFolder);
  drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = hostFolder;
}

void Fs::setModulePathResolver(std::string (*resolve)(void*, os::HMODULE), void* context) {
  modulePath_ = resolve;
  modulePathContext_ = context;
}

// "C:\a\..\b" style, made absolute against the current directory, "." and ".." folded.
std::optional<std::string> Fs::absolute(const std::string& windowsPath) const {
  std::string p = windowsPath;
  for (char& c : p)
    if (c == '/') c = '\\';
  if (p.empty() || p.rfind("\\\\", 0) == 0) return std::nullopt;
  std::string drive, rest;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])))) + ":";
    rest = p.substr(2);
    if (rest.empty() || rest[0] != '\\') rest = "\\" + rest;
  } else if (p[0] == '\\') {
    drive = identity_.currentDirectory.substr(0, 2);
    rest = p;
  } else {
    drive = identity_.currentDirectory.substr(0, 2);
    rest = identity_.currentDirectory.substr(2) + "\\" + p;
  }
  std::vector<std::string> parts;
  for (const std::string& c : splitPath(rest)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (c.find_first_of("<>:\"|") != std::string::npos) return std::nullopt;
    parts.push_back(c);
  }
  std::string out = drive;
  for (const std::string& c : parts) out += "\\" + c;
  if (parts.empty()) out += "\\";
  return out;
}

std::optional<stdfs::path> Fs::hostPath(const std::string& windowsPath) const {
  auto abs = absolute(windowsPath);
  if (!abs) return std::nullopt;
  stdfs::path host;
  {
    std::lock_guard lock(mutex_);
    auto it = drives_.find((*abs)[0]);
    if (it == drives_.end()) return std::nullopt;
    host = it->second;
  }
  for (const std::string& part : splitPath(abs->substr(2))) {
    stdfs::path exact = host / part;
    std::error_code ec;
    if (!stdfs::exists(exact, ec) && stdfs::is_directory(host, ec)) {
      for (const auto& entry : stdfs::directory_iterator(host, ec)) {
        if (iequals(entry.path().filename().string(), part)) {
          exact = entry.path();
          break;
        }
      }
    }
    host = exact;
  }
  return host;
}

bool Fs::writeFile(const std::string& windowsPath, const std::string& bytes) {
  auto host = hostPath(windowsPath);
  if (!host) return false;
  std::error_code ec;
  stdfs::create_directories(host->parent_path(), ec);
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> Fs::readFile(const std::string& windowsPath) const {
  auto host = hostPath(windowsPath);
  std::error_code ec;
  if (!host || !stdfs::is_regular_file(*host, ec)) return std::nullopt;
  std::ifstream in(*host, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Fs::exists(const std::string& windowsPath) const {
  auto host = hostPath(windowsPath);
  std::error_code ec;
  return host && stdfs::exists(*host, ec);
}

bool Fs::removeFile(const std::string& windowsPath) {
  auto host = hostPath(windowsPath);
  std::error_code ec;
  return host && stdfs::remove(*host, ec);
}

os::FILE* Fs::fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  if (faults_.check("fopen")) return nullptr;
  auto host = hostPath(path);
  if (!host) return nullptr;
  // The host library translates nothing: open binary and translate text streams here, as the
  // Windows run-time does (text is its default when neither t nor b is given).
  std::string m;
  bool text = true;
  for (const char* c = mode; *c; ++c) {
    if (*c == 'b') text = false;
    if (*c != 't' && *c != 'b') m.push_back(*c);
  }
  m.push_back('b');
  std::FILE* f = std::fopen(host->string().c_str(), m.c_str());
  journal_.record("fopen", std::string(path) + " " + mode, f ? 0 : os::ERROR_FILE_NOT_FOUND);
  if (f != nullptr) {
    std::lock_guard lock(mutex_);
    streams_[f] = text;
  }
  return f;
}

int Fs::fclose(os::FILE* f) {
  {
    std::lock_guard lock(mutex_);
    if (streams_.erase(f) == 0) return EOF;
  }
  return std::fclose(static_cast<std::FILE*>(f));
}

bool Fs::isText(os::FILE* f) const {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(f);
  return it != streams_.end() && it->second;
}

namespace {

constexpr int kCtrlZ = 0x1A;

// A text read: CR LF comes back as LF, and a Ctrl-Z ends the data (it stays unread, so every
// later read ends there too).
os::SIZE_T readText(char* out, os::SIZE_T bytes, std::FILE* f) {
  os::SIZE_T n = 0;
  while (n < bytes) {
    int c = std::fgetc(f);
    if (c == EOF) break;
    if (c == kCtrlZ) {
      std::ungetc(c, f);
      break;
    }
    if (c == '\r') {
      int next = std::fgetc(f);
      if (next == '\n') c = '\n';
      else if (next != EOF) std::ungetc(next, f);
    }
    out[n++] = static_cast<char>(c);
  }
  return n;
}

// A text write: every LF goes out as CR LF. The count is of the caller's bytes.
os::SIZE_T writeText(const char* in, os::SIZE_T bytes, std::FILE* f) {
  for (os::SIZE_T i = 0; i < bytes; ++i) {
    if (in[i] == '\n' && std::fputc('\r', f) == EOF) return i;
    if (std::fputc(static_cast<unsigned char>(in[i]), f) == EOF) return i;
  }
  return bytes;
}

}  // namespace

os::SIZE_T Fs::fread(void* buffer, os::SIZE_T size, os::SIZE_T count, os::FILE* f) {
  if (f == nullptr || buffer == nullptr) return 0;
  if (faults_.check("fread")) return 0;
  auto* stream = static_cast<std::FILE*>(f);
  if (!isText(f)) return std::fread(buffer, size, count, stream);
  if (size == 0 || count > SIZE_MAX / size) return 0;
  return readText(static_cast<char*>(buffer), size * count, stream) / size;
}

os::SIZE_T Fs::fwrite(const void* buffer, os::SIZE_T size, os::SIZE_T count, os::FILE* f) {
  if (f == nullptr || buffer == nullptr) return 0;
  if (faults_.check("fwrite")) return 0;
  auto* stream = static_cast<std::FILE*>(f);
  if (!isText(f)) return std::fwrite(buffer, size, count, stream);
  if (size == 0 || count > SIZE_MAX / size) return 0;
  return writeText(static_cast<const char*>(buffer), size * count, stream) / size;
}

int Fs::fseek(os::FILE* f, long offset, int origin) {
  if (f == nullptr || faults_.check("fseek")) return -1;
  return std::fseek(static_cast<std::FILE*>(f), offset, origin);
}

long Fs::ftell(os::FILE* f) {
  if (f == nullptr || faults_.check("ftell")) return -1L;
  return std::ftell(static_cast<std::FILE*>(f));
}

int Fs::remove(const char* path) {
  auto host = path ? hostPath(path) : std::nullopt;
  std::error_code ec;
  return host && stdfs::remove(*host, ec) ? 0 : -1;
}

os::BOOL Fs::MoveFileExA(const char* from, const char* to, os::DWORD flags) {
  auto source = from ? hostPath(from) : std::nullopt;
  auto target = to ? hostPath(to) : std::nullopt;
  if (!source || !target) {
    kernel_.SetLastError(os::ERROR_PATH_NOT_FOUND);
    return 0;
  }
  if (auto status = faults_.check("MoveFileExA")) {
    kernel_.SetLastError(*status);
    return 0;
  }
  std::error_code ec;
  if (!stdfs::is_regular_file(*source, ec)) {
    kernel_.SetLastError(os::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if ((flags & os::MOVEFILE_REPLACE_EXISTING) == 0 && stdfs::exists(*target, ec)) {
    kernel_.SetLastError(os::ERROR_ALREADY_EXISTS);
    return 0;
  }
  stdfs::rename(*source, *target, ec);  // replaces the target in one step
  if (ec) {
    kernel_.SetLastError(os::ERROR_ACCESS_DENIED);
    return 0;
  }
  journal_.record("MoveFileExA", std::string(from) + " " + to, 0);
  return 1;
}

os::HANDLE Fs::FindFirstFileA(const char* pattern, os::WIN32_FIND_DATAA* data) {
  if (pattern == nullptr || data == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return os::invalidHandle();
  }
  if (auto status = faults_.check("FindFirstFileA")) {
    kernel_.SetLastError(*status);
    return os::invalidHandle();
  }
  std::string p = pattern;
  std::size_t slash = p.find_last_of("\\/");
  std::string folder = slash == std::string::npos ? std::string(".") : p.substr(0, slash + 1);
  std::string mask = slash == std::string::npos ? p : p.substr(slash + 1);
  if (mask == "*.*") mask = "*";  // as on Windows, names without an extension match too
  auto host = hostPath(folder);
  std::error_code ec;
  if (!host || !stdfs::is_directory(*host, ec)) {
    kernel_.SetLastError(os::ERROR_PATH_NOT_FOUND);
    return os::invalidHandle();
  }
  auto state = std::make_shared<FindState>();
  for (const auto& entry : stdfs::directory_iterator(*host, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() >= os::MAX_PATH || !wildcardMatch(mask, name)) continue;
    os::WIN32_FIND_DATAA d{};
    bool dir = entry.is_directory(ec);
    d.dwFileAttributes = dir ? os::FILE_ATTRIBUTE_DIRECTORY : os::FILE_ATTRIBUTE_NORMAL;
    std::uint64_t size = dir ? 0 : entry.file_size(ec);
    d.nFileSizeHigh = static_cast<os::DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<os::DWORD>(size);
    d.ftCreationTime = d.ftLastAccessTime = d.ftLastWriteTime = fileTime(entry.path());
    std::memcpy(d.cFileName, name.c_str(), name.size() + 1);
    state->entries.push_back(d);
  }
  std::sort(state->entries.begin(), state->entries.end(),
            [](const auto& a, const auto& b) { return lower(a.cFileName) < lower(b.cFileName); });
  if (state->entries.empty()) {
    kernel_.SetLastError(os::ERROR_FILE_NOT_FOUND);
    return os::invalidHandle();
  }
  *data = state->entries[state->next++];
  return kernel_.insert(state);
}

os::BOOL Fs::FindNextFileA(os::HANDLE find, os::WIN32_FIND_DATAA* data) {
  auto state = kernel_.lookupAs<FindState>(find);
  if (!state || data == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_HANDLE);
    return os::FALSE;
  }
  if (state->next >= state->entries.size()) {
    kernel_.SetLastError(os::ERROR_NO_MORE_FILES);
    return os::FALSE;
  }
  *data = state->entries[state->next++];
  return os::TRUE;
}

os::BOOL Fs::FindClose(os::HANDLE find) {
  if (!kernel_.lookupAs<FindState>(find)) {
    kernel_.SetLastError(os::ERROR_INVALID_HANDLE);
    return os::FALSE;
  }
  return kernel_.CloseHandle(find);
}

// Windows tells a missing entry (2) from a missing folder on its way (3).
os::DWORD Fs::missingError(const std::optional<stdfs::path>& host) const {
  std::error_code ec;
  return host && stdfs::is_directory(host->parent_path(), ec) ? os::ERROR_FILE_NOT_FOUND : os::ERROR_PATH_NOT_FOUND;
}

os::DWORD Fs::GetFileAttributesA(const char* path) {
  if (auto status = faults_.check("GetFileAttributesA")) {
    kernel_.SetLastError(*status);
    return os::INVALID_FILE_ATTRIBUTES;
  }
  auto host = path ? hostPath(path) : std::nullopt;
  std::error_code ec;
  if (!host || !stdfs::exists(*host, ec)) {
    kernel_.SetLastError(missingError(host));
    return os::INVALID_FILE_ATTRIBUTES;
  }
  return stdfs::is_directory(*host, ec) ? os::FILE_ATTRIBUTE_DIRECTORY : os::FILE_ATTRIBUTE_NORMAL;
}

// A file's version block is the first VS_FIXEDFILEINFO found in its bytes, as a resource
// compiler lays it out; the block handed out is that record behind a marker.
os::DWORD Fs::GetFileVersionInfoSizeA(const char* path, os::DWORD* handle) {
  if (handle) *handle = 0;
  if (auto status = faults_.check("GetFileVersionInfoSizeA")) {
    kernel_.SetLastError(*status);
    return 0;
  }
  auto bytes = path ? readFile(path) : std::nullopt;
  if (!bytes) {
    kernel_.SetLastError(os::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const char sig[4] = {'\xBD', '\x04', '\xEF', '\xFE'};
  std::size_t at = bytes->find(std::string(sig, 4));
  if (at == std::string::npos || at + sizeof(os::VS_FIXEDFILEINFO) > bytes->size()) {
    kernel_.SetLastError(os::ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return sizeof kVersionBlockMagic + sizeof(os::VS_FIXEDFILEINFO);
}

os::BOOL Fs::GetFileVersionInfoA(const char* path, os::DWORD, os::DWORD size, void* data) {
  if (auto status = faults_.check("GetFileVersionInfoA")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  os::DWORD handle = 0;
  os::DWORD needed = GetFileVersionInfoSizeA(path, &handle);
  if (needed == 0) return os::FALSE;
  if (data == nullptr || size < needed) {
    kernel_.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return os::FALSE;
  }
  std::string bytes = *readFile(path);
  const char sig[4] = {'\xBD', '\x04', '\xEF', '\xFE'};
  std::size_t at = bytes.find(std::string(sig, 4));
  auto* out = static_cast<char*>(data);
  std::memcpy(out, kVersionBlockMagic, sizeof kVersionBlockMagic);
  std::memcpy(out + sizeof kVersionBlockMagic, bytes.data() + at, sizeof(os::VS_FIXEDFILEINFO));
  return os::TRUE;
}

os::BOOL Fs::VerQueryValueA(const void* block, const char* subBlock, void** buffer, os::UINT* length) {
  if (auto status = faults_.check("VerQueryValueA")) {
    kernel_.SetLastError(*status);
    return os::FALSE;
  }
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr ||
      std::memcmp(block, kVersionBlockMagic, sizeof kVersionBlockMagic) != 0 || std::strcmp(subBlock, "\\") != 0) {
    kernel_.SetLastError(os::ERROR_RESOURCE_TYPE_NOT_FOUND);
    return os::FALSE;
  }
  auto* fixed = static_cast<const char*>(block) + sizeof kVersionBlockMagic;
  std::uint32_t signature;
  std::memcpy(&signature, fixed, 4);
  if (signature != kFixedFileInfoSignature) return os::FALSE;
  *buffer = const_cast<char*>(fixed);
  *length = sizeof(os::VS_FIXEDFILEINFO);
  return os::TRUE;
}

os::DWORD Fs::QueryDosDeviceW(const char16_t* deviceName, char16_t* targetPath, os::DWORD max) {
  if (auto status = faults_.check("QueryDosDeviceW")) {
    kernel_.SetLastError(*status);
    return 0;
  }
  std::u16string name = deviceName ? deviceName : u"";
  std::lock_guard lock(mutex_);
  if (name.size() != 2 || name[1] != u':' || name[0] > 0x7F ||
      !drives_.count(static_cast<char>(std::toupper(static_cast<int>(name[0]))))) {
    kernel_.SetLastError(os::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  char letter = static_cast<char>(std::toupper(static_cast<int>(name[0])));
  auto index = static_cast<int>(std::distance(drives_.begin(), drives_.find(letter))) + 1;
  auto named = dosDevices_.find(letter);
  std::u16string target =
      widen(named != dosDevices_.end() ? named->second : "\\Device\\HarddiskVolume" + std::to_string(index));
  if (targetPath == nullptr || max < target.size() + 2) {
    kernel_.SetLastError(os::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(targetPath, target.data(), target.size() * sizeof(char16_t));
  targetPath[target.size()] = 0;
  targetPath[target.size() + 1] = 0;
  return static_cast<os::DWORD>(target.size() + 2);
}

os::DWORD Fs::GetModuleFileNameA(os::HMODULE module, char* path, os::DWORD size) {
  if (faults_.check("GetModuleFileNameA")) {
    kernel_.SetLastError(os::ERROR_GEN_FAILURE);
    return 0;
  }
  std::string name = module == nullptr ? identity_.hostExecutable
                                       : (modulePath_ ? modulePath_(modulePathContext_, module) : std::string());
  if (name.empty()) {
    kernel_.SetLastError(os::ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return copyOut(name, path, size, kernel_);
}

// Short names equal long ones on this machine; the path must exist.
os::DWORD Fs::GetShortPathNameA(const char* longPath, char* shortPath, os::DWORD size) {
  if (faults_.check("GetShortPathNameA")) {
    kernel_.SetLastError(os::ERROR_GEN_FAILURE);
    return 0;
  }
  if (longPath == nullptr) {
    kernel_.SetLastError(os::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!exists(longPath)) {
    kernel_.SetLastError(os::ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::string s = longPath;
  if (shortPath == nullptr || size <= s.size()) return static_cast<os::DWORD>(s.size() + 1);
  std::memcpy(shortPath, s.c_str(), s.size() + 1);
  return static_cast<os::DWORD>(s.size());
}

}  // namespace emu
