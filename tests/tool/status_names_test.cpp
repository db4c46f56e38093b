// The tool's status names against the public header, read as text: every status the header
// names is in the tool's lookup with the header's value, the lookup names nothing else, and
// every constant of a status's form stands in the header's status group.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "qzwfpapi.h"
#include "qzcfw/status.h"

namespace {

struct HeaderStatuses {
  std::map<std::string, std::int32_t> group;  // the defines of the status group
  std::map<std::string, std::string> shaped;  // every define whose value looks like a status
};

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "(-22)" and "((int32_t)0xC0000C21)", the two forms a status takes besides a plain number.
bool statusShaped(const std::string& value) {
  return (startsWith(value, "(-") || startsWith(value, "((int32_t)0x")) && value.back() == ')';
}

std::int32_t valueOf(std::string text) {
  for (const std::string strip : {"(int32_t)", "(", ")"})
    for (std::size_t at; (at = text.find(strip)) != std::string::npos;) text.erase(at, strip.size());
  std::size_t used = 0;
  const long long v = std::stoll(text, &used, 0);
  if (used != text.size()) throw std::runtime_error("not a status value: " + text);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

HeaderStatuses readHeader() {
  std::ifstream in(QZ_PUBLIC_HEADER);
  EXPECT_TRUE(in) << QZ_PUBLIC_HEADER;
  HeaderStatuses h;
  bool inGroup = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("@defgroup qz_status") != std::string::npos) inGroup = true;
    if (inGroup && line.find("/** @} */") != std::string::npos) inGroup = false;
    std::istringstream words(line);
    std::string define, name, value;
    if (!(words >> define >> name >> value) || define != "#define" || !startsWith(name, "QZ_CFW_")) continue;
    if (inGroup) h.group[name] = valueOf(value);
    if (statusShaped(value)) h.shaped[name] = value;
  }
  return h;
}

TEST(StatusNames, TheLookupHoldsEveryStatusOfTheHeaderAndNothingElse) {
  const HeaderStatuses h = readHeader();
  ASSERT_GT(h.group.size(), 40u) << "the status group was not found";
  std::map<std::string, std::int32_t> lookup;
  for (const qzcfw::NamedStatus& s : qzcfw::namedStatuses()) lookup[s.name] = s.value;
  EXPECT_EQ(lookup, h.group);
  for (const auto& [name, value] : h.group) EXPECT_STREQ(qzcfw::statusName(value), name.c_str()) << "two names for one value";
  for (const auto& [name, text] : h.shaped) EXPECT_TRUE(h.group.count(name)) << name << " " << text << " is outside the status group";
}

TEST(StatusNames, TheTextCarriesNumberAndName) {
  EXPECT_EQ(qzcfw::statusText(0), "0 (QZ_CFW_OK)");
  EXPECT_EQ(qzcfw::statusText(-22), "-22 (QZ_CFW_E_INVALID)");
  EXPECT_EQ(qzcfw::statusText(QZ_CFW_RULE_EXISTS), "-1073738719 (0xC0000C21, QZ_CFW_RULE_EXISTS)");
  EXPECT_EQ(qzcfw::statusText(-9999), "-9999");
  EXPECT_EQ(qzcfw::statusText(static_cast<std::int32_t>(0x80320009)), "-2144206839 (0x80320009)");
  EXPECT_EQ(qzcfw::statusText(5), "5");
}

}  // namespace
