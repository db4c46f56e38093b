#include "pattern/crypto_envelope.h"

#include <gcrypt.h>

#include <cstring>
#include <limits>

#include "common/endian.h"
#include "pattern/cipher.h"
#include "pattern/pattern_settings.h"
#include "pattern/sha1.h"

namespace pattern {
namespace {

// The cipher stage counts the body in bits as a signed 32-bit number: 256 MiB and more is refused.
bool BitLengthFits(std::uint64_t bytes) {
  return bytes * 8 <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

bool KeyBlockCfb1(const std::uint8_t* body, std::size_t bodySize, const PatternKeys& keys, std::uint8_t keyBlock[16],
                  bool decrypt) {
  std::uint8_t key[16];
  if (!SelectKeyBlockKey(key, body, bodySize, keys.select)) return false;
  GcryCipher cipher(GCRY_CIPHER_TWOFISH128, decrypt ? GCRY_CIPHER_MODE_CFB : GCRY_CIPHER_MODE_ECB);
  if (!cipher.setKey(key, sizeof key)) return false;
  return decrypt ? Cfb1Decrypt(cipher, keys.blockIv, keyBlock, 16) : Cfb1Encrypt(cipher, keys.blockIv, keyBlock, 16);
}

}  // namespace

bool PatternPartFits(std::uint32_t encryptedLength, std::uint32_t plainLength, std::size_t available) {
  return encryptedLength % kCipherBlock == 0 && encryptedLength >= kPartMinEncryptedLength &&
         encryptedLength <= available && plainLength <= encryptedLength;
}

bool SelectKeyBlockKey(std::uint8_t key[16], const std::uint8_t* body, std::size_t bodySize, const std::int32_t select[16]) {
  for (int i = 0; i < 16; ++i)
    if (select[i] < 0 || static_cast<std::size_t>(select[i]) >= bodySize) return false;
  for (int i = 0; i < 16; ++i) key[i] = body[select[i]];
  return true;
}

std::int32_t EncryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize,
                                std::uint32_t plainLength, const PatternKeys& keys) {
  const std::uint64_t padded = (std::uint64_t{plainLength} + kCipherBlock - 1) / kCipherBlock * kCipherBlock;
  if (header == nullptr || body == nullptr || plainLength < kPartMinPlainLength || padded > bodySize) return kPartRefused;
  header->plainLength = plainLength;
  Md5(body, plainLength, header->keyBlock);
  if (!BitLengthFits(padded) || !TwofishEcbEncrypt(header->keyBlock, body, static_cast<std::size_t>(padded)))
    return kPartSealFailed;
  header->encryptedLength = static_cast<std::uint32_t>(padded);
  if (!KeyBlockCfb1(body, header->encryptedLength, keys, header->keyBlock, false)) return kPartSealFailed;
  return kPartOk;
}

std::int32_t DecryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize,
                                const PatternKeys& keys) {
  if (header == nullptr || body == nullptr || !PatternPartFits(header->encryptedLength, header->plainLength, bodySize))
    return kPartRefused;
  if (!KeyBlockCfb1(body, header->encryptedLength, keys, header->keyBlock, true)) return kPartOpenFailed;
  if (!BitLengthFits(header->encryptedLength) || !TwofishEcbDecrypt(header->keyBlock, body, header->encryptedLength))
    return kPartOpenFailed;
  std::uint8_t digest[16];
  Md5(body, header->plainLength, digest);
  return std::memcmp(digest, header->keyBlock, sizeof digest) == 0 ? kPartOk : kPartDigestMismatch;
}

std::int32_t EncryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize,
                                std::uint32_t plainLength) {
  return EncryptPatternPart(header, body, bodySize, plainLength, InstalledPatternKeys());
}

std::int32_t DecryptPatternPart(QZ_CFW_PATTERN_PART_HEADER* header, std::uint8_t* body, std::size_t bodySize) {
  return DecryptPatternPart(header, body, bodySize, InstalledPatternKeys());
}

void PartHeaderToHostOrder(QZ_CFW_PATTERN_PART_HEADER& header) {
  header.encryptedLength = QzCommon::Endian::LoadBe32(&header.encryptedLength);
  header.plainLength = QzCommon::Endian::LoadBe32(&header.plainLength);
}

void PartHeaderToFileOrder(QZ_CFW_PATTERN_PART_HEADER& header) {
  const std::uint32_t encrypted = header.encryptedLength, plain = header.plainLength;
  QzCommon::Endian::StoreBe32(&header.encryptedLength, encrypted);
  QzCommon::Endian::StoreBe32(&header.plainLength, plain);
}

bool ComputePatternFileDigest(std::uint8_t* image, std::size_t length, std::uint32_t type, std::uint8_t* digest) {
  if (image == nullptr || digest == nullptr || length < kPatternFileHeader2Size || (type != 1 && type != 2)) return false;
  std::memset(image + 16, 0, kPatternFileHeader2Size - 16);
  std::uint8_t m[16];
  Md5(image, length, m);
  if (type == 1) {
    Md5WithPrefix(m, image, length, digest);
    return true;
  }
  SHA1Context sha;
  return SHA1Reset(&sha) == shaSuccess && SHA1Input(&sha, m, sizeof m) == shaSuccess &&
         SHA1Input(&sha, image, length) == shaSuccess && SHA1Result(&sha, digest) == shaSuccess;
}

}  // namespace pattern
