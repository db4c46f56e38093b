// Application lists and pattern containers built from the file layout, independently of the
// library's writers: the inputs of the list and pattern tests, in process and end to end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qzwfpapi.h"
#include "support/rule_records.h"

namespace qztest {

struct ListItem {
  std::uint32_t id = 1;
  std::u16string name = u"app.exe";
  std::string hash = std::string(20, '\x11');
  std::uint16_t platforms = 0xFFFF;
  std::uint16_t action = QZ_CFW_APPLIST_ACTION_PERMIT;
  std::u16string path = u"C:\\app.exe";
};

std::string be32(std::uint32_t v);
std::string be16(std::uint16_t v);
std::string utf16(const std::u16string& s);

// One item record; nameLength/pathLength override the true byte lengths when given.
std::string itemRecord(const ListItem& item, std::int64_t nameLength = -1, std::int64_t pathLength = -1);
std::string plainList(std::uint32_t kind, const std::vector<ListItem>& items);

struct Part {
  std::string plain;
  std::uint16_t type = QZ_CFW_PATTERN_ENTRY_APPLIST;
  std::uint16_t flags = QZ_CFW_PATTERN_FLAG_SEALED;
  std::uint32_t reserved0 = 0;
};

// A container with each part sealed; checkType 1 or 2 stores that digest, any other value stores
// the type with no digest. Format 1 gets a 32-byte header.
std::string container(const std::vector<Part>& parts, std::uint32_t versionWord = 7,
                      std::uint32_t checkType = QZ_CFW_PATTERN_CHECK_SHA1, std::uint16_t format = 2);
// Recomputes and stores the digest of a format-2 image (after a test changed it).
void reseal(std::string& image, std::uint32_t checkType = QZ_CFW_PATTERN_CHECK_SHA1);

// A firewall pattern: format 1, no digest.
inline std::string fwContainer(const std::vector<Part>& parts, std::uint32_t versionWord = 0x50F00005) {
  return container(parts, versionWord, 0, 1);
}

// A firewall pattern's macro part and GSS rule part with comments, blank lines and CR LF endings.
// The driver takes every macro line as it comes, so the macro part holds definitions only.
inline std::string macroText() { return "WEB = 80, 443\r\nHOSTS = 10.0.0.1, 10.0.0.2\n"; }
inline std::string ruleText() {
  return "# rules\n" + scanRule("TCP", "HOSTS", "", "", "WEB", "OUT") + "\r\n\n# between\n" +
         scanRule("UDP", "", "", "", "53", "ANY") + "\n";
}

}  // namespace qztest
