#include "pattern/sha1.h"

#include <gcrypt.h>

#include <cstring>

#include "common/debug_log.h"
#include "pattern/cipher.h"

namespace pattern {
namespace {

// The engine is opened on first use, so a context that was never reset hashes from the start too.
bool Engine(SHA1Context& c) {
  if (c.engine != nullptr) return true;
  if (!EnsureGcrypt()) return false;
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA1, 0) != 0) return false;
  c.engine = h;
  return true;
}

void CloseEngine(SHA1Context& c) {
  if (c.engine != nullptr) gcry_md_close(c.engine);
  c.engine = nullptr;
}

}  // namespace

SHA1Context::~SHA1Context() { CloseEngine(*this); }

int SHA1Reset(SHA1Context* context) {
  if (context == nullptr) return shaNull;
  if (context->engine != nullptr) gcry_md_reset(context->engine);
  std::memset(context->Intermediate_Hash, 0, sizeof context->Intermediate_Hash);
  context->Length_Low = 0;
  context->Length_High = 0;
  context->Message_Block_Index = 0;
  context->Computed = 0;
  context->Corrupted = 0;
  return shaSuccess;
}

int SHA1Input(SHA1Context* context, const std::uint8_t* message_array, std::size_t length) {
  if (length == 0) return shaSuccess;
  if (context == nullptr) QZ_TRACE(DBG_LEVEL_ERROR, "context = NULL");
  if (message_array == nullptr) QZ_TRACE(DBG_LEVEL_ERROR, "message_aigest = NULL");
  if (context == nullptr || message_array == nullptr) return shaNull;
  if (context->Computed != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "context->Computed != 0");
    context->Corrupted = shaStateError;
    return shaStateError;
  }
  if (context->Corrupted != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "context->Corrupted != 0");
    return context->Corrupted;
  }
  if (!Engine(*context)) {
    context->Corrupted = shaStateError;
    return shaStateError;
  }

  // The bit count may reach 2^64 - 8; the byte that would carry it to 2^64 poisons the context.
  const std::uint64_t bits = (std::uint64_t{context->Length_High} << 32) | context->Length_Low;
  const std::uint64_t room = (~bits) / 8;  // bytes that still fit
  const bool tooLong = length > room;
  const std::size_t taken = tooLong ? static_cast<std::size_t>(room) : length;
  gcry_md_write(context->engine, message_array, taken);
  const std::uint64_t total = bits + std::uint64_t{taken} * 8;
  context->Length_Low = static_cast<std::uint32_t>(total);
  context->Length_High = static_cast<std::uint32_t>(total >> 32);
  context->Message_Block_Index = static_cast<std::int_least16_t>((total / 8) % 64);
  if (tooLong) {
    context->Corrupted = 1;
    return context->Corrupted;
  }
  return shaSuccess;
}

int SHA1Result(SHA1Context* context, std::uint8_t Message_Digest[SHA1HashSize]) {
  if (context == nullptr) QZ_TRACE(DBG_LEVEL_ERROR, "context = NULL");
  if (Message_Digest == nullptr) QZ_TRACE(DBG_LEVEL_ERROR, "Message_Digest = NULL");
  if (context == nullptr || Message_Digest == nullptr) return shaNull;
  if (context->Corrupted != 0) {
    QZ_TRACE(DBG_LEVEL_ERROR, "context->Corrupted != 0");
    return context->Corrupted;
  }
  if (context->Computed == 0) {
    if (!Engine(*context)) {
      context->Corrupted = shaStateError;
      return shaStateError;
    }
    const unsigned char* digest = gcry_md_read(context->engine, GCRY_MD_SHA1);
    for (std::size_t i = 0; i < SHA1HashSize / 4; ++i)
      context->Intermediate_Hash[i] = (std::uint32_t{digest[4 * i]} << 24) | (std::uint32_t{digest[4 * i + 1]} << 16) |
                                      (std::uint32_t{digest[4 * i + 2]} << 8) | digest[4 * i + 3];
    CloseEngine(*context);
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Message_Block_Index = 0;
    context->Computed = 1;
  }
  for (std::size_t i = 0; i < SHA1HashSize; ++i)
    Message_Digest[i] = static_cast<std::uint8_t>(context->Intermediate_Hash[i / 4] >> (8 * (3 - i % 4)));
  return shaSuccess;
}

}  // namespace pattern
