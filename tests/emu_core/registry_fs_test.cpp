// The emulated registry (.reg text, value queries) and file system (wild cards, case, buffer rules).
#include <cstring>
#include <set>

#include "support/fixture.h"

namespace {

class RegistryText : public ::testing::Test {
 protected:
  emu::Faults faults;
  emu::Journal journal;
};

TEST_F(RegistryText, SaveAndLoadRoundTrip) {
  emu::Registry a(faults, journal);
  a.setDword("SOFTWARE\\Vestrix\\PFW", "Dword", 0xDEADBEEF);
  a.setString("SOFTWARE\\Vestrix\\PFW", "Text", "C:\\Program Files\\\"q\"");
  a.setString("SOFTWARE\\Vestrix\\PFW", "", "default");
  a.setString("SOFTWARE\\Vestrix\\PFW", "Name \"with\" quotes", "x");
  a.setString("SOFTWARE\\Vestrix\\PFW", "Lines", "one\r\ntwo");
  a.setBinary("SOFTWARE\\Vestrix\\PFW\\Sub", "Bytes", std::string("\x00\x01\xFF", 3));
  a.setBinary("SOFTWARE\\Vestrix\\PFW\\Sub", "NoBytes", "");
  a.setValue("SOFTWARE\\Vestrix\\PFW\\Sub", "Expand", os::REG_EXPAND_SZ, std::string("%x%\0", 4));
  a.setValue("SOFTWARE\\Vestrix\\PFW\\Sub", "ShortDword", os::REG_DWORD, "\x01\x02");
  a.setDword("SYSTEM\\Empty\\Deeper", "D", 1);
  std::string text = a.saveText();
  EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\r\n", 0), 0u);
  EXPECT_NE(text.find("\"Dword\"=dword:deadbeef\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Text\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("@=\"default\"\r\n"), std::string::npos);
  EXPECT_NE(text.find("\"Bytes\"=hex:00,01,ff\r\n"), std::string::npos);

  emu::Registry b(faults, journal);
  ASSERT_EQ(b.loadText(text), std::nullopt);
  EXPECT_EQ(b.saveText(), text);
  for (const char* name : {"Dword", "Text", "", "Name \"with\" quotes", "Lines"}) {
    auto va = a.value("SOFTWARE\\Vestrix\\PFW", name), vb = b.value("software\\vestrix\\pfw", name);
    ASSERT_TRUE(vb) << name;
    EXPECT_EQ(vb->type, va->type) << name;
    EXPECT_EQ(vb->bytes, va->bytes) << name;
  }
  for (const char* name : {"Bytes", "NoBytes", "Expand", "ShortDword"}) {
    auto va = a.value("SOFTWARE\\Vestrix\\PFW\\Sub", name), vb = b.value("SOFTWARE\\Vestrix\\PFW\\Sub", name);
    ASSERT_TRUE(vb) << name;
    EXPECT_EQ(vb->type, va->type) << name;
    EXPECT_EQ(vb->bytes, va->bytes) << name;
  }
}

// The file a kept machine writes (UTF-16, as the registry editor's) brings back every value type,
// types from hex(a) on among them, and names beyond Latin-1 apart from each other; the library's
// A functions see those through the ANSI code page.
TEST_F(RegistryText, TheFileKeepsEveryTypeAndUnicodeNames) {
  emu::Registry a(faults, journal);
  for (os::DWORD type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 0x7FFFu, 0xFFFFFFFFu})
    a.setValue("SOFTWARE\\Types", "t" + std::to_string(type), type, std::string("v\0", 2));
  a.setString("SOFTWARE\\" "\xe6\x97\xa5\xe6\x9c\xac", "\xe5\x90\x8d", "\xe5\x80\xa4 caf\xc3\xa9");  // 日本, 名, "値 café"
  a.setString("SOFTWARE\\" "\xe4\xb8\xad\xe5\x9b\xbd", "x", "y");                                     // 中国
  a.setValue("SOFTWARE\\" "\xe4\xb8\xad\xe5\x9b\xbd", "multi", os::REG_MULTI_SZ, std::string("a\0\xc3\xa9\0\0", 6));
  const std::string file = a.saveFile();
  ASSERT_EQ(file.substr(0, 2), "\xFF\xFE");
  emu::Registry b(faults, journal);
  ASSERT_EQ(b.loadText(file), std::nullopt);
  EXPECT_EQ(b.saveText(), a.saveText());
  EXPECT_EQ(b.value("SOFTWARE\\" "\xe4\xb8\xad\xe5\x9b\xbd", "x")->bytes, std::string("y\0", 2));
  EXPECT_EQ(b.value("SOFTWARE\\Types", "t11")->type, os::REG_QWORD);
  // Saved again, the types stay as they were (hex(b) is 11, not 17).
  EXPECT_NE(b.saveText().find("\"t11\"=hex(b):"), std::string::npos);
  EXPECT_NE(b.saveText().find("\"t4294967295\"=hex(ffffffff):"), std::string::npos);

