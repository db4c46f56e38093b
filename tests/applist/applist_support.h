// What the application-list tests share: the library initialised on a fresh machine whose system
// takes application-list items (NT 5.1), and the list and container builders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qzwfpapi.h"
#include "support/fixture.h"
#include "support/pattern_builders.h"

namespace qztest {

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
