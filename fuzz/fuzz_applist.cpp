// Application lists come from files anyone may hand the service: no container and no list may
// crash the reader or the item walk, or make them read past the image.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "applist/applist.h"
#include "pattern/container.h"
#include "pattern/crypto_envelope.h"

namespace {

std::int32_t QZ_CALL CheckItem(const QZ_CFW_APPLIST_ITEM* item, std::uint32_t, std::uintptr_t) {
  // The text fields stay NUL-terminated whatever the lengths said.
  qzfuzz::check(item->name[63] == 0 || (item->name[63] & 0xFF00) == 0);
  qzfuzz::check(item->path[255] == 0 || (item->path[255] & 0xFF00) == 0);
  return item->id == 0xDEADBEEF ? -1 : 0;
}

// The input as a plaintext list: walked directly, in a block of exactly its size.
void WalkPlain(const std::uint8_t* data, std::size_t size) {
  auto* body = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(body, data, size);
  QZ_CFW_PATTERN_PART_HEADER header{};
  header.plainLength = static_cast<std::uint32_t>(size);
  header.encryptedLength = (header.plainLength + 15) & ~15u;
  applist::WalkAppList(header, body, 0xFFFF, -1, &CheckItem, 0);
  std::free(body);
}

// The input as a container, read as ReadPatternFile reads a file; `reseal` stores a matching
// digest first so that the table and parts behind it are reached.
void ReadContainer(const std::uint8_t* data, std::size_t size, bool reseal) {
  if (size > (1u << 20)) return;
  std::size_t block = std::max<std::size_t>((size + 15) & ~std::size_t{15}, pattern::kHeader2Size);
  auto* image = static_cast<std::uint8_t*>(std::calloc(block, 1));
  if (size != 0) std::memcpy(image, data, size);
  auto length = static_cast<std::uint32_t>(size);
  if (reseal && size >= pattern::kHeader2Size) {
    std::uint8_t digest[20] = {};
    std::uint32_t type = 1 + (image[16] & 1);
    pattern::ComputePatternFileDigest(image, size, type, digest);
    std::memcpy(image + 20, digest, sizeof digest);
    image[16] = static_cast<std::uint8_t>(type);
  }
  if (applist::CheckPatternImage(image, length) == 0) {
    std::uint32_t count = reinterpret_cast<QZ_CFW_PATTERN_FILE_HEADER*>(image)->count;
    qzfuzz::check(pattern::kHeader2Size + std::size_t{16} * count <= size);
    for (std::uint32_t i = 0; i < count; ++i) {
      QZ_CFW_PATTERN_ENTRY entry = *pattern::PatternEntry(image, pattern::kHeader2Size, i);
      if ((entry.type & QZ_CFW_PATTERN_ENTRY_APPLIST) == 0 || !pattern::EntryReservedClear(entry)) continue;
      QZ_CFW_PATTERN_PART_HEADER* header = nullptr;
      std::uint8_t* body = nullptr;
      if (pattern::OpenPatternPart(image, length, entry, &header, &body) != 0) continue;
      qzfuzz::check(body + header->plainLength <= image + size);
      applist::WalkAppList(*header, body, 0xFFFF, -1, &CheckItem, 0);
    }
  }
  std::free(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0:
      WalkPlain(data + 1, size - 1);
      break;
    case 1:
      ReadContainer(data + 1, size - 1, false);
      break;
    default:
      ReadContainer(data + 1, size - 1, true);
      break;
  }
  return 0;
}
