// SHA-1 with the RFC 3174 interface and error behaviour; libgcrypt does the hashing.
#pragma once

#include <cstddef>
#include <cstdint>

struct gcry_md_handle;

namespace pattern {

enum {
  shaSuccess = 0,
  shaNull = 1,         // a null context, data or digest pointer
  shaInputTooLong = 2,
  shaStateError = 3,   // input after the digest was produced
};

inline constexpr std::size_t SHA1HashSize = 20;

struct SHA1Context {
  SHA1Context() = default;
  ~SHA1Context();
  SHA1Context(const SHA1Context&) = delete;
  SHA1Context& operator=(const SHA1Context&) = delete;

  std::uint32_t Intermediate_Hash[SHA1HashSize / 4] = {};  // the digest words once Computed
  std::uint32_t Length_Low = 0;   // message length in bits
  std::uint32_t Length_High = 0;
  std::int_least16_t Message_Block_Index = 0;  // bytes of the current 64-byte block taken so far
  int Computed = 0;
  int Corrupted = 0;  // 0, or the code that poisoned the context

  gcry_md_handle* engine = nullptr;  // the running libgcrypt hash; owned
};

// 1 for a null context (no log line), else 0.
int SHA1Reset(SHA1Context* context);
int SHA1Input(SHA1Context* context, const std::uint8_t* message_array, std::size_t length);
int SHA1Result(SHA1Context* context, std::uint8_t Message_Digest[SHA1HashSize]);

}  // namespace pattern
