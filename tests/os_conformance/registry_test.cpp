// Registry and private-profile (INI) calls behave alike on every backend.
#include <cstring>

#include "backend.h"

namespace {

using Registry = qzconf::Backend;
// Runs one set of assertions against the registry and INI-file calls, with the backend as the test
// parameter, so a backend that answers differently fails by name. Registry tests work on real key
// handles: they get one from createKey, use it through os::registry() and close it at the end.
// They write under registryPath(), which must not exist yet when a test starts. Profile tests hold
// no handle: each call names its file in the scratch() folder, so state passes from one call to
// the next only through that file.
QZCONF_ON_EVERY_BACKEND(Registry);

using os::DWORD;

// Opens the key under the local machine root, creating it if absent, and hands the open handle to
// the caller, who must close it. The failure check is an EXPECT because gtest's fatal ASSERT
// macros only compile in functions that return void, so a failed call still returns whatever
// handle was set.
os::HKEY createKey(const std::string& path, DWORD* disposition = nullptr) {
  os::HKEY key = nullptr;
  // A local target gives the call a valid address even when the caller passed no disposition
  // pointer.
  DWORD d = 0;
  EXPECT_EQ(os::registry().RegCreateKeyExA(os::hkeyLocalMachine(), path.c_str(), 0, nullptr, 0, os::KEY_ALL_ACCESS_LIMITED,
                                           nullptr, &key, &d),
            0);
  if (disposition) *disposition = d;
  return key;
}

// Closing releases only the handle; the key itself stays, which is why the second createKey must
// report an existing key.
TEST_P(Registry, CreatingAKeyTwiceOpensTheFirst) {
  DWORD disposition = 0;
  os::HKEY key = createKey(registryPath(), &disposition);
  EXPECT_EQ(disposition, os::REG_CREATED_NEW_KEY);
  os::registry().RegCloseKey(key);
  key = createKey(registryPath(), &disposition);
  EXPECT_EQ(disposition, os::REG_OPENED_EXISTING_KEY);
  os::registry().RegCloseKey(key);

  // Opening, unlike creating, must not make the key: an absent path gives an error code as the
  // return value.
  os::HKEY missing = nullptr;
  EXPECT_EQ(os::registry().RegOpenKeyExA(os::hkeyLocalMachine(), (registryPath() + "\\Absent").c_str(), 0, os::KEY_READ,
                                         &missing),
            static_cast<os::LONG>(os::ERROR_FILE_NOT_FOUND));
}

TEST_P(Registry, ValuesKeepTypeAndBytesAndReportTheSizeTheyNeed) {
  os::HKEY key = createKey(registryPath());
  os::Registry& r = os::registry();
  const DWORD number = 0x01020304;
  ASSERT_EQ(r.RegSetValueExA(key, "Number", 0, os::REG_DWORD, reinterpret_cast<const os::BYTE*>(&number), 4), 0);
  // The stored size counts the terminator: three letters plus one zero byte make 4.
  ASSERT_EQ(r.RegSetValueExA(key, "Text", 0, os::REG_SZ, reinterpret_cast<const os::BYTE*>("abc"), 4), 0);
  // The leading zero would end a C string at length 0, so this value only survives if binary data
  // is copied by its size.
  const os::BYTE blob[3] = {0, 0xFF, 7};
  ASSERT_EQ(r.RegSetValueExA(key, "Blob", 0, os::REG_BINARY, blob, 3), 0);

  DWORD type = 0, size = 0;
  // A null data pointer with a size pointer asks only for type and size; nothing is copied.
  EXPECT_EQ(r.RegQueryValueExA(key, "Text", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, os::REG_SZ);
  EXPECT_EQ(size, 4u);

  char small[2] = {};
  // The size goes in as buffer capacity and comes out as the bytes needed: 2 goes in, the call
  // fails, and 4 comes back, so a caller can retry with enough room.
  size = sizeof small;
  EXPECT_EQ(r.RegQueryValueExA(key, "Text", nullptr, &type, reinterpret_cast<os::BYTE*>(small), &size),
            static_cast<os::LONG>(os::ERROR_MORE_DATA));
  EXPECT_EQ(size, 4u);

  DWORD value = 0;
  size = sizeof value;
  EXPECT_EQ(r.RegQueryValueExA(key, "Number", nullptr, &type, reinterpret_cast<os::BYTE*>(&value), &size), 0);
  EXPECT_EQ(type, os::REG_DWORD);
  EXPECT_EQ(value, number);

  os::BYTE got[8] = {};
  // Capacity 8 must shrink to the true length 3 on success.
  size = sizeof got;
  EXPECT_EQ(r.RegQueryValueExA(key, "Blob", nullptr, &type, got, &size), 0);
  EXPECT_EQ(type, os::REG_BINARY);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(got, blob, 3), 0);

  EXPECT_EQ(r.RegDeleteValueA(key, "Number"), 0);
  EXPECT_EQ(r.RegQueryValueExA(key, "Number", nullptr, &type, nullptr, &size),
            static_cast<os::LONG>(os::ERROR_FILE_NOT_FOUND));
  // Deleting twice is an error the second time, not a silent success.
  EXPECT_EQ(r.RegDeleteValueA(key, "Number"), static_cast<os::LONG>(os::ERROR_FILE_NOT_FOUND));
  r.RegCloseKey(key);
}

TEST_P(Registry, EnumerationListsEveryValueAndSubkeyThenNoMoreItems) {
  os::HKEY key = createKey(registryPath());
  os::Registry& r = os::registry();
  const DWORD one = 1;
  r.RegSetValueExA(key, "A", 0, os::REG_DWORD, reinterpret_cast<const os::BYTE*>(&one), 4);
  r.RegSetValueExA(key, "B", 0, os::REG_DWORD, reinterpret_cast<const os::BYTE*>(&one), 4);
  // The handle is closed at once; the subkey remains and is found by the enumeration below.
  os::registry().RegCloseKey(createKey(registryPath() + "\\Child"));

  std::vector<std::string> values;
  // The loop has no upper bound. It ends on the no-more-items code, and another error leaves the
  // test through the ASSERT, so a failing call cannot make it spin.
  for (DWORD i = 0;; ++i) {
    char name[64];
    // Set again on each pass, because the call overwrites the capacity 64 with the name's length,
    // here 1.
    DWORD nameSize = sizeof name, type = 0, dataSize = 0;
    os::LONG rc = r.RegEnumValueA(key, i, name, &nameSize, &type, nullptr, &dataSize);
    if (rc == static_cast<os::LONG>(os::ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(nameSize, std::strlen(name));
    values.emplace_back(name);
  }
  // Enumeration order is not promised, so names are compared sorted. "Child" must not show up
  // among the values.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"A", "B"}));

  char child[64];
  DWORD childSize = sizeof child;
  EXPECT_EQ(r.RegEnumKeyExA(key, 0, child, &childSize), 0);
  EXPECT_STREQ(child, "Child");
  // The previous call left 5 here, the length of "Child", so the capacity has to be restored.
  childSize = sizeof child;
  EXPECT_EQ(r.RegEnumKeyExA(key, 1, child, &childSize), static_cast<os::LONG>(os::ERROR_NO_MORE_ITEMS));
  r.RegCloseKey(key);
}

using Profile = qzconf::Backend;
QZCONF_ON_EVERY_BACKEND(Profile);

TEST_P(Profile, WrittenValuesReadBackWithoutRegardToCase) {
  std::string ini = scratch() + "Settings.ini";
  os::Profile& p = os::profile();
  ASSERT_TRUE(p.WritePrivateProfileStringA("ServiceSession", "Enable", "1", ini.c_str()));
  ASSERT_TRUE(p.WritePrivateProfileStringA("ServiceSession", "LogFolder", "C:\\Logs", ini.c_str()));
  char out[64] = {};
  // The returned length leaves out the terminator: "C:\Logs" is 7 characters.
  EXPECT_EQ(p.GetPrivateProfileStringA("servicesession", "LOGFOLDER", "", out, sizeof out, ini.c_str()), 7u);
  EXPECT_STREQ(out, "C:\\Logs");
  // The default 5 differs from the stored numbers, so falling back to it would show.
  EXPECT_EQ(p.GetPrivateProfileIntA("SERVICESESSION", "enable", 5, ini.c_str()), 1u);
  // Replacing a value keeps one entry.
  ASSERT_TRUE(p.WritePrivateProfileStringA("ServiceSession", "Enable", "0", ini.c_str()));
  EXPECT_EQ(p.GetPrivateProfileIntA("ServiceSession", "Enable", 5, ini.c_str()), 0u);
  // Deleting a key brings the default back.
  ASSERT_TRUE(p.WritePrivateProfileStringA("ServiceSession", "Enable", nullptr, ini.c_str()));
  EXPECT_EQ(p.GetPrivateProfileIntA("ServiceSession", "Enable", 5, ini.c_str()), 5u);
}

TEST_P(Profile, ReadsAHandWrittenFileAsWindowsDoes) {
  std::string ini = scratch() + "QzPfw.ini";
  // One file gathers the parsing cases: a comment line, blanks around the equals sign, a repeated
  // key, padded text, digits followed by letters, pure letters, a negative number and the same key
  // name in two sections.
  writeFile(ini, "; comment\r\n[ServiceSession]\r\nLevel = 17\r\nLevel=99\r\nName=  padded  \r\nNum=42abc\r\n"
                 "Word=abc\r\nNeg=-3\r\n[InteractiveSession]\r\nLevel=256\r\n");
  os::Profile& p = os::profile();
  EXPECT_EQ(p.GetPrivateProfileIntA("ServiceSession", "Level", 0, ini.c_str()), 17u);  // the first wins
  EXPECT_EQ(p.GetPrivateProfileIntA("InteractiveSession", "Level", 0, ini.c_str()), 256u);
  // Parsing stops at the first character that is not a digit, so "42abc" gives 42.
  EXPECT_EQ(p.GetPrivateProfileIntA("ServiceSession", "Num", 0, ini.c_str()), 42u);
  // The key exists, so text without leading digits reads as 0; the default 7 is for absent keys
  // only.
  EXPECT_EQ(p.GetPrivateProfileIntA("ServiceSession", "Word", 7, ini.c_str()), 0u);
  // The sign is honoured and the result then wraps to unsigned: -3 becomes 4294967293.
  EXPECT_EQ(p.GetPrivateProfileIntA("ServiceSession", "Neg", 0, ini.c_str()), static_cast<os::UINT>(-3));
  EXPECT_EQ(p.GetPrivateProfileIntA("ServiceSession", "Absent", 9, ini.c_str()), 9u);
  // A file that does not exist behaves like an absent key.
  EXPECT_EQ(p.GetPrivateProfileIntA("Absent", "Level", 9, (scratch() + "none.ini").c_str()), 9u);

  char out[16] = {};
  EXPECT_EQ(p.GetPrivateProfileStringA("ServiceSession", "Name", "", out, sizeof out, ini.c_str()), 6u);
  EXPECT_STREQ(out, "padded");
  EXPECT_EQ(p.GetPrivateProfileStringA("ServiceSession", "Absent", "dflt", out, sizeof out, ini.c_str()), 4u);
  EXPECT_STREQ(out, "dflt");
  char tiny[4] = {};
  // Four bytes hold three characters and the terminator, so the text is cut and the count is 3,
  // the buffer size less one.
  EXPECT_EQ(p.GetPrivateProfileStringA("ServiceSession", "Name", "", tiny, sizeof tiny, ini.c_str()), 3u);
  EXPECT_STREQ(tiny, "pad");
}

}  // namespace
