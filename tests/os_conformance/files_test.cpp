// Files, directory search, version resources, DOS device and module names behave alike on every
// backend.
#include <algorithm>
#include <cstring>

#include "backend.h"
#include "support/wine.h"
#include "version_numbers.h"

namespace {

using Files = qzconf::Backend;
QZCONF_ON_EVERY_BACKEND(Files);

using os::DWORD;

TEST_P(Files, BinaryFilesKeepEveryByteAndSeekAsTheRunTimeDoes) {
  std::string path = scratch() + "data.bin";
  const std::string bytes("\x00\x01\r\n\x1a\xff tail", 10);
  writeFile(path, bytes);
  EXPECT_EQ(readFile(path), bytes);

  os::Files& f = os::files();
  os::FILE* s = f.fopen(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(f.fseek(s, 0, os::SEEK_END_), 0);
  EXPECT_EQ(f.ftell(s), 10);
  EXPECT_EQ(f.fseek(s, 4, os::SEEK_SET_), 0);
  char c = 0;
  EXPECT_EQ(f.fread(&c, 1, 1, s), 1u);
  EXPECT_EQ(c, '\x1a');
  char rest[100];
  EXPECT_EQ(f.fread(rest, 1, sizeof rest, s), 5u);  // a short read at the end
  f.fclose(s);

  EXPECT_EQ(f.remove(path.c_str()), 0);
  EXPECT_EQ(f.fopen(path.c_str(), "rb"), nullptr);
  EXPECT_NE(f.remove(path.c_str()), 0);
}

// Text mode as the Windows run-time has it: LF written as CR LF; CR LF read as LF, a lone CR
// kept; a Ctrl-Z ends what a text read returns.
TEST_P(Files, TextModeTranslatesLineEndsAndEndsAtCtrlZ) {
  os::Files& f = os::files();
  std::string path = scratch() + "text.txt";
  for (const char* mode : {"wt", "w+t"}) {
    os::FILE* s = f.fopen(path.c_str(), mode);
    ASSERT_NE(s, nullptr) << mode;
    EXPECT_EQ(f.fwrite("a\nb\r\n\n", 1, 6, s), 6u) << mode;
    f.fclose(s);
    EXPECT_EQ(readFile(path), "a\r\nb\r\r\n\r\n") << mode;
  }
  writeFile(path, std::string("one\r\ntwo\rthree\n\x1a after", 22));
  for (const char* mode : {"rt", "r+t"}) {
    os::FILE* s = f.fopen(path.c_str(), mode);
    ASSERT_NE(s, nullptr) << mode;
    char buffer[64] = {};
    EXPECT_EQ(f.fread(buffer, 1, sizeof buffer, s), 14u) << mode;
    EXPECT_EQ(std::string(buffer, 14), "one\ntwo\rthree\n") << mode;
    EXPECT_EQ(f.fread(buffer, 1, sizeof buffer, s), 0u) << mode;  // still at the Ctrl-Z
    f.fclose(s);
  }
  os::FILE* s = f.fopen(path.c_str(), "rb");
  ASSERT_NE(s, nullptr);
  char buffer[64] = {};
  EXPECT_EQ(f.fread(buffer, 1, sizeof buffer, s), 22u);  // binary: every byte
  f.fclose(s);
  f.remove(path.c_str());
}

TEST_P(Files, MoveReplacesAnExistingFileOnlyWhenAsked) {
  os::Files& f = os::files();
  std::string from = scratch() + "new.ptn", to = scratch() + "old.ptn";
  writeFile(from, "new");
  writeFile(to, "old");
  EXPECT_FALSE(f.MoveFileExA(from.c_str(), to.c_str(), 0));
  EXPECT_EQ(readFile(to), "old");
  EXPECT_TRUE(f.MoveFileExA(from.c_str(), to.c_str(), os::MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(readFile(to), "new");
  EXPECT_EQ(f.fopen(from.c_str(), "rb"), nullptr);
  EXPECT_FALSE(f.MoveFileExA(from.c_str(), to.c_str(), os::MOVEFILE_REPLACE_EXISTING));
  f.remove(to.c_str());
}

TEST_P(Files, SearchMatchesWildCardsWithoutRegardToCaseAndEndsWithNoMoreFiles) {
  for (const char* name : {"alpha.ptn", "BETA.PTN", "gamma.txt", "a1.ptn"}) writeFile(scratch() + name, "x");
  os::Files& f = os::files();
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  } cases[] = {
      {"*.ptn", {"BETA.PTN", "a1.ptn", "alpha.ptn"}},
      {"?1.PTN", {"a1.ptn"}},
      {"gamma.*", {"gamma.txt"}},
  };
  for (const Case& c : cases) {
    os::WIN32_FIND_DATAA data{};
    os::HANDLE h = f.FindFirstFileA((scratch() + c.pattern).c_str(), &data);
    ASSERT_NE(h, os::invalidHandle()) << c.pattern;
    std::vector<std::string> found;
    do {
      found.emplace_back(data.cFileName);
      EXPECT_EQ(data.nFileSizeLow, 1u);
      EXPECT_EQ(data.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY, 0u);
    } while (f.FindNextFileA(h, &data));
    EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_NO_MORE_FILES);
    EXPECT_TRUE(f.FindClose(h));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.names) << c.pattern;
  }
  os::WIN32_FIND_DATAA data{};
  EXPECT_EQ(f.FindFirstFileA((scratch() + "*.none").c_str(), &data), os::invalidHandle());
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_FILE_NOT_FOUND);
}

