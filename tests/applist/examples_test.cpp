// The shipped example lists: the packed common and OEM lists load and read back as their readable
// item lists say.
#include <fstream>
#include <sstream>

#include "applist_support.h"

namespace qztest {
namespace {

struct TextItem {
  std::uint32_t id, action;
  std::uint16_t platforms;
  std::string hash;  // 20 bytes
  std::string name;
};

std::string hostFile(const std::string& relative) {
  std::ifstream in(std::string(QZ_EXAMPLES_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The readable form: "kind K", "version V", then "id action platforms sha1 name path" lines.
std::vector<TextItem> readItems(const std::string& text) {
  std::vector<TextItem> items;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("kind", 0) == 0 || line.rfind("version", 0) == 0) continue;
    std::istringstream s(line);
    TextItem item{};
    std::string action, platforms, hash;
    s >> item.id >> action >> platforms >> hash >> item.name;
    item.action = action == "permit" ? 1 : 2;
    item.platforms = static_cast<std::uint16_t>(std::stoul(platforms, nullptr, 16));
    for (std::size_t i = 0; i < 20; ++i) item.hash.push_back(static_cast<char>(std::stoul(hash.substr(2 * i, 2), nullptr, 16)));
    items.push_back(item);
  }
  return items;
}

TEST_F(AppListTest, TheExampleListsLoadAndReadBack) {
  machine().fs().writeFile("C:\\lists\\applist_common.ptn", hostFile("applist_common.ptn"));
  machine().fs().writeFile("C:\\oem\\applist_oem.ptn", hostFile("oem/applist_oem.ptn"));
  std::vector<TextItem> expected = readItems(hostFile("applist_common.txt"));
  for (const TextItem& i : readItems(hostFile("oem/applist_oem.txt"))) expected.push_back(i);
  ASSERT_EQ(expected.size(), 6u);

  ASSERT_EQ(qzCfwAppListLoadPatternFileEx("C:\\lists\\applist_common.ptn", "C:\\oem\\"), 0);
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] Common AppList loaded (ver=3): C:\\lists\\applist_common.ptn"));
  EXPECT_TRUE(logged("[qzCfwAppListLoadPatternFileEx] OEM AppList loaded (ver=7): C:\\oem\\applist_oem.ptn"));
  EXPECT_TRUE(logged("[CallBackReturnItem] add item, name=cfwsk_update.exe, action=1"));

  QZ_CFW_APPLIST_DRIVER_ITEM* items = nullptr;
  std::uint32_t count = 0;
  ASSERT_EQ(qzCfwGetAppListItems(&items, &count), 0);
  ASSERT_EQ(count, expected.size()) << "every example item applies to NT 5.1";
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(items[i].id, expected[i].id);
    EXPECT_EQ(items[i].action, expected[i].action);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(items[i].hash), 20), expected[i].hash);
    std::string name;
    for (std::size_t k = 0; k < 64 && items[i].name[k] != 0; ++k) name.push_back(static_cast<char>(items[i].name[k]));
    EXPECT_EQ(name, expected[i].name);
  }
  qzCfwFree(items);
  std::uint32_t version = 0;
  EXPECT_EQ(qzCfwAppListGetPatternVer(&version, nullptr), 0);
  EXPECT_EQ(version, 3u);
}

}  // namespace
}  // namespace qztest
