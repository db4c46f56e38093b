// Where the envelope's key settings come from: registry values with defaults of this build.
#pragma once

#include <string_view>

#include "pattern/crypto_envelope.h"

namespace pattern {

// HKLM key and values; PatternKeyBlockIv is REG_SZ of exactly 32 hex digits, PatternKeySelect
// REG_BINARY of 16 distinct bytes, each below 32.
inline constexpr char kPatternSettingsKey[] = "SOFTWARE\\Vestrix\\KPL\\PFW";
inline constexpr char kPatternKeyBlockIvValue[] = "PatternKeyBlockIv";
inline constexpr char kPatternKeySelectValue[] = "PatternKeySelect";

const PatternKeys& DefaultPatternKeys();

// Exactly 32 hexadecimal digits, either case, high nibble first.
bool ParsePatternKeyBlockIv(std::string_view text, std::uint8_t iv[16]);
// 16 distinct positions, each from 0 to 31: as the registry's bytes, or as "N,N,..." text.
bool ParsePatternKeySelect(std::string_view bytes, std::int32_t select[16]);
bool ParsePatternKeySelectList(std::string_view text, std::int32_t select[16]);

// Reads both values from the installed machine's registry. An absent value takes its default; a
// malformed one is logged at DBG_LEVEL_ERROR and takes its default.
PatternKeys ReadPatternKeys();

// The keys the envelope uses when a caller names none: read once per library lifetime, the
// defaults while no platform is installed.
PatternKeys InstalledPatternKeys();

// The pattern subsystem's process globals back to their load-time values (the keys are read again).
void ResetState();

}  // namespace pattern
