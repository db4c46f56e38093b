#include "applist_support.h"

#include "events/event_mgr.h"

namespace qztest {

void AppListTest::SetUp() {
  machine().identity().majorVersion = 5;
  machine().identity().minorVersion = 1;
  LibraryTest::SetUp();
  ASSERT_EQ(qzCfwChannelInitialize(), 0);
  machine().qzwfp().clearJournal();
  clearLog();
}

void AppListTest::TearDown() {
  while (events::gInitCount.load() > 0) qzCfwChannelFinalize();
  LibraryTest::TearDown();
}

std::string AppListTest::write(const std::string& name, const std::string& bytes) {
  std::string path = "C:\\lists\\" + name;
  machine().fs().writeFile(path, bytes);
  return path;
}

std::vector<std::uint32_t> AppListTest::wfpCodes() {
  std::vector<std::uint32_t> codes;
  for (const auto& f : machine().qzwfp().frames()) codes.push_back(f.code);
  return codes;
}

}  // namespace qztest
