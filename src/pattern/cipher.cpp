#include "pattern/cipher.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/endian.h"

namespace pattern {

bool EnsureGcrypt() {
  static std::once_flag once;
  static bool usable = false;
  std::call_once(once, [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      // The host set libgcrypt up; it only has to be new enough.
      usable = gcry_check_version("1.8.0") != nullptr;
      return;
    }
    if (gcry_check_version("1.8.0") == nullptr) return;
    // Nothing here is a long-lived secret worth locked pages, and secure memory warns when it
    // cannot lock them.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    usable = true;
  });
  return usable;
}

GcryCipher::GcryCipher(int algorithm, int mode) : mode_(mode) {
  if (!EnsureGcrypt()) return;
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, algorithm, mode, 0) != 0) return;
  handle_ = h;
}

GcryCipher::~GcryCipher() {
  if (handle_ != nullptr) gcry_cipher_close(handle_);
}

bool GcryCipher::setKey(const std::uint8_t* key, std::size_t size) {
  ok_ = handle_ != nullptr && gcry_cipher_setkey(handle_, key, size) == 0;
  return ok_;
}

bool GcryCipher::setIv(const std::uint8_t* iv, std::size_t size) {
  return usable() && gcry_cipher_setiv(handle_, iv, size) == 0;
}

bool GcryCipher::encrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  return usable() && gcry_cipher_encrypt(handle_, out, size, in, size) == 0;
}

bool GcryCipher::decrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  return usable() && gcry_cipher_decrypt(handle_, out, size, in, size) == 0;
}

namespace {

// The CFB-1 shift register as two big-endian halves; bit 127 is the top bit of byte 0.
struct ShiftRegister {
  std::uint64_t hi, lo;

  explicit ShiftRegister(const std::uint8_t iv[kCipherBlock])
      : hi(QzCommon::Endian::LoadBe64(iv)), lo(QzCommon::Endian::LoadBe64(iv + 8)) {}
  void store(std::uint8_t* block) const {
    QzCommon::Endian::StoreBe64(block, hi);
    QzCommon::Endian::StoreBe64(block + 8, lo);
  }
  std::uint8_t topByte() const { return static_cast<std::uint8_t>(hi >> 56); }
  void shiftIn(unsigned bit) {
    hi = hi << 1 | lo >> 63;
    lo = lo << 1 | bit;
  }
};

unsigned BitAt(const std::uint8_t* data, std::size_t bit) { return (data[bit / 8] >> (7 - bit % 8)) & 1u; }

bool Cfb1Serial(GcryCipher& ecb, const std::uint8_t iv[kCipherBlock], std::uint8_t* data, std::size_t size) {
  ShiftRegister reg(iv);
  std::uint8_t block[kCipherBlock];
  std::uint8_t e[kCipherBlock];
  for (std::size_t i = 0; i < size; ++i) {
    unsigned in = data[i], out = 0;
    for (int bit = 7; bit >= 0; --bit) {
      reg.store(block);
      if (!ecb.encrypt(e, block, kCipherBlock)) return false;
      const unsigned x = (in >> bit) & 1u;
      const unsigned y = x ^ (e[0] >> 7);
      out |= y << bit;
      reg.shiftIn(y);
    }
    data[i] = static_cast<std::uint8_t>(out);
  }
  return true;
}

// Blocks handled per bulk call: small enough for the stack and the first-level cache.
constexpr std::size_t kChunkBlocks = 256;

void XorBlock(std::uint8_t* dst, const std::uint8_t* a, const std::uint8_t* b) {
  std::uint64_t x[2], y[2];
  std::memcpy(x, a, kCipherBlock);
  std::memcpy(y, b, kCipherBlock);
  x[0] ^= y[0];
  x[1] ^= y[1];
  std::memcpy(dst, x, kCipherBlock);
}

}  // namespace

// Encryption feeds back its own output, so each bit waits for the one before.
bool Cfb1Encrypt(GcryCipher& ecb, const std::uint8_t iv[kCipherBlock], std::uint8_t* data, std::size_t size) {
  return ecb.mode() == GCRY_CIPHER_MODE_ECB && Cfb1Serial(ecb, iv, data, size);
}