  os::HKEY key = nullptr;
  char name[16] = {};
  os::DWORD size = sizeof name;
  ASSERT_EQ(b.RegOpenKeyExA(os::hkeyLocalMachine(), "SOFTWARE", 0, os::KEY_READ, &key), os::ERROR_SUCCESS);
  std::multiset<std::string> names;
  for (os::DWORD i = 0; size = sizeof name, b.RegEnumKeyExA(key, i, name, &size) == os::ERROR_SUCCESS; ++i) names.insert(name);
  b.RegCloseKey(key);
  EXPECT_EQ(names, (std::multiset<std::string>{"??", "??", "Types"}));  // two keys apart, each shown as "??"
}

// Malformed UTF-8 in marked text (a lone 0x92, a sequence cut short) is held as U+FFFD, so that the
// UTF-16 file gives back the same registry.
TEST_F(RegistryText, MalformedUtf8IsHeldAsAReplacementCharacter) {
  emu::Registry a(faults, journal);
  ASSERT_EQ(a.loadText("\xEF\xBB\xBFREGEDIT4\n[HKEY_LOCAL_MACHINE\\A\x92]\n\"v\xC3\"=\"x\"\n"), std::nullopt);
  EXPECT_TRUE(a.keyExists("A\xEF\xBF\xBD"));
  EXPECT_TRUE(a.value("A\xEF\xBF\xBD", "v\xEF\xBF\xBD"));
  emu::Registry b(faults, journal);
  ASSERT_EQ(b.loadText(a.saveFile()), std::nullopt);
  EXPECT_EQ(b.saveText(), a.saveText());
}

// The encodings a .reg file comes in: the registry editor's UTF-16LE with a byte-order mark, UTF-8
// with one (as text editors write it), each keeping names beyond Latin-1; without a mark the
// text is ANSI, as the registry editor reads a REGEDIT4 file: each byte one character, none lost.
TEST_F(RegistryText, EachEncodingReadsAsItsMarkSays) {
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac";  // 日本 in UTF-8
  const std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\" + name + "]\r\n\"v\"=\"" + name + "\"\r\n";
  emu::Registry utf16(faults, journal);
  utf16.setValue("SOFTWARE\\" + name, "v", os::REG_SZ, name + std::string(1, '\0'));
  struct Case {
    const char* what;
    std::string bytes;
    std::string key;
  };
  const Case cases[] = {
      {"UTF-16LE with a mark", utf16.saveFile(), name},
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + text, name},
      {"no mark: ANSI", text, emu::narrow(emu::widen(name))},
  };
  for (const Case& c : cases) {
    emu::Registry r(faults, journal);
    ASSERT_EQ(r.loadText(c.bytes), std::nullopt) << c.what;
    ASSERT_TRUE(r.value("SOFTWARE\\" + c.key, "v")) << c.what;
    EXPECT_EQ(r.value("SOFTWARE\\" + c.key, "v")->bytes, c.key + std::string(1, '\0')) << c.what;
    emu::Registry again(faults, journal);
    ASSERT_EQ(again.loadText(r.saveFile()), std::nullopt) << c.what;
    EXPECT_EQ(again.saveText(), r.saveText()) << c.what;
  }
}

