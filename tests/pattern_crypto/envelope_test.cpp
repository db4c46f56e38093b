// Sealing and opening parts, with the keys given explicitly (no machine needed).
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "hex.h"
#include "pattern/cipher.h"
#include "pattern/crypto_envelope.h"
#include "pattern/pattern_settings.h"

namespace pattern {
namespace {

using pattern_test::ToHex;

// Checks that a part sealed in place can be opened only with the same keys and unchanged bytes,
// and that refused input is left alone. Text makes repeatable plaintext, Seal pads and encrypts it
// into a Part, and Open decrypts a copy, so one sealed part can serve many attempts. The
// plaintext's MD5 is the key for the body; the digest itself is then encrypted into the header's
// key block, under a key picked from the encrypted body by the positions in select. Opening runs
// that path backwards and compares digests. The last tests cover the header's byte order and the
// separate digest of a whole pattern file.
constexpr PatternKeys kKeys = {
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
    {0, 5, 10, 15, 16, 21, 26, 31, 1, 6, 11, 14, 17, 22, 27, 30},
};

// The same size and seed give the same bytes on each run, because the standard fixes the mt19937
// sequence.
std::vector<std::uint8_t> Text(std::size_t size, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(size);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

struct Part {
  QZ_CFW_PATTERN_PART_HEADER header{};
  std::vector<std::uint8_t> body;  // padded room included
};

// Encryption happens in place, so the plaintext is first copied into a zeroed buffer of the padded
// size. The EXPECT is non-fatal because the function returns a value; a failed seal still yields a
// Part.
Part Seal(const std::vector<std::uint8_t>& plain, const PatternKeys& keys = kKeys) {
  Part p;
  // Rounds up to a multiple of 16: 33 gives 48 / 16 * 16 = 48, while 32 gives 47 / 16 * 16 = 32,
  // so a full last block gets no extra one.
  p.body.assign((plain.size() + 15) / 16 * 16, 0);
  std::memcpy(p.body.data(), plain.data(), plain.size());
  EXPECT_EQ(EncryptPatternPart(&p.header, p.body.data(), p.body.size(), static_cast<std::uint32_t>(plain.size()), keys),
            kPartOk);
  return p;
}

// Takes the part by value, since decryption overwrites both header and body; the caller's sealed
// part stays usable.
std::int32_t Open(Part p, const PatternKeys& keys = kKeys) {
  return DecryptPatternPart(&p.header, p.body.data(), p.body.size(), keys);
}

std::vector<std::uint8_t> Md5Of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> d(16);
  Md5(data, size, d.data());
  return d;
}

TEST(PatternEnvelope, PaddingAndRoundTrip) {
  // The lengths sit around the block borders: 31 and 32 share one padded size, 33 needs a further
  // block, and 17 is the shortest plaintext that can be sealed.
  const struct {
    std::uint32_t plain, encrypted;
  } cases[] = {{17, 32}, {31, 32}, {32, 32}, {33, 48}, {48, 48}, {4095, 4096}, {100003, 100016}};
  for (const auto& c : cases) {
    const auto plain = Text(c.plain, c.plain);
    Part p = Seal(plain);
    EXPECT_EQ(p.header.encryptedLength, c.encrypted) << c.plain;
    EXPECT_EQ(p.header.plainLength, c.plain);
    EXPECT_NE(std::vector<std::uint8_t>(p.body.begin(), p.body.begin() + c.plain), plain);
    // The key block must not show the bare digest, which is the body's key.
    EXPECT_NE(std::vector<std::uint8_t>(p.header.keyBlock, p.header.keyBlock + 16), Md5Of(plain.data(), plain.size()));

    // Called directly instead of through Open, because the checks below look at the body and
    // header that decryption leaves behind.
    ASSERT_EQ(DecryptPatternPart(&p.header, p.body.data(), p.body.size(), kKeys), kPartOk) << c.plain;
    EXPECT_EQ(std::vector<std::uint8_t>(p.body.begin(), p.body.begin() + c.plain), plain);
    // For 17 plaintext bytes these are the 15 bytes from 17 to 31.
    EXPECT_EQ(std::vector<std::uint8_t>(p.body.begin() + c.plain, p.body.end()),
              std::vector<std::uint8_t>(c.encrypted - c.plain, 0))
        << "padding comes back as zeros";
    // After opening, the key block in the header holds the recovered digest in place of the sealed
    // one.
    EXPECT_EQ(std::vector<std::uint8_t>(p.header.keyBlock, p.header.keyBlock + 16), Md5Of(plain.data(), plain.size()));
  }
}

// The sealed bytes, rebuilt step by step from libgcrypt's ECB and the CFB-1 of the key block.
TEST(PatternEnvelope, SealedBytesFollowTheConstruction) {
  const auto plain = Text(33);
  Part p = Seal(plain);

  std::vector<std::uint8_t> body(48, 0);
  std::memcpy(body.data(), plain.data(), plain.size());
  // The digest covers the 33 plaintext bytes, not the 15 padding zeros after them.
  const auto digest = Md5Of(plain.data(), plain.size());
  // The digest serves as the Twofish key for the whole padded body, encrypted in place.
  ASSERT_TRUE(TwofishEcbPlain(digest.data(), body.data(), body.size(), true));
  EXPECT_EQ(p.body, body);

  std::uint8_t key[16];
  // Has to follow the body's encryption: the key bytes are taken from the encrypted body.
  for (int i = 0; i < 16; ++i) key[i] = body[kKeys.select[i]];
  GcryCipher ecb(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB);
  ASSERT_TRUE(ecb.setKey(key, 16));
  // A copy, because Cfb1Encrypt overwrites its input.
  std::vector<std::uint8_t> keyBlock = digest;
  ASSERT_TRUE(Cfb1Encrypt(ecb, kKeys.blockIv, keyBlock.data(), 16));
  EXPECT_EQ(ToHex(p.header.keyBlock, 16), ToHex(keyBlock));
}

TEST(PatternEnvelope, EverySingleByteChangeIsDetected) {
  const Part sealed = Seal(Text(40));
  // 40 plaintext bytes fill a body of 48, so this also changes the encrypted padding. That is
  // still noticed: a block decrypts as a unit, so a change in byte 47 scrambles plaintext bytes 32
  // to 39 as well.
  for (std::size_t i = 0; i < sealed.body.size(); ++i) {
    Part p = sealed;
    p.body[i] ^= 0x01;
    EXPECT_EQ(Open(p), kPartDigestMismatch) << "body byte " << i;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    Part p = sealed;
    // A changed key block decrypts to another digest, which is then both the wrong body key and
    // the wrong value to compare with.
    p.header.keyBlock[i] ^= 0x80;
    EXPECT_EQ(Open(p), kPartDigestMismatch) << "key block byte " << i;
  }
  // Plain lengths that stay inside the body; larger ones are refused before any work.
  for (std::uint32_t plain : {0u, 1u, 39u, 41u, 48u}) {
    Part p = sealed;
    // The length is stored in the clear but decides how many bytes are hashed: 39 drops the last
    // plaintext byte and 41 adds a padding zero, so both digests differ.
    p.header.plainLength = plain;
    EXPECT_EQ(Open(p), kPartDigestMismatch) << "plain length " << plain;
  }
  // Shows that the failures above came from the changes and not from the part itself.
  EXPECT_EQ(Open(sealed), kPartOk);
}

TEST(PatternEnvelope, OtherKeySettingsCannotOpen) {
  const Part sealed = Seal(Text(64));
  PatternKeys otherIv = kKeys;
  // A single bit of the IV is enough to spoil the recovered digest.
  otherIv.blockIv[15] ^= 1;
  EXPECT_EQ(Open(sealed, otherIv), kPartDigestMismatch);

  PatternKeys otherSelect = kKeys;
  // The same sixteen positions in another order, 5 before 0, build a different key, so the order
  // belongs to the setting too.
  std::swap(otherSelect.select[0], otherSelect.select[1]);
  EXPECT_EQ(Open(sealed, otherSelect), kPartDigestMismatch);
  EXPECT_EQ(Open(sealed), kPartOk);
}

TEST(PatternEnvelope, KeyBlockKeyComesFromTheSelectedPositions) {
  std::vector<std::uint8_t> body(32);
  // Each byte names its own position, so the selected key can be read off: select[1] is 5 and
  // key[1] must be 0xA5.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::uint8_t key[16];
  ASSERT_TRUE(SelectKeyBlockKey(key, body.data(), body.size(), kKeys.select));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(key[i], 0xA0 + kKeys.select[i]) << i;

  // A position outside the body leaves the key alone.
  std::int32_t outside[16];
  std::memcpy(outside, kKeys.select, sizeof outside);
  // One past the last index of the 32-byte body. The three positions before it are valid, so a
  // version that copied while checking would leave bytes in the key.
  outside[3] = 32;
  std::uint8_t untouched[16] = {};
  EXPECT_FALSE(SelectKeyBlockKey(untouched, body.data(), body.size(), outside));
  outside[3] = -1;
  EXPECT_FALSE(SelectKeyBlockKey(untouched, body.data(), body.size(), outside));
  // Covers both refused calls, as they share the buffer.
  EXPECT_EQ(ToHex(untouched, 16), std::string(32, '0'));

  // Sealing reads exactly those positions of the encrypted body: only a changed selected byte
  // moves the key block when the key block is opened.
  const Part sealed = Seal(Text(48));
  // Positions 32 to 47 are never selected, since the list in kKeys stays below 32; a part of two
  // blocks therefore already holds every position.
  for (std::size_t pos = 0; pos < 48; ++pos) {
    Part p = sealed;
    p.body[pos] ^= 0x40;
    std::uint8_t before[16], after[16];
    ASSERT_TRUE(SelectKeyBlockKey(before, sealed.body.data(), 48, kKeys.select));
    ASSERT_TRUE(SelectKeyBlockKey(after, p.body.data(), 48, kKeys.select));
    const bool selected = std::find(std::begin(kKeys.select), std::end(kKeys.select), pos) != std::end(kKeys.select);
    EXPECT_EQ(std::memcmp(before, after, 16) != 0, selected) << pos;
    // Unselected bytes fail as well: the key block opens correctly, but the body no longer matches
    // its digest.
    EXPECT_EQ(Open(p), kPartDigestMismatch) << pos;
  }
}

TEST(PatternEnvelope, KeyBlockCfb1IsBitSerial) {
  std::uint8_t key[16];
  const auto keyBytes = Text(16, 3);
  std::memcpy(key, keyBytes.data(), 16);
  GcryCipher ecb(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB);
  ASSERT_TRUE(ecb.setKey(key, 16));
  const auto digest = Text(16, 4);
  // Works on its own copy of the block, so digest can be sealed again and compared.
  auto seal = [&](std::vector<std::uint8_t> block) {
    EXPECT_TRUE(Cfb1Encrypt(ecb, kKeys.blockIv, block.data(), block.size()));
    return block;
  };
  const auto once = seal(digest);
  EXPECT_EQ(seal(digest), once) << "no state carries over between calls";

  // Cipher-text byte k depends on the IV, the key and plaintext bytes 0..k only.
  for (std::size_t changed = 1; changed < 16; ++changed) {
    auto other = digest;
    // Flips the whole byte, its top bit included. The feedback up to that bit is unchanged, so the
    // first cipher bit of this byte must flip, which makes the inequality below certain and not
    // just likely.
    other[changed] ^= 0xFF;
    const auto sealedOther = seal(other);
    // Bytes before the changed one must be equal, because feedback only runs forward.
    EXPECT_TRUE(std::equal(once.begin(), once.begin() + changed, sealedOther.begin())) << changed;
    EXPECT_NE(sealedOther[changed], once[changed]) << changed;
  }
  std::vector<std::uint8_t> back = once;
  // Decryption takes a handle in CFB mode, while Cfb1Encrypt takes one in ECB mode; both carry the
  // same key.
  GcryCipher cfb(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_CFB);
  ASSERT_TRUE(cfb.setKey(key, 16));
  ASSERT_TRUE(Cfb1Decrypt(cfb, kKeys.blockIv, back.data(), back.size()));
  EXPECT_EQ(back, digest);
}

// Parts that break the envelope's limits are refused with nothing touched.
TEST(PatternEnvelope, OutOfLimitPartsAreRefusedUntouched) {
  const Part sealed = Seal(Text(48));
  const struct {
    const char* what;
    // The last row's length is a multiple of 16 and equals its plain length, so only the
    // comparison with the body size can refuse it.
    std::uint32_t encrypted, plain;
    std::size_t bodySize;
  } open[] = {
      {"encrypted length not a multiple of 16", 40, 33, 48},
      {"encrypted length below 32", 16, 16, 48},
      {"encrypted length 0", 0, 0, 48},
      {"body shorter than the encrypted length", 48, 48, 47},
      {"plain length above the encrypted length", 48, 49, 48},
      {"lengths near 2^32", 0xFFFFFFF0u, 0xFFFFFFF0u, 48},
  };
  for (const auto& c : open) {
    Part p = sealed;
    p.header.encryptedLength = c.encrypted;
    p.header.plainLength = c.plain;
    // Taken after the header was altered, so the comparison shows what the call itself changed.
    const Part before = p;
    // Passes the row's size, not the vector's: the buffer really has 48 bytes, also in the row
    // that claims 47.
    EXPECT_EQ(DecryptPatternPart(&p.header, p.body.data(), c.bodySize, kKeys), kPartRefused) << c.what;
    EXPECT_EQ(std::memcmp(&p.header, &before.header, sizeof p.header), 0) << c.what;
    EXPECT_EQ(p.body, before.body) << c.what;
  }
  Part p = sealed;
  EXPECT_EQ(DecryptPatternPart(nullptr, p.body.data(), p.body.size(), kKeys), kPartRefused);
  EXPECT_EQ(DecryptPatternPart(&p.header, nullptr, p.body.size(), kKeys), kPartRefused);

  const struct {
    const char* what;
    // Rounding the last length up in 32 bits would wrap: 0xFFFFFFFF + 15 gives 14, which rounds to
    // 0 and would seem to fit. It has to be refused.
    std::uint32_t plain;
    std::size_t bodySize;
  } seal[] = {
      {"plaintext under 17 bytes", 16, 48},
      {"plaintext of 0 bytes", 0, 48},
      {"no room for the padding", 33, 47},
      {"no room at all", 0xFFFFFFFFu, 48},
  };
  for (const auto& c : seal) {
    QZ_CFW_PATTERN_PART_HEADER header{};
    std::vector<std::uint8_t> body = Text(48);
    const auto copy = body;
    EXPECT_EQ(EncryptPatternPart(&header, body.data(), c.bodySize, c.plain, kKeys), kPartRefused) << c.what;
    EXPECT_EQ(body, copy) << c.what;
    // The 24-byte header prints as 48 hex digits; all zeros means that no field was written.
    EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(&header), sizeof header), std::string(48, '0')) << c.what;
  }
}