// Decryption feeds back cipher text, which is all known beforehand, so the registers R[k] of a
// run of bits can be built first. Full-block CFB decryption of R[1..n] from the IV R[0] gives
// E(R[k]) ^ R[k+1]: the run's block encryptions are one bulk call, and plain bit k is cipher
// bit k XOR the top bit of E(R[k]). Runs are whole bytes, so a run's output never touches a
// cipher bit a later run still reads.
bool Cfb1Decrypt(GcryCipher& cfb, const std::uint8_t iv[kCipherBlock], std::uint8_t* data, std::size_t size) {
  if (cfb.mode() != GCRY_CIPHER_MODE_CFB) return false;
  constexpr std::size_t kRunBits = 128;
  ShiftRegister reg(iv);
  std::uint8_t registers[kRunBits * kCipherBlock];  // R[k+1] at k, then E(R[k]) ^ R[k+1]
  std::uint8_t nextTop[kRunBits];                   // byte 0 of R[k+1], to take back out
  for (std::size_t first = 0; first < size * 8; first += kRunBits) {
    const std::size_t bits = std::min(kRunBits, size * 8 - first);
    std::uint8_t start[kCipherBlock];
    reg.store(start);
    for (std::size_t k = 0; k < bits; ++k) {
      reg.shiftIn(BitAt(data, first + k));
      reg.store(registers + k * kCipherBlock);
      nextTop[k] = reg.topByte();
    }
    if (!cfb.setIv(start, kCipherBlock) || !cfb.decrypt(registers, registers, bits * kCipherBlock)) return false;
    for (std::size_t k = 0; k < bits; ++k) {
      const std::size_t bit = first + k;
      const unsigned top = (registers[k * kCipherBlock] ^ nextTop[k]) >> 7;
      data[bit / 8] ^= static_cast<std::uint8_t>(top << (7 - bit % 8));
    }
  }
  return true;
}

bool TwofishEcbEncrypt(const std::uint8_t key[kCipherBlock], std::uint8_t* data, std::size_t size) {
  if (size % kCipherBlock != 0) return false;
  const std::size_t blocks = size / kCipherBlock;
  if (blocks == 0) return true;
  GcryCipher cfb(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_CFB);
  if (!cfb.setKey(key, kCipherBlock) || !cfb.setIv(data, kCipherBlock)) return false;
  // CFB decryption turns ciphertext X[i+1] under register X[i] into E(X[i]) ^ X[i+1], and then
  // takes X[i+1] as the register: the register chain is the plaintext itself. Block i is written
  // only after X[i+1] was read, so the chunk loop works in place behind the bulk call.
  std::uint8_t scratch[kChunkBlocks * kCipherBlock];
  std::size_t i = 0;
  while (i + 1 < blocks) {
    const std::size_t n = std::min(kChunkBlocks, blocks - 1 - i);
    std::uint8_t* next = data + (i + 1) * kCipherBlock;
    if (!cfb.decrypt(scratch, next, n * kCipherBlock)) return false;
    for (std::size_t k = 0; k < n; ++k)
      XorBlock(data + (i + k) * kCipherBlock, scratch + k * kCipherBlock, next + k * kCipherBlock);
    i += n;
  }
  // The register now holds the last plaintext block; a zero ciphertext block yields E of it.
  static constexpr std::uint8_t kZero[kCipherBlock] = {};
  return cfb.decrypt(data + (blocks - 1) * kCipherBlock, kZero, kCipherBlock);
}

bool TwofishEcbDecrypt(const std::uint8_t key[kCipherBlock], std::uint8_t* data, std::size_t size) {
  if (size % kCipherBlock != 0) return false;
  const std::size_t blocks = size / kCipherBlock;
  GcryCipher cbc(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_CBC);
  if (!cbc.setKey(key, kCipherBlock)) return false;
  static constexpr std::uint8_t kZero[kCipherBlock] = {};
  std::uint8_t scratch[kChunkBlocks * kCipherBlock];
  for (std::size_t i = 0; i < blocks;) {
    const std::size_t n = std::min(kChunkBlocks, blocks - i);
    std::uint8_t* chunk = data + i * kCipherBlock;
    // A zero chaining block makes the chunk's first output D(C) itself; the others are
    // D(C[k]) ^ C[k-1], undone from the top down while C[k-1] still lies in the buffer.
    if (!cbc.setIv(kZero, kCipherBlock) || !cbc.decrypt(scratch, chunk, n * kCipherBlock)) return false;
    for (std::size_t k = n - 1; k > 0; --k)
      XorBlock(chunk + k * kCipherBlock, scratch + k * kCipherBlock, chunk + (k - 1) * kCipherBlock);
    std::memcpy(chunk, scratch, kCipherBlock);
    i += n;
  }
  return true;
}

bool TwofishEcbPlain(const std::uint8_t key[kCipherBlock], std::uint8_t* data, std::size_t size, bool encrypt) {
  if (size % kCipherBlock != 0) return false;
  GcryCipher ecb(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_ECB);
  if (!ecb.setKey(key, kCipherBlock)) return false;
  return size == 0 || (encrypt ? ecb.encrypt(data, data, size) : ecb.decrypt(data, data, size));
}

void Md5(const void* data, std::size_t size, std::uint8_t digest[16]) {
  EnsureGcrypt();
  gcry_md_hash_buffer(GCRY_MD_MD5, digest, data, size);
}

void Md5WithPrefix(const std::uint8_t prefix[16], const void* data, std::size_t size, std::uint8_t digest[16]) {
  EnsureGcrypt();
  gcry_buffer_t parts[2] = {};
  parts[0].size = parts[0].len = 16;
  parts[0].data = const_cast<std::uint8_t*>(prefix);
  parts[1].size = parts[1].len = size;
  parts[1].data = const_cast<void*>(data);
  gcry_md_hash_buffers(GCRY_MD_MD5, 0, digest, parts, 2);
}

}  // namespace pattern
