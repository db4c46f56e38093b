// The block-cipher and hash primitives of the pattern envelope, on libgcrypt.
#pragma once

#include <cstddef>
#include <cstdint>

struct gcry_cipher_handle;

namespace pattern {

inline constexpr std::size_t kCipherBlock = 16;

// Initialises libgcrypt once per process, leaving a host that initialised it first alone.
// False when the library is too old to serve.
bool EnsureGcrypt();

// One libgcrypt cipher handle (algorithm, mode), closed on destruction. A handle that failed to
// open or to take its key reports false from every call.
class GcryCipher {
 public:
  GcryCipher(int algorithm, int mode);
  ~GcryCipher();
  GcryCipher(const GcryCipher&) = delete;
  GcryCipher& operator=(const GcryCipher&) = delete;

  bool setKey(const std::uint8_t* key, std::size_t size);
  bool setIv(const std::uint8_t* iv, std::size_t size);
  bool encrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size);
  bool decrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t size);
  bool usable() const { return handle_ != nullptr && ok_; }
  int mode() const { return mode_; }

 private:
  int mode_;
  gcry_cipher_handle* handle_ = nullptr;
  bool ok_ = false;
};

// CFB with one-bit segments over size bytes in place, most significant bit of byte 0 first. The
// block cipher is 128-bit, keyed, and only ever run forwards: encryption takes it in ECB mode
// (one block per bit), decryption in CFB mode (one bulk call per 128 bits). False for a handle
// in another mode.
bool Cfb1Encrypt(GcryCipher& ecb, const std::uint8_t iv[kCipherBlock], std::uint8_t* data, std::size_t size);
bool Cfb1Decrypt(GcryCipher& cfb, const std::uint8_t iv[kCipherBlock], std::uint8_t* data, std::size_t size);

// Twofish-128 ECB over size bytes (a multiple of 16) in place. libgcrypt's ECB runs one block per
// call, its CFB and CBC decryption run several in parallel, so ECB is derived from those:
//   encryption: E(X[i]) = CFB-decrypt(ciphertext X[i+1], register X[i]) XOR X[i+1]
//   decryption: D(C[i]) = CBC-decrypt(C[i], chaining block 0)
// with the XOR back done through a small buffer, so the results are byte-identical to ECB.
bool TwofishEcbEncrypt(const std::uint8_t key[kCipherBlock], std::uint8_t* data, std::size_t size);
bool TwofishEcbDecrypt(const std::uint8_t key[kCipherBlock], std::uint8_t* data, std::size_t size);
// libgcrypt's own ECB; the reference for the two above.
bool TwofishEcbPlain(const std::uint8_t key[kCipherBlock], std::uint8_t* data, std::size_t size, bool encrypt);

// MD5 of size bytes.
void Md5(const void* data, std::size_t size, std::uint8_t digest[16]);
// MD5 of the 16-byte prefix followed by size bytes of data.
void Md5WithPrefix(const std::uint8_t prefix[16], const void* data, std::size_t size, std::uint8_t digest[16]);

}  // namespace pattern
