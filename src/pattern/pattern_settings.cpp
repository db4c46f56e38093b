#include "pattern/pattern_settings.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/debug_log.h"
#include "os/helpers.h"

namespace pattern {
namespace {

constexpr PatternKeys kBuildDefaults = {
    {0xE8, 0x86, 0x8D, 0x02, 0x32, 0xBD, 0xB2, 0xA1, 0x39, 0x49, 0x63, 0xDD, 0x77, 0xA7, 0x8A, 0x8E},
    {31, 17, 21, 23, 10, 14, 19, 3, 12, 18, 29, 2, 20, 11, 6, 16},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidSelect(const std::int32_t select[16]) {
  std::uint32_t seen = 0;
  for (int i = 0; i < 16; ++i) {
    if (select[i] < 0 || select[i] >= 32 || (seen & (1u << select[i])) != 0) return false;
    seen |= 1u << select[i];
  }
  return true;
}

std::mutex g_installedLock;
std::optional<PatternKeys> g_installed;

}  // namespace

const PatternKeys& DefaultPatternKeys() { return kBuildDefaults; }

bool ParsePatternKeyBlockIv(std::string_view text, std::uint8_t iv[16]) {
  if (text.size() != 32) return false;
  std::uint8_t out[16];
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  std::memcpy(iv, out, sizeof out);
  return true;
}

bool ParsePatternKeySelect(std::string_view bytes, std::int32_t select[16]) {
  if (bytes.size() != 16) return false;
  std::int32_t out[16];
  for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
  if (!ValidSelect(out)) return false;
  std::memcpy(select, out, sizeof out);
  return true;
}

bool ParsePatternKeySelectList(std::string_view text, std::int32_t select[16]) {
  std::int32_t out[16];
  std::size_t count = 0, pos = 0;
  while (true) {
    std::size_t end = text.find(',', pos);
    std::string_view item = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (item.empty() || item.size() > 2 || count == 16) return false;
    std::int32_t value = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out[count++] = value;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (count != 16 || !ValidSelect(out)) return false;
  std::memcpy(select, out, sizeof out);
  return true;
}

PatternKeys ReadPatternKeys() {
  PatternKeys keys = kBuildDefaults;
  os::DWORD type = os::REG_NONE;
  std::string bytes;
  if (os::ReadRegValue(os::hkeyLocalMachine(), kPatternSettingsKey, kPatternKeyBlockIvValue, type, bytes)) {
    // A REG_SZ ends at its terminator, whether or not the stored size counts it.
    const std::string_view text(bytes.data(), std::min(bytes.size(), bytes.find('\0')));
    if (type != os::REG_SZ || !ParsePatternKeyBlockIv(text, keys.blockIv))
      QZ_TRACE(DBG_LEVEL_ERROR, "[ReadPatternKeys] %s is malformed (type=%u, size=%zu), the built-in value is used",
               kPatternKeyBlockIvValue, type, bytes.size());
  }
  if (os::ReadRegValue(os::hkeyLocalMachine(), kPatternSettingsKey, kPatternKeySelectValue, type, bytes)) {
    if (type != os::REG_BINARY || !ParsePatternKeySelect(bytes, keys.select))
      QZ_TRACE(DBG_LEVEL_ERROR, "[ReadPatternKeys] %s is malformed (type=%u, size=%zu), the built-in value is used",
               kPatternKeySelectValue, type, bytes.size());
  }
  return keys;
}

PatternKeys InstalledPatternKeys() {
  std::lock_guard<std::mutex> lock(g_installedLock);
  if (!os::installed()) return kBuildDefaults;
  if (!g_installed) g_installed = ReadPatternKeys();
  return *g_installed;
}

void ResetState() {
  {
    std::lock_guard<std::mutex> lock(g_installedLock);
    g_installed.reset();
  }
}

}  // namespace pattern