// 256 MiB and more: the cipher stage's bit count would overflow, so the body stays as it is.
TEST(PatternEnvelope, BodiesOf256MiBFailInTheCipherStage) {
  // 268435456 bytes are 2^31 bits, one more than a signed 32-bit count can hold.
  constexpr std::size_t kSize = std::size_t{256} << 20;
  // The block comes from calloc, so it needs free as its deleter; it starts as zeros, which the
  // later comparisons rely on.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> body(static_cast<std::uint8_t*>(std::calloc(kSize, 1)), &std::free);
  ASSERT_NE(body, nullptr);
  const std::vector<std::uint8_t> zeros(4096, 0);

  QZ_CFW_PATTERN_PART_HEADER header{};
  EXPECT_EQ(EncryptPatternPart(&header, body.get(), kSize, kSize, kKeys), kPartSealFailed);
  // Unlike a refusal, this failure leaves traces: the plain length and the bare digest are already
  // in the header, while the encrypted length is still 0.
  EXPECT_EQ(header.plainLength, kSize);
  EXPECT_EQ(header.encryptedLength, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(header.keyBlock, header.keyBlock + 16), Md5Of(body.get(), kSize));
  // Samples the first and last 4096 bytes to show that the body was not encrypted.
  EXPECT_EQ(std::memcmp(body.get(), zeros.data(), zeros.size()), 0);
  EXPECT_EQ(std::memcmp(body.get() + kSize - zeros.size(), zeros.data(), zeros.size()), 0);

  // Set by hand, because an encrypted length of 0 would be refused before reaching the cipher
  // stage.
  header.encryptedLength = kSize;
  const auto sealedBlock = std::vector<std::uint8_t>(header.keyBlock, header.keyBlock + 16);
  EXPECT_EQ(DecryptPatternPart(&header, body.get(), kSize, kKeys), kPartOpenFailed);
  // The key block is decrypted before the body, so it has changed although opening failed. A
  // caller who wants to try again needs a copy of the header.
  EXPECT_NE(std::vector<std::uint8_t>(header.keyBlock, header.keyBlock + 16), sealedBlock) << "key block replaced";
  EXPECT_EQ(std::memcmp(body.get(), zeros.data(), zeros.size()), 0);
}

