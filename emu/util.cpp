#include "emu/util.h"

#include <fstream>
#include <random>
#include <sstream>

namespace emu {

HostFileWriter::HostFileWriter(const std::filesystem::path& path) : path_(path), out_(path, std::ios::binary | std::ios::trunc) {}

void HostFileWriter::write(std::string_view bytes) { out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); }

std::optional<std::string> HostFileWriter::finish() {
  out_.close();
  if (!out_) return "cannot write " + path_.string();
  return std::nullopt;
}

std::optional<std::string> writeHostFile(const std::filesystem::path& path, std::string_view bytes) {
  HostFileWriter out(path);
  out.write(bytes);
  return out.finish();
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path beside = path;
  beside += ".partial-" + std::to_string(std::random_device{}());
  std::error_code ec;
  if (auto error = writeHostFile(beside, bytes)) {
    std::filesystem::remove(beside, ec);
    return "cannot write " + path.string();
  }
  std::filesystem::rename(beside, path, ec);
  if (ec) {
    std::filesystem::remove(beside, ec);
    return "cannot write " + path.string();
  }
  return std::nullopt;
}

bool readHostFile(const std::filesystem::path& path, const std::function<char*(std::size_t size)>& place) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  char* to = place(static_cast<std::size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(to, size));
}

std::optional<std::string> readHostFile(const std::filesystem::path& path) {
  std::string bytes;
  if (!readHostFile(path, [&](std::size_t size) {
        bytes.resize(size);
        return bytes.data();
      }))
    return std::nullopt;
  return bytes;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::u16string widen(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  for (char c : s) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return r;
}

std::u16string widenUtf8(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c >> 6) == 2;
      cp = cp << 6 | (c & 0x3F);
    }
    if (!ok || cp > 0x10FFFF) {
      r.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      r.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      r.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      r.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return r;
}

std::string narrow(std::u16string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    }
    if (cp < 0x80) {
      r.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return r;
}

bool wildcardMatch(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  auto eq = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && eq(p[pi], s[si])))) {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

void Faults::failNth(const std::string& op, unsigned n, os::DWORD status) {
  std::lock_guard lock(mutex_);
  Plan& plan = plans_[op];
  plan.nth.emplace_back(plan.calls + n, status);
}

void Faults::failAlways(const std::string& op, os::DWORD status) {
  std::lock_guard lock(mutex_);
  plans_[op].always = status;
}

void Faults::clear(const std::string& op) {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(op);
  if (it != plans_.end()) {
    it->second.nth.clear();
    it->second.always.reset();
  }
}

void Faults::clearAll() {
  std::lock_guard lock(mutex_);
  for (auto& [op, plan] : plans_) {
    plan.nth.clear();
    plan.always.reset();
  }
}

std::optional<os::DWORD> Faults::check(const std::string& op) {
  std::lock_guard lock(mutex_);
  ++seamCalls_;
  if (seamCallNames_.size() < kMaxSeamCallNames) seamCallNames_.push_back(op);
  if (seamFailure_ && (seamFailure_->first == seamCalls_ || (seamFailureSticky_ && seamFailure_->first < seamCalls_))) {
    os::DWORD status = seamFailure_->second;
    if (!seamFailureSticky_) seamFailure_.reset();
    if (failedSeamCall_.empty()) failedSeamCall_ = op;
    if (std::find(failedSeamCallThreads_.begin(), failedSeamCallThreads_.end(), std::this_thread::get_id()) ==
        failedSeamCallThreads_.end())
      failedSeamCallThreads_.push_back(std::this_thread::get_id());
    ++plans_[op].calls;
    return status;
  }
  Plan& plan = plans_[op];
  ++plan.calls;
  for (auto it = plan.nth.begin(); it != plan.nth.end(); ++it) {
    if (it->first == plan.calls) {
      os::DWORD status = it->second;
      plan.nth.erase(it);
      return status;
    }
  }
  return plan.always;
}

unsigned Faults::calls(const std::string& op) const {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(op);
  return it == plans_.end() ? 0 : it->second.calls;
}

void Faults::failSeamCall(unsigned n, os::DWORD status, bool andEveryLater) {
  std::lock_guard lock(mutex_);
  seamFailure_ = std::make_pair(seamCalls_ + n, status);
  seamFailureSticky_ = andEveryLater;
  failedSeamCall_.clear();
  failedSeamCallThreads_.clear();
}

unsigned Faults::seamCalls() const {
  std::lock_guard lock(mutex_);
  return seamCalls_;
}

std::vector<std::string> Faults::seamCallNames() const {
  std::lock_guard lock(mutex_);
  return seamCallNames_;
}

std::string Faults::failedSeamCall() const {
  std::lock_guard lock(mutex_);
  return failedSeamCall_;
}

bool Faults::failedSeamCallHere() const {
  std::lock_guard lock(mutex_);
  return std::find(failedSeamCallThreads_.begin(), failedSeamCallThreads_.end(), std::this_thread::get_id()) !=
         failedSeamCallThreads_.end();
}

void Faults::clearSeamCalls() {
  std::lock_guard lock(mutex_);
  seamCallNames_.clear();
  seamFailure_.reset();
  failedSeamCall_.clear();
  failedSeamCallThreads_.clear();
}

void Journal::record(std::string op, std::string detail, os::DWORD status) {
  std::lock_guard lock(mutex_);
  entries_.push_back({std::move(op), std::move(detail), status});
}

std::vector<Journal::Entry> Journal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<Journal::Entry> Journal::entries(const std::string& op) const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> r;
  for (const Entry& e : entries_)
    if (e.op == op) r.push_back(e);
  return r;
}

unsigned Journal::count(const std::string& op) const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.op == op; }));
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace emu
