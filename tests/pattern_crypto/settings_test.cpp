// PatternKeyBlockIv and PatternKeySelect from the machine's registry.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hex.h"
#include "pattern/crypto_envelope.h"
#include "pattern/pattern_settings.h"
#include "support/fixture.h"

namespace pattern {
namespace {

using pattern_test::ToHex;

// Checks how the two key settings travel from the registry into the envelope. Tests put values
// under kPfw in the fixture's machine, then either call ReadPatternKeys, which reads them afresh,
// or call reattach() so that the library takes them up for its own sealing and opening. The log is
// part of the result: absent values are silent, malformed ones leave one error line. The last test
// covers the text parsers without a machine.
constexpr const char* kPfw = "SOFTWARE\\Vestrix\\KPL\\PFW";
const std::string kIvText = "00112233445566778899aabbCCDDEEFF";
const std::string kIvHex = "00112233445566778899AABBCCDDEEFF";
// Sixteen raw bytes, one for each position. One of them is zero, so it must be handled by length,
// never as a C string.
const std::string kSelect = {31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 30};

std::string IvOf(const PatternKeys& k) { return ToHex(k.blockIv, 16); }
// Two pointers in braces choose the range constructor, giving the sixteen positions.
std::vector<std::int32_t> SelectOf(const PatternKeys& k) { return {k.select, k.select + 16}; }
std::vector<std::int32_t> SelectOf(const std::string& bytes) { return {bytes.begin(), bytes.end()}; }

class PatternSettings : public qztest::LibraryTest {
 protected:
  // The base set-up has to run first; clearing the log afterwards leaves only lines that the test
  // itself causes.
  void SetUp() override {
    LibraryTest::SetUp();
    clearLog();
  }
  // Both the error mark and the text must be on the same line, so an unrelated error does not
  // count.
  bool loggedError(const std::string& text) {
    for (const std::string& line : logLines())
      if (line.find(" !!! ") != std::string::npos && line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(PatternSettings, AbsentValuesTakeTheBuildDefaults) {
  const PatternKeys keys = ReadPatternKeys();
  EXPECT_EQ(IvOf(keys), IvOf(DefaultPatternKeys()));
  EXPECT_EQ(SelectOf(keys), SelectOf(DefaultPatternKeys()));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(PatternSettings, WellFormedValuesAreUsed) {
  machine().registry().setString(kPfw, "PatternKeyBlockIv", kIvText);
  machine().registry().setBinary(kPfw, "PatternKeySelect", kSelect);
  const PatternKeys keys = ReadPatternKeys();
  // The stored text mixes upper and lower case; the comparison is with the upper-case form that
  // ToHex writes.
  EXPECT_EQ(IvOf(keys), kIvHex);
  EXPECT_EQ(SelectOf(keys), SelectOf(kSelect));
  EXPECT_TRUE(logLines().empty());

  // A REG_SZ stored without its terminator reads the same.
  machine().registry().setValue(kPfw, "PatternKeyBlockIv", os::REG_SZ, kIvText);
  EXPECT_EQ(IvOf(ReadPatternKeys()), kIvHex);
}

TEST_F(PatternSettings, MalformedValuesAreLoggedAndTakeTheirDefault) {
  // One malformed value with its registry type and exact bytes, so that a wrong type and a wrong
  // length can both be expressed.
  struct Case {
    const char* what;
    const char* name;
    os::DWORD type;
    std::string bytes;
  };
  // Built by count, because a "\0" literal would convert to an empty string.
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"31 digits", "PatternKeyBlockIv", os::REG_SZ, kIvText.substr(1) + nul},
      {"33 digits", "PatternKeyBlockIv", os::REG_SZ, kIvText + "0" + nul},
      {"not a digit", "PatternKeyBlockIv", os::REG_SZ, "G" + kIvText.substr(1) + nul},
      {"0x prefix", "PatternKeyBlockIv", os::REG_SZ, "0x" + kIvText.substr(2) + nul},
      {"text after the terminator", "PatternKeyBlockIv", os::REG_SZ, kIvText.substr(0, 16) + nul + kIvText.substr(16)},
      {"binary bytes", "PatternKeyBlockIv", os::REG_BINARY, std::string(16, '\x11')},
      {"a DWORD", "PatternKeyBlockIv", os::REG_DWORD, std::string(4, '\x01')},
      {"15 positions", "PatternKeySelect", os::REG_BINARY, kSelect.substr(1)},
      {"17 positions", "PatternKeySelect", os::REG_BINARY, kSelect + std::string(1, '\x0e')},
      {"a repeated position", "PatternKeySelect", os::REG_BINARY, std::string(1, '\x00') + kSelect.substr(0, 15)},
      {"position 32", "PatternKeySelect", os::REG_BINARY, std::string(1, '\x20') + kSelect.substr(1)},
      {"position 255", "PatternKeySelect", os::REG_BINARY, std::string(1, '\xff') + kSelect.substr(1)},
      {"a string", "PatternKeySelect", os::REG_SZ, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15" + nul},
  };
  for (const Case& c : cases) {
    // Each row starts from an empty key and an empty log, so nothing carries over from the row
    // before.
    machine().registry().deleteKey(kPfw);
    clearLog();
    // The other value is well formed and still read.
    machine().registry().setString(kPfw, "PatternKeyBlockIv", kIvText);
    machine().registry().setBinary(kPfw, "PatternKeySelect", kSelect);
    // Overwrites one of the two good values just stored.
    machine().registry().setValue(kPfw, c.name, c.type, c.bytes);
    const PatternKeys keys = ReadPatternKeys();
    const bool iv = std::string(c.name) == "PatternKeyBlockIv";
    // Only the malformed setting falls back to its default; the other keeps its stored value.
    EXPECT_EQ(IvOf(keys), iv ? IvOf(DefaultPatternKeys()) : kIvHex) << c.what;
    EXPECT_EQ(SelectOf(keys), iv ? SelectOf(kSelect) : SelectOf(DefaultPatternKeys())) << c.what;
    EXPECT_TRUE(loggedError(std::string("[ReadPatternKeys] ") + c.name + " is malformed")) << c.what;
    // Exactly one line: the well-formed setting must not be logged.
    EXPECT_EQ(logLines().size(), 1u) << c.what;
  }
}

// The envelope's own keys come from the registry once per library lifetime.
TEST_F(PatternSettings, TheEnvelopeUsesTheInstallationsKeys) {
  machine().registry().setString(kPfw, "PatternKeyBlockIv", kIvText);
  machine().registry().setBinary(kPfw, "PatternKeySelect", kSelect);
  // The library reads its keys when it starts, so the values have to be in the registry before
  // this call.
  reattach();
  std::vector<std::uint8_t> body(64, 0);
  for (std::size_t i = 0; i < 50; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
  QZ_CFW_PATTERN_PART_HEADER header{};
  ASSERT_EQ(EncryptPatternPart(&header, body.data(), body.size(), 50), kPartOk);

  // Opens copies, so each attempt starts from the same sealed part. Without keys it uses the
  // overload that takes the library's own.
  auto openWith = [&](std::optional<PatternKeys> keys) {
    QZ_CFW_PATTERN_PART_HEADER h = header;
    std::vector<std::uint8_t> b = body;
    return keys ? DecryptPatternPart(&h, b.data(), b.size(), *keys) : DecryptPatternPart(&h, b.data(), b.size());
  };
  EXPECT_EQ(openWith(ReadPatternKeys()), kPartOk);
  // Confirms that the part was sealed with the registry's keys and not with the defaults.
  EXPECT_EQ(openWith(DefaultPatternKeys()), kPartDigestMismatch);

  // A changed setting counts from the next library start on.
  machine().registry().deleteKey(kPfw);
  // The values are gone from the registry, but the running library still holds the keys it read.
  EXPECT_EQ(openWith(std::nullopt), kPartOk);
  reattach();
  // After the restart the library uses the defaults, so the part sealed earlier can no longer be
  // opened. Changing these settings makes existing parts unreadable.
  EXPECT_EQ(openWith(std::nullopt), kPartDigestMismatch);
}

TEST(PatternSettingsText, SelectListsAndIvTextForTheTool) {
  std::int32_t select[16];
  ASSERT_TRUE(ParsePatternKeySelectList("31,0,1,2,3,4,5,6,7,8,9,10,11,12,13,30", select));
  EXPECT_EQ(std::vector<std::int32_t>(select, select + 16), SelectOf(kSelect));
  // Besides wrong counts, repeats and values outside 0 to 31, a trailing comma and a leading zero
  // as in "015" are refused, so each position has just one accepted spelling.
  for (const char* bad : {"", "1,2", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,14", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,32",
                          "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,", "-1,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15",
                          "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,015"})
    EXPECT_FALSE(ParsePatternKeySelectList(bad, select)) << bad;
  std::uint8_t iv[16];
  EXPECT_TRUE(ParsePatternKeyBlockIv(kIvText, iv));
  EXPECT_EQ(ToHex(iv, 16), kIvHex);
  // The text still has 32 characters, so it must be refused for the blank, not for its length.
  EXPECT_FALSE(ParsePatternKeyBlockIv(" " + kIvText.substr(1), iv));
}

}  // namespace
}  // namespace pattern