TEST(PatternEnvelope, PartsSealAndOpenOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Starts at -1, so a thread that never finished cannot pass for one without failures. Each
  // thread writes only its own element, so no lock is needed.
  std::vector<int> results(8, -1);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &results] {
      // Sizes run from 5000 to 5119 and seeds differ, so data mixed up between threads would show
      // as a mismatch.
      const auto plain = Text(5000 + static_cast<std::size_t>(t) * 17, static_cast<unsigned>(t));
      int failures = 0;
      for (int round = 0; round < 20; ++round) {
        Part p = Seal(plain);
        failures += DecryptPatternPart(&p.header, p.body.data(), p.body.size(), kKeys) != kPartOk;
        failures += std::memcmp(p.body.data(), plain.data(), plain.size()) != 0;
      }
      results[static_cast<std::size_t>(t)] = failures;
    });
  // The results may only be read after the joins.
  for (auto& th : threads) th.join();
  EXPECT_EQ(results, std::vector<int>(8, 0));
}

// Without a machine the envelope falls back to the build's own keys.
TEST(PatternEnvelope, InstalledKeysAreTheDefaultsWithoutAPlatform) {
  auto plain = Text(50);
  // 50 bytes need room for 64 once padded; the added zeros are that room.
  plain.resize(64, 0);
  QZ_CFW_PATTERN_PART_HEADER header{};
  ASSERT_EQ(EncryptPatternPart(&header, plain.data(), plain.size(), 50), kPartOk);
  // Copied before opening, since the first decryption would overwrite the header and body that the
  // second one needs.
  QZ_CFW_PATTERN_PART_HEADER copy = header;
  auto body = plain;
  EXPECT_EQ(DecryptPatternPart(&copy, body.data(), body.size(), DefaultPatternKeys()), kPartOk);
  EXPECT_EQ(DecryptPatternPart(&header, plain.data(), plain.size()), kPartOk);
}