TEST_P(Files, AttributesTellFoldersFromFilesAndMissingPaths) {
  writeFile(scratch() + "file.txt", "x");
  os::Files& f = os::files();
  std::string folder = scratch().substr(0, scratch().size() - 1);
  EXPECT_NE(f.GetFileAttributesA(folder.c_str()) & os::FILE_ATTRIBUTE_DIRECTORY, 0u);
  DWORD file = f.GetFileAttributesA((scratch() + "FILE.TXT").c_str());
  ASSERT_NE(file, os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(file & os::FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(f.GetFileAttributesA((scratch() + "absent.txt").c_str()), os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(f.GetFileAttributesA((scratch() + "absent\\file.txt").c_str()), os::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_PATH_NOT_FOUND);
}

TEST_P(Files, TheFixedVersionBlockOfAVersionResourceIsRead) {
  std::string path = versionedFile();
  os::Files& f = os::files();
  DWORD handle = 7;
  DWORD size = f.GetFileVersionInfoSizeA(path.c_str(), &handle);
  ASSERT_GT(size, 0u) << "error " << os::kernel().GetLastError();
  EXPECT_EQ(handle, 0u);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(f.GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
  void* value = nullptr;
  os::UINT length = 0;
  ASSERT_TRUE(f.VerQueryValueA(block.data(), "\\", &value, &length));
  ASSERT_EQ(length, sizeof(os::VS_FIXEDFILEINFO));
  os::VS_FIXEDFILEINFO info;
  std::memcpy(&info, value, sizeof info);
  const std::uint32_t file[] = {QZCONF_FILE_VERSION}, product[] = {QZCONF_PRODUCT_VERSION};
  EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info.dwFileVersionMS, file[0] << 16 | file[1]);
  EXPECT_EQ(info.dwFileVersionLS, file[2] << 16 | file[3]);
  EXPECT_EQ(info.dwProductVersionMS, product[0] << 16 | product[1]);
  EXPECT_EQ(info.dwProductVersionLS, product[2] << 16 | product[3]);

  EXPECT_EQ(f.GetFileVersionInfoSizeA((scratch() + "absent.dll").c_str(), &handle), 0u);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_FILE_NOT_FOUND);
}

TEST_P(Files, DosDevicesNameDriveCAsAVolumeAndNoUnknownDrive) {
  char16_t target[260] = {};
  DWORD n = os::files().QueryDosDeviceW(u"C:", target, 260);
  ASSERT_GT(n, 0u);
  std::u16string name(target);
  EXPECT_EQ(name.rfind(u"\\Device\\", 0), 0u);
  EXPECT_EQ(n, name.size() + 2);  // the list ends with two terminators
  EXPECT_EQ(os::files().QueryDosDeviceW(u"B:", target, 260), 0u);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_FILE_NOT_FOUND);
}

TEST_P(Files, TheModuleFileNameIsTheExecutablesAndTruncatesWhenTooLong) {
  char path[os::MAX_PATH] = {};
  DWORD n = os::files().GetModuleFileNameA(nullptr, path, os::MAX_PATH);
  ASSERT_GT(n, 4u);
  EXPECT_EQ(n, std::strlen(path));
  std::string lowered(path);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lowered.substr(n - 4), ".exe");
  EXPECT_EQ(lowered[1], ':');

  char small[4] = {};
  os::kernel().SetLastError(0);
  EXPECT_EQ(os::files().GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_INSUFFICIENT_BUFFER);
  if (!emulated() && qztest::underWine())
    GTEST_SKIP() << "Wine " << qztest::wineVersion()
                 << " leaves a truncated module name unterminated, as Windows XP did; Vista and later terminate it";
  EXPECT_EQ(small[3], '\0');
}

TEST_P(Files, AShortPathOfEightThreeNamesIsTheSamePath) {
  writeFile(scratch() + "QzPfw.ini", "x");
  std::string path = scratch() + "QzPfw.ini";
  char out[os::MAX_PATH] = {};
  DWORD n = os::files().GetShortPathNameA(path.c_str(), out, os::MAX_PATH);
  ASSERT_GT(n, 0u);
  // Names that already fit 8.3 stay as they are (the test folder itself is such a name).
  EXPECT_EQ(std::string(out, n).substr(n - 10), "\\QzPfw.ini");
  char small[4] = {};
  EXPECT_EQ(os::files().GetShortPathNameA(path.c_str(), small, sizeof small), n + 1);  // the size it needs
  EXPECT_EQ(os::files().GetShortPathNameA((scratch() + "absent.ini").c_str(), out, os::MAX_PATH), 0u);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_FILE_NOT_FOUND);
}

TEST_P(Files, ALongNameGetsAWindowsShortName) {
  if (!emulated() && qztest::underWine())
    GTEST_SKIP() << "Wine " << qztest::wineVersion()
                 << " makes its own short names (A_LO~A1M style hashes), not Windows' ALONGN~1";
  writeFile(scratch() + "A long name.ini", "x");
  char out[os::MAX_PATH] = {};
  DWORD n = os::files().GetShortPathNameA((scratch() + "A long name.ini").c_str(), out, os::MAX_PATH);
  ASSERT_GT(n, 0u);
  std::string shortName = std::string(out, n).substr(std::string(out, n).find_last_of('\\') + 1);
  // Windows gives ALONGN~1.INI when 8.3 names are made on the volume; the emulator keeps the
  // long name, which Windows also does on volumes without 8.3 names.
  EXPECT_TRUE(shortName == "ALONGN~1.INI" || shortName == "A long name.ini") << shortName;
}

}  // namespace