TEST_F(RegistryText, LoadAppliesDeletionsContinuationsAndOldHeaders) {
  emu::Registry r(faults, journal);
  r.setDword("SOFTWARE\\Old", "A", 1);
  r.setDword("SOFTWARE\\Keep", "Gone", 1);
  r.setDword("SOFTWARE\\Keep", "Stays", 2);
  ASSERT_EQ(r.loadText("\xEF\xBB\xBFREGEDIT4\r\n"
                       "\r\n"
                       "; a comment\r\n"
                       "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n"
                       "[hkey_local_machine\\SOFTWARE\\Keep]\r\n"
                       "\"Gone\"=-\r\n"
                       "\"Bin\"=hex:01,02,\\\r\n"
                       "  03,04\r\n"),
            std::nullopt);
  EXPECT_FALSE(r.keyExists("SOFTWARE\\Old"));
  EXPECT_FALSE(r.value("SOFTWARE\\Keep", "Gone"));
  EXPECT_TRUE(r.value("SOFTWARE\\Keep", "Stays"));
  ASSERT_TRUE(r.value("SOFTWARE\\Keep", "Bin"));
  EXPECT_EQ(r.value("SOFTWARE\\Keep", "Bin")->bytes, "\x01\x02\x03\x04");
}

TEST_F(RegistryText, MalformedTextNamesItsLineAndChangesNothing) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\r\n\"Fine\"=dword:00000001\r\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "line 1: empty text"},
      {"not a registry file\r\n", "line 1: not registry text"},
      {header + "[HKEY_CURRENT_USER\\X]\r\n", "line 3: key outside HKEY_LOCAL_MACHINE"},
      {header + "[HKEY_LOCAL_MACHINEX]\r\n", "line 3: key outside HKEY_LOCAL_MACHINE"},
      {header + "[HKEY_LOCAL_MACHINE\\X\r\n", "line 3: malformed key line"},
      {header + "\"A\"=dword:1\r\n", "line 3: value before any key"},
      {header + key + "\"A\"=dword:xyz\r\n", "line 5: malformed dword"},
      {header + key + "\"A\"=dword:123456789\r\n", "line 5: malformed dword"},
      {header + key + "\"A\"=\"open\r\n", "line 5: malformed string"},
      {header + key + "\"A\"=\"a\" trailing\r\n", "line 5: malformed string"},
      {header + key + "\"A\"=hex:0g\r\n", "line 5: malformed hex bytes"},
      {header + key + "\"A\"=hex(zz):00\r\n", "line 5: malformed hex type"},
      {header + key + "\"A\"=bogus\r\n", "line 5: unknown value data"},
      {header + key + "\"A\"\r\n", "line 5: missing '='"},
      {header + key + "A=dword:1\r\n", "line 5: malformed value name"},
      {header + key + "\"B\"=hex:01,\\\r\n  02\r\n\"C\"=bogus\r\n", "line 7: unknown value data"},
      {header + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\"A\"=dword:1\r\n", "line 4: value under a deleted key"},
  };
  for (const Case& c : cases) {
    emu::Registry r(faults, journal);
    r.setDword("SOFTWARE\\Old", "A", 7);
    std::string before = r.saveText();
    EXPECT_EQ(r.loadText(c.text), c.error) << c.text;
    EXPECT_EQ(r.saveText(), before) << c.text;
  }
}

class Machine : public qztest::MachineTest {};

