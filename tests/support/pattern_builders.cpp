/*
 * Builds application lists and pattern containers as byte strings. Items become records, records a
 * plain list, and container pads and encrypts each part, lays out header, table and records, and
 * stores the digest last. Numbers are big-endian, except the check type, which is little-endian.
 */
#include "support/pattern_builders.h"

#include <cstring>

#include "common/endian.h"
#include "pattern/crypto_envelope.h"

namespace qztest {

std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  QzCommon::Endian::StoreBe32(s.data(), v);
  return s;
}

std::string be16(std::uint16_t v) {
  std::string s(2, '\0');
  QzCommon::Endian::StoreBe16(s.data(), v);
  return s;
}

// Low byte first and no terminator, so the size is the byte length that the records state.
std::string utf16(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) {
    r.push_back(static_cast<char>(c & 0xFF));
    r.push_back(static_cast<char>(c >> 8));
  }
  return r;
}

// A negative length means the true one; another value changes only the stated length, not the
// bytes that follow, which yields malformed records.
std::string itemRecord(const ListItem& item, std::int64_t nameLength, std::int64_t pathLength) {
  std::string name = utf16(item.name), path = utf16(item.path);
  return be32(item.id) + be32(nameLength < 0 ? static_cast<std::uint32_t>(name.size()) : static_cast<std::uint32_t>(nameLength)) +
         name + item.hash + be16(item.platforms) + be16(item.action) +
         be32(pathLength < 0 ? static_cast<std::uint32_t>(path.size()) : static_cast<std::uint32_t>(pathLength)) + path;
}

std::string plainList(std::uint32_t kind, const std::vector<ListItem>& items) {
  std::string r = be32(kind);
  for (const ListItem& i : items) r += itemRecord(i);
  return r;
}

// Writes the check type at 16 and the digest at 20 to 39, so the image needs at least 40 bytes.
void reseal(std::string& image, std::uint32_t checkType) {
  auto* p = reinterpret_cast<std::uint8_t*>(image.data());
  std::uint8_t digest[20] = {};
  pattern::ComputePatternFileDigest(p, image.size(), checkType, digest);
  std::memcpy(p + 20, digest, sizeof digest);
  QzCommon::Endian::StoreLe32(p + 16, checkType);
}

std::string container(const std::vector<Part>& parts, std::uint32_t versionWord, std::uint32_t checkType,
                      std::uint16_t format) {
  std::size_t headerSize = format == 1 ? 32 : 80;
  std::string image = "QZFP" + be16(format) + be16(0) + be32(versionWord) + be32(static_cast<std::uint32_t>(parts.size()));
  image.resize(headerSize, '\0');
  std::string table, records;
  // Records begin after the header and one 16-byte entry per part: 80 + 16 = 96 for a single part
  // in format 2.
  std::size_t at = headerSize + 16 * parts.size();
  for (const Part& part : parts) {
    std::string body = part.plain;
    // Zero-pads to a multiple of 16: 17 bytes become 32, while 16 stay 16. The true size is passed
    // separately to the encryption.
    body.resize((body.size() + 15) & ~std::size_t{15}, '\0');
    QZ_CFW_PATTERN_PART_HEADER h{};
    pattern::EncryptPatternPart(&h, reinterpret_cast<std::uint8_t*>(body.data()), body.size(),
                                static_cast<std::uint32_t>(part.plain.size()));
    pattern::PartHeaderToFileOrder(h);
    // The offset skips the copy of the entry that opens the record and points at the part header:
    // 112 when the record starts at 96.
    std::string entry = be16(part.type) + be16(part.flags) + be32(part.reserved0) + be32(0) +
                        be32(static_cast<std::uint32_t>(at + 16));
    table += entry;
    records += entry + std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
    at += 16 + sizeof h + body.size();
  }
  image += table + records;
  // Done once the image is complete, as the digest is computed from the whole of it. Format 1
  // ignores checkType.
  if (format == 2) {
    if (checkType == 1 || checkType == 2)
      reseal(image, checkType);
    else
      QzCommon::Endian::StoreLe32(image.data() + 16, checkType);
  }
  return image;
}

}  // namespace qztest
