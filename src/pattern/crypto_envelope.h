// The envelope every pattern-file part is sealed in: an MD5-keyed Twofish body and a key block
// that carries the digest, sealed under a key taken from the encrypted body itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qzwfpapi.h"

namespace pattern {

// Results of EncryptPatternPart / DecryptPatternPart.
inline constexpr std::int32_t kPartOk = 0;
inline constexpr std::int32_t kPartSealFailed = 1;      // body of 256 MiB or more, or the cipher failed
inline constexpr std::int32_t kPartOpenFailed = 2;      // as above, when opening
inline constexpr std::int32_t kPartDigestMismatch = 3;  // damaged part, or other key settings
inline constexpr std::int32_t kPartRefused = 4;         // lengths outside the envelope's limits; nothing touched

inline constexpr std::uint32_t kPartMinEncryptedLength = 32;
inline constexpr std::uint32_t kPartMinPlainLength = 17;

// The two values writer and reader of an installation must share.
struct PatternKeys {
  std::uint8_t blockIv[16];  // PatternKeyBlockIv: IV of the key block's CFB-1
  std::int32_t select[16];   // g_PatternKeySelect: body positions that make the key-block key
};

// The guard of every reader: an encrypted length that is a multiple of 16, at least 32 and within
// the bytes available, and a plain length not above it.
bool PatternPartFits(std::uint32_t encryptedLength, std::uint32_t plainLength, std::size_t available);

// Byte i of the key is body[select[i]]; false (key untouched) when a position is outside the body.
bool SelectKeyBlockKey(std::uint8_t key[16], const std::uint8_t* body, std::size_t bodySize, const std::int32_t select[16]);

// Seals plainLength bytes of body in place. body holds bodySize bytes; the room between the plain
// length and the next multiple of 16 must be zero. Refused (kPartRefused) unless plainLength >= 17
// and the padded length fits in bodySize. Lengths are left in host order.
std::int32_t EncryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize,
                                std::uint32_t plainLength, const PatternKeys& keys);
// Opens a part in place (lengths in host order). Refused (kPartRefused) unless PatternPartFits.
std::int32_t DecryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize,
                                const PatternKeys& keys);
// The same under the installation's keys (pattern_settings.h).
std::int32_t EncryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize,
                                std::uint32_t plainLength);
std::int32_t DecryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize);

// A stored header's lengths are big-endian; these convert them in place, after reading and before
// writing.
void PartHeaderToHostOrder(QZ_CFW_PATTERN_PART_HEADER& header);
void PartHeaderToFileOrder(QZ_CFW_PATTERN_PART_HEADER& header);

// Container digest of a format-2 pattern file. Zeroes bytes 16..79 of the image first (check type,
// stored digest, reserved). Type 1 writes 16 bytes, type 2 writes 20; false for any other type or
// an image shorter than its 80-byte header.
inline constexpr std::size_t kPatternFileHeader2Size = 80;
bool ComputePatternFileDigest(std::uint8_t* image, std::size_t length, std::uint32_t type, std::uint8_t* digest);

}  // namespace pattern
