// The primitives against published vectors only.
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "hex.h"
#include "pattern/cipher.h"
#include "pattern/sha1.h"

namespace pattern {
namespace {

using pattern_test::Hex;
using pattern_test::ToHex;

// Twofish paper, appendix "Full encryptions" (ecb_tbl.txt), 128-bit keys: entry I encrypts the
// previous ciphertext under the previous plaintext, starting from zero key and block.
TEST(TwofishVectors, PaperTableChainThroughAllPaths) {
  const std::map<int, std::string> published = {
      {1, "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
      {2, "D491DB16E7B1C39E86CB086B789F5419"},
      {3, "019F9809DE1711858FAAC3A3BA20FBC3"},
      {49, "5D9D4EEFFA9151575524F115815A12E0"},
  };
  std::vector<std::uint8_t> key(16, 0), pt(16, 0);
  for (int i = 1; i <= 49; ++i) {
    std::vector<std::uint8_t> plain = pt, bulk = pt, block(16);
    ASSERT_TRUE(TwofishEcbPlain(key.data(), plain.data(), 16, true));
    ASSERT_TRUE(TwofishEcbEncrypt(key.data(), bulk.data(), 16));
    GcryCipher ecb(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB);
    ASSERT_TRUE(ecb.setKey(key.data(), 16));
    ASSERT_TRUE(ecb.encrypt(block.data(), pt.data(), 16));
    EXPECT_EQ(bulk, plain) << "I=" << i;
    EXPECT_EQ(block, plain) << "I=" << i;
    if (auto it = published.find(i); it != published.end()) {
      EXPECT_EQ(ToHex(plain), it->second) << "I=" << i;
    }

    std::vector<std::uint8_t> back = plain, backPlain = plain;
    ASSERT_TRUE(TwofishEcbDecrypt(key.data(), back.data(), 16));
    ASSERT_TRUE(TwofishEcbPlain(key.data(), backPlain.data(), 16, false));
    EXPECT_EQ(back, pt) << "I=" << i;
    EXPECT_EQ(backPlain, pt) << "I=" << i;
    key = pt;
    pt = plain;
  }
}

// The bulk-mode ECB must equal libgcrypt's ECB at every size, chunk edges included.
TEST(TwofishVectors, BulkEcbIsByteIdenticalToPlainEcb) {
  std::mt19937 rng(7);
  for (std::size_t blocks : {1u, 2u, 3u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u}) {
    std::vector<std::uint8_t> key(16), data(blocks * 16);
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> bulk = data, plain = data;
    ASSERT_TRUE(TwofishEcbEncrypt(key.data(), bulk.data(), bulk.size()));
    ASSERT_TRUE(TwofishEcbPlain(key.data(), plain.data(), plain.size(), true));
    EXPECT_EQ(bulk, plain) << blocks << " blocks, encryption";

    // Decryption of arbitrary bytes, not only of what encryption produced.
    bulk = data;
    plain = data;
    ASSERT_TRUE(TwofishEcbDecrypt(key.data(), bulk.data(), bulk.size()));
    ASSERT_TRUE(TwofishEcbPlain(key.data(), plain.data(), plain.size(), false));
    EXPECT_EQ(bulk, plain) << blocks << " blocks, decryption";
  }
}

TEST(TwofishVectors, RefusesPartialBlocks) {
  std::uint8_t key[16] = {}, data[17] = {};
  EXPECT_FALSE(TwofishEcbEncrypt(key, data, 17));
  EXPECT_FALSE(TwofishEcbDecrypt(key, data, 17));
  EXPECT_FALSE(TwofishEcbPlain(key, data, 17, true));
}

// NIST SP 800-38A F.3.1 / F.3.2, CFB1-AES128: 16 one-bit segments.
TEST(Cfb1Vectors, Sp800_38aAes128) {
  const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  const auto plain = Hex("6bc1");   // 0110101111000001
  const auto cipher = Hex("68b3");  // 0110100010110011
  GcryCipher aes(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB), aesCfb(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CFB);
  ASSERT_TRUE(aes.setKey(key.data(), key.size()));
  ASSERT_TRUE(aesCfb.setKey(key.data(), key.size()));

  std::vector<std::uint8_t> data = plain;
  ASSERT_TRUE(Cfb1Encrypt(aes, iv.data(), data.data(), data.size()));
  EXPECT_EQ(ToHex(data), ToHex(cipher));
  // Each direction takes the block cipher in its own mode only.
  EXPECT_FALSE(Cfb1Decrypt(aes, iv.data(), data.data(), data.size()));
  EXPECT_FALSE(Cfb1Encrypt(aesCfb, iv.data(), data.data(), data.size()));
  EXPECT_EQ(ToHex(data), ToHex(cipher));
  ASSERT_TRUE(Cfb1Decrypt(aesCfb, iv.data(), data.data(), data.size()));
  EXPECT_EQ(ToHex(data), ToHex(plain));
}

// Decryption runs in batches of 128 bits: across several of them, and on bytes that are not an
// encryption's output, it still undoes the bit-serial encryption exactly.
TEST(Cfb1Vectors, BatchedDecryptionUndoesSerialEncryptionAcrossBatches) {
  const auto key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = Hex("000102030405060708090a0b0c0d0e0f");
  GcryCipher aes(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB), aesCfb(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CFB);
  ASSERT_TRUE(aes.setKey(key.data(), key.size()));
  ASSERT_TRUE(aesCfb.setKey(key.data(), key.size()));
  std::vector<std::uint8_t> bytes(53);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::vector<std::uint8_t> data = bytes;
  ASSERT_TRUE(Cfb1Encrypt(aes, iv.data(), data.data(), data.size()));
  ASSERT_TRUE(Cfb1Decrypt(aesCfb, iv.data(), data.data(), data.size()));
  EXPECT_EQ(ToHex(data), ToHex(bytes));
  ASSERT_TRUE(Cfb1Decrypt(aesCfb, iv.data(), data.data(), data.size()));
  ASSERT_TRUE(Cfb1Encrypt(aes, iv.data(), data.data(), data.size()));
  EXPECT_EQ(ToHex(data), ToHex(bytes));
}

TEST(Md5Vectors, Rfc1321TestSuite) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [text, digest] : suite) {
    std::uint8_t out[16];
    Md5(text.data(), text.size(), out);
    EXPECT_EQ(ToHex(out, 16), digest) << '"' << text << '"';
  }
}

// One digest over prefix and data: the RFC's alphabet vector split after 16 bytes.
TEST(Md5Vectors, PrefixIsHashedAsPartOfOneMessage) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  std::uint8_t out[16];
  Md5WithPrefix(reinterpret_cast<const std::uint8_t*>(alphabet.data()), alphabet.data() + 16, alphabet.size() - 16, out);
  EXPECT_EQ(ToHex(out, 16), "C3FCD3D76192E4007DFB496CCA67E13B");
}