TEST(PatternPartHeader, StoredLengthsAreBigEndian) {
  // 0x130 is 304 and 0x121 is 289, a matching pair: 289 rounds up to 304. The bytes after 0xAA are
  // zero.
  const std::uint8_t stored[24] = {0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x01, 0x21, 0xAA};
  QZ_CFW_PATTERN_PART_HEADER header;
  std::memcpy(&header, stored, sizeof header);
  PartHeaderToHostOrder(header);
  EXPECT_EQ(header.encryptedLength, 0x130u);
  EXPECT_EQ(header.plainLength, 0x121u);
  EXPECT_EQ(header.keyBlock[0], 0xAA);
  // Converting back must restore the stored bytes exactly, key block included.
  PartHeaderToFileOrder(header);
  EXPECT_EQ(std::memcmp(&header, stored, sizeof header), 0);
}

// Builds the expected digest independently: bytes 16 to 79 are cleared, the image is hashed with
// MD5, and those 16 bytes are put in front of the cleared image and hashed again. Type 1 uses MD5
// for the second pass, type 2 SHA-1. A 300-byte image thus gives a second input of 316 bytes.
std::string ReferenceDigest(std::vector<std::uint8_t> image, int type) {
  std::fill(image.begin() + 16, image.begin() + 80, 0);
  std::uint8_t m[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, m, image.data(), image.size());
  std::vector<std::uint8_t> joined(m, m + 16);
  joined.insert(joined.end(), image.begin(), image.end());
  std::uint8_t out[20];
  const int algo = type == 1 ? GCRY_MD_MD5 : GCRY_MD_SHA1;
  gcry_md_hash_buffer(algo, out, joined.data(), joined.size());
  return ToHex(out, type == 1 ? 16 : 20);
}

