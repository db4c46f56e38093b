// What the application-list tests share: plain lists and format-2 containers built here, from
// the file layout, independently of the library's writers; and the library initialised on a
// fresh machine whose system takes application-list items (NT 5.1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qzwfpapi.h"
#include "support/fixture.h"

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

// A library test on NT 5.1 (platform bit 16) with the channel initialised.
class AppListTest : public LibraryTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string write(const std::string& name, const std::string& bytes);  // a file in C:\lists\, its path
  std::size_t liveBlocks() { return machine().heap().liveBlocks(); }
  std::vector<std::uint32_t> wfpCodes();
};

}  // namespace qztest