// RFC 3174 section 7.3, fed as its test driver does: the text `repeat` times, one input each.
TEST(Sha1Vectors, Rfc3174TestDriver) {
  struct Case {
    std::string text;
    int repeat;
    std::string digest;
    std::uint32_t bitsLow;  // message length the context tracked before the result
    int blockIndex;
  };
  const Case cases[] = {
      {"abc", 1, "A9993E364706816ABA3E25717850C26C9CD0D89D", 24, 3},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1, "84983E441C3BD26EBAAE4AA1F95129E5E54670F1", 448,
       56},
      {"a", 1000000, "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F", 8000000, 1000000 % 64},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "DEA356A2CDDD90C7A7ECEDC5EBB563934F460452", 5120, 0},
  };
  for (const Case& c : cases) {
    SHA1Context sha;
    ASSERT_EQ(SHA1Reset(&sha), shaSuccess);
    for (int i = 0; i < c.repeat; ++i)
      ASSERT_EQ(SHA1Input(&sha, reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()), shaSuccess);
    EXPECT_EQ(sha.Length_Low, c.bitsLow);
    EXPECT_EQ(sha.Length_High, 0u);
    EXPECT_EQ(sha.Message_Block_Index, c.blockIndex);
    std::uint8_t digest[SHA1HashSize];
    ASSERT_EQ(SHA1Result(&sha, digest), shaSuccess);
    EXPECT_EQ(ToHex(digest, sizeof digest), c.digest) << c.text.substr(0, 8);
    EXPECT_EQ(sha.Computed, 1);
    // A second result gives the same digest; a reset context starts over.
    std::uint8_t again[SHA1HashSize];
    ASSERT_EQ(SHA1Result(&sha, again), shaSuccess);
    EXPECT_EQ(ToHex(again, sizeof again), c.digest);
  }
}

TEST(Sha1Vectors, ResetStartsANewMessage) {
  SHA1Context sha;
  const std::uint8_t junk[3] = {1, 2, 3};
  ASSERT_EQ(SHA1Input(&sha, junk, sizeof junk), shaSuccess);  // usable before any reset
  std::uint8_t digest[SHA1HashSize];
  ASSERT_EQ(SHA1Result(&sha, digest), shaSuccess);
  ASSERT_EQ(SHA1Reset(&sha), shaSuccess);
  EXPECT_EQ(sha.Computed, 0);
  ASSERT_EQ(SHA1Input(&sha, reinterpret_cast<const std::uint8_t*>("abc"), 3), shaSuccess);
  ASSERT_EQ(SHA1Result(&sha, digest), shaSuccess);
  EXPECT_EQ(ToHex(digest, sizeof digest), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(SHA1Reset(nullptr), shaNull);
}

}  // namespace
}  // namespace pattern
