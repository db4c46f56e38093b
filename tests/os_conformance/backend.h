// The seam's conformance tests run the same bodies, written against os:: calls only, on every
// backend this build has: the emulated machine everywhere, the real Windows API on Windows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/os.h"

namespace qzconf {

// "emu" everywhere, and "win32" in the Windows build.
std::vector<std::string> backends();

class Backend : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool emulated() const { return GetParam() == "emu"; }
  // An empty folder of this test, as a Windows path ending with a backslash.
  const std::string& scratch() const { return scratch_; }
  // A registry path below HKLM\SOFTWARE of this test only, removed afterwards.
  const std::string& registryPath() const { return registryPath_; }
  // The folder where the product's modules (qzHash.dll) lie, ending with a backslash.
  const std::string& moduleFolder() const { return moduleFolder_; }
  // A file carrying a version resource with the numbers of data/version_numbers.h.
  std::string versionedFile();

  // Writes or reads a whole file through the seam.
  void writeFile(const std::string& path, const std::string& bytes);
  std::string readFile(const std::string& path);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string scratch_, registryPath_, moduleFolder_;
};

}  // namespace qzconf

// Runs the test suite `suite` (an alias of qzconf::Backend) on every backend.
#define QZCONF_ON_EVERY_BACKEND(suite)                                                \
  INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::ValuesIn(::qzconf::backends()), \
                           [](const ::testing::TestParamInfo<std::string>& i) { return i.param; })