TEST(PatternFileDigest, CoversTheImageWithItsHeaderTailAsZero) {
  const auto image = Text(300, 9);
  for (int type : {1, 2}) {
    const std::size_t size = type == 1 ? 16 : 20;
    auto a = image;
    std::uint8_t digest[20] = {};
    ASSERT_TRUE(ComputePatternFileDigest(a.data(), a.size(), static_cast<std::uint32_t>(type), digest));
    EXPECT_EQ(ToHex(digest, size), ReferenceDigest(image, type)) << type;
    // The function clears the range in the caller's buffer and leaves it cleared, so callers who
    // need those header bytes must keep a copy.
    EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 16, a.begin() + 80), std::vector<std::uint8_t>(64, 0));

    // Bytes 16..79 do not count; byte 15 and byte 80 do.
    for (std::size_t pos : {15u, 16u, 20u, 79u, 80u}) {
      auto b = image;
      b[pos] ^= 1;
      std::uint8_t other[20] = {};
      ASSERT_TRUE(ComputePatternFileDigest(b.data(), b.size(), static_cast<std::uint32_t>(type), other));
      // Digests must agree for positions inside the cleared range and differ for those outside it.
      EXPECT_EQ(std::memcmp(digest, other, size) == 0, pos >= 16 && pos < 80) << "type " << type << " byte " << pos;
    }
  }
}

TEST(PatternFileDigest, UnknownTypesAndShortImagesHaveNoDigest) {
  // 80 bytes is the shortest image that holds the whole cleared range.
  auto image = Text(80);
  const auto copy = image;
  std::uint8_t digest[20];
  for (std::uint32_t type : {0u, 3u, 0x100u}) EXPECT_FALSE(ComputePatternFileDigest(image.data(), image.size(), type, digest));
  EXPECT_FALSE(ComputePatternFileDigest(image.data(), 79, 1, digest));
  // Refused calls must return before clearing bytes 16 to 79.
  EXPECT_EQ(image, copy);
  EXPECT_TRUE(ComputePatternFileDigest(image.data(), 80, 2, digest));
}

}  // namespace
}  // namespace pattern