TEST_F(Machine, RegQueryValueSizeRules) {
  machine().registry().setString("SOFTWARE\\Q", "Text", "hello");  // 6 bytes with the terminator
  os::Registry& reg = os::registry();
  os::HKEY key = nullptr;
  ASSERT_EQ(reg.RegOpenKeyExA(os::hkeyLocalMachine(), "software\\q", 0, os::KEY_READ, &key), 0);
  os::DWORD type = 0, size = 0;
  EXPECT_EQ(reg.RegQueryValueExA(key, "TEXT", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, os::REG_SZ);
  EXPECT_EQ(size, 6u);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  size = 5;
  EXPECT_EQ(reg.RegQueryValueExA(key, "Text", nullptr, &type, reinterpret_cast<os::BYTE*>(buf), &size),
            static_cast<os::LONG>(os::ERROR_MORE_DATA));
  EXPECT_EQ(size, 6u);
  size = 6;
  EXPECT_EQ(reg.RegQueryValueExA(key, "Text", nullptr, &type, reinterpret_cast<os::BYTE*>(buf), &size), 0);
  EXPECT_EQ(std::string(buf, 7), std::string("hello\0x", 7));
  EXPECT_EQ(reg.RegQueryValueExA(key, "Text", nullptr, &type, reinterpret_cast<os::BYTE*>(buf), nullptr),
            static_cast<os::LONG>(os::ERROR_INVALID_PARAMETER));
  EXPECT_EQ(reg.RegQueryValueExA(key, "Text", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(reg.RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, &size), static_cast<os::LONG>(os::ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reg.RegCloseKey(key), 0);
  EXPECT_EQ(reg.RegQueryValueExA(key, "Text", nullptr, &type, nullptr, &size), static_cast<os::LONG>(os::ERROR_INVALID_HANDLE));

  ASSERT_EQ(reg.RegOpenKeyExA(os::hkeyLocalMachine(), "SOFTWARE\\Q", 0, os::KEY_SET_VALUE, &key), 0);
  EXPECT_EQ(reg.RegQueryValueExA(key, "Text", nullptr, &type, nullptr, &size), static_cast<os::LONG>(os::ERROR_ACCESS_DENIED));
  reg.RegCloseKey(key);
  EXPECT_EQ(reg.RegOpenKeyExA(os::hkeyLocalMachine(), "SOFTWARE\\Absent", 0, os::KEY_READ, &key),
            static_cast<os::LONG>(os::ERROR_FILE_NOT_FOUND));
}

TEST_F(Machine, FindFirstFileWildCards) {
  for (const char* f : {"a.txt", "B.TXT", "c.log", "readme", "ab.txt.bak"})
    machine().fs().writeFile(std::string("C:\\Data\\") + f, "x");
  machine().fs().writeFile("C:\\Data\\sub\\inner.txt", "x");
  auto find = [](const std::string& pattern) {
    std::vector<std::string> names;
    os::WIN32_FIND_DATAA d{};
    os::HANDLE h = os::files().FindFirstFileA(pattern.c_str(), &d);
    if (h == os::invalidHandle()) return std::vector<std::string>{"error " + std::to_string(os::kernel().GetLastError())};
    do names.push_back(d.cFileName + std::string(d.dwFileAttributes & os::FILE_ATTRIBUTE_DIRECTORY ? "/" : ""));
    while (os::files().FindNextFileA(h, &d));
    EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_NO_MORE_FILES);
    EXPECT_TRUE(os::files().FindClose(h));
    return names;
  };
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    V expected;
  };
  const Case cases[] = {
      {"C:\\Data\\*.txt", V{"a.txt", "B.TXT"}},
      {"c:\\DATA\\*.TXT", V{"a.txt", "B.TXT"}},
      {"C:\\Data\\?.*", V{"a.txt", "B.TXT", "c.log"}},
      {"C:\\Data\\*.*", V{"a.txt", "ab.txt.bak", "B.TXT", "c.log", "readme", "sub/"}},
      {"C:\\Data\\*", V{"a.txt", "ab.txt.bak", "B.TXT", "c.log", "readme", "sub/"}},
      {"C:\\Data\\SUB", V{"sub/"}},
      {"C:\\Data\\a*t", V{"a.txt"}},
      {"C:\\Data\\*.exe", V{"error 2"}},
      {"C:\\Nowhere\\*.txt", V{"error 3"}},
      {"Q:\\Data\\*", V{"error 3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(find(c.pattern), c.expected) << c.pattern;
}

TEST_F(Machine, PathsIgnoreCase) {
  machine().fs().writeFile("C:\\Data\\Mixed\\File.Bin", "abc");
  EXPECT_EQ(os::files().GetFileAttributesA("c:\\data\\MIXED"), os::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(os::files().GetFileAttributesA("C:/data/mixed/../Mixed/./file.bin"), os::FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(os::files().GetFileAttributesA("C:\\data\\mixed\\absent"), os::INVALID_FILE_ATTRIBUTES);
  os::FILE* f = os::files().fopen("C:\\DATA\\MIXED\\FILE.BIN", "rb");
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  EXPECT_EQ(os::files().fread(buf, 1, sizeof buf, f), 3u);
  EXPECT_EQ(std::string(buf), "abc");
  EXPECT_EQ(os::files().fclose(f), 0);
  EXPECT_EQ(machine().fs().readFile("c:\\data\\mixed\\file.bin"), "abc");
}

// GetShortPathNameA asks for room with the terminator; GetModuleFileNameA cuts and says so.
TEST_F(Machine, PathBufferRules) {
  const std::string path = machine().identity().hostExecutable;
  const auto n = static_cast<os::DWORD>(path.size());
  char buf[300];
  struct ShortCase {
    os::DWORD size;
    os::DWORD result;
    bool written;
  };
  for (const ShortCase& c : {ShortCase{n + 1, n, true}, ShortCase{n, n + 1, false}, ShortCase{1, n + 1, false}}) {
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(os::files().GetShortPathNameA(path.c_str(), buf, c.size), c.result) << c.size;
    EXPECT_EQ(std::string(buf, c.written ? n + 1 : 1), c.written ? path + '\0' : std::string("x")) << c.size;
  }
  EXPECT_EQ(os::files().GetShortPathNameA(path.c_str(), nullptr, 0), n + 1);
  EXPECT_EQ(os::files().GetShortPathNameA("C:\\Absent\\x.exe", buf, sizeof buf), 0u);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_FILE_NOT_FOUND);

  struct ModuleCase {
    os::DWORD size;
    os::DWORD result;
    std::string text;
    os::DWORD error;
  };
  for (const ModuleCase& c : {ModuleCase{n + 1, n, path, 0}, ModuleCase{n, n, path.substr(0, n - 1), os::ERROR_INSUFFICIENT_BUFFER},
                              ModuleCase{1, 1, "", os::ERROR_INSUFFICIENT_BUFFER},
                              ModuleCase{0, 0, "x", os::ERROR_INSUFFICIENT_BUFFER}}) {
    std::memset(buf, 'x', sizeof buf);
    buf[sizeof buf - 1] = '\0';
    os::kernel().SetLastError(0);
    EXPECT_EQ(os::files().GetModuleFileNameA(nullptr, buf, c.size), c.result) << c.size;
    EXPECT_EQ(std::string(buf).substr(0, c.size == 0 ? 1 : std::string::npos), c.text) << c.size;
    EXPECT_EQ(os::kernel().GetLastError(), c.error) << c.size;
  }
  os::HMODULE hash = os::modules().LoadLibraryA("qzhash.dll");
  ASSERT_NE(hash, nullptr);
  os::DWORD length = os::files().GetModuleFileNameA(hash, buf, sizeof buf);
  EXPECT_EQ(length, std::strlen(buf));
  EXPECT_EQ(std::string(buf), machine().identity().hostFolder() + "qzhash.dll");
  os::modules().FreeLibrary(hash);
  EXPECT_EQ(os::files().GetModuleFileNameA(hash, buf, sizeof buf), 0u);
  EXPECT_EQ(os::kernel().GetLastError(), os::ERROR_MOD_NOT_FOUND);
}

}  // namespace
