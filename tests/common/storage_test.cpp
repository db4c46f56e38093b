// The settings storage: INI files as Windows reads them, registry values by type and size, and
// the codes every failure carries.
#include <functional>
#include <memory>

#include "common/storage.h"
#include "emu/security.h"
#include "support/fixture.h"

namespace {

using QzCommon::Storage::Exception;
using QzCommon::Storage::IniFile;
using QzCommon::Storage::Key;
using QzCommon::Storage::Registry;

constexpr const char* kIniSource = "src/Common/srclib/QzComn_IniFile";
constexpr const char* kRegistrySource = "src/Common/srclib/QzComn_Registry";

// The code of the storage exception `f` throws, and its source file; 0 when it throws none.
std::pair<std::uint32_t, std::string> thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return {e->code(), e->file()};
  }
  return {0, ""};
}

class IniTest : public qztest::MachineTest {
 protected:
  static constexpr const char* kFolder = "C:\\Data";
  Key key(const std::string& file = "test.ini") const {
    Key k;
    k.kind = QzCommon::Storage::kIniFile;
    k.folder = kFolder;  // no backslash: the storage adds one
    k.fileOrPath = file;
    return k;
  }
  void write(const std::string& text) { machine().fs().writeFile(std::string(kFolder) + "\\test.ini", text); }
  std::string text() { return machine().fs().readFile(std::string(kFolder) + "\\test.ini").value_or("<none>"); }
  unsigned stringReads() { return machine().faults().calls("GetPrivateProfileStringA"); }
};

TEST_F(IniTest, ReadsAsWindowsDoes) {
  write(
      "Orphan=1\r\n"
      "[Settings]\r\n"
      "Enable=1\r\n"
      "ENABLE=2\r\n"
      "  Level = 16  \r\n"
      "Quoted=\"a b\"\r\n"
      "Single='c'\r\n"
      "Empty=\r\n"
      "Hex=0x1F\r\n"
      "Trailing=55zz\r\n"
      "Word=abc\r\n"
      "; Comment=3\r\n"
      "[settings]\r\n"
      "Second=5\r\n"
      "[Other]\r\n"
      "Enable=9\r\n");
  IniFile ini;
  ASSERT_TRUE(ini.Open(key(), "SETTINGS"));
  struct IntCase {
    const char* name;
    std::uint32_t def, expected;
  };
  for (const IntCase& c : {IntCase{"enable", 7, 1}, IntCase{"LEVEL", 7, 16}, IntCase{"Hex", 7, 31},
                           IntCase{"Trailing", 7, 55}, IntCase{"Word", 7, 0}, IntCase{"Empty", 7, 7},
                           IntCase{"Missing", 7, 7}, IntCase{"Second", 7, 7}, IntCase{"Orphan", 7, 7},
                           IntCase{"Comment", 7, 7}})
    EXPECT_EQ(ini.ReadInt(c.name, c.def), c.expected) << c.name;
  struct StringCase {
    const char* name;
    const char* def;
    const char* expected;
  };
  for (const StringCase& c : {StringCase{"Level", "d", "16"}, StringCase{"Quoted", "d", "a b"},
                              StringCase{"Single", "d", "c"}, StringCase{"Empty", "d", ""},
                              StringCase{"Missing", "d", "d"}, StringCase{"Missing", "d  ", "d"},
                              StringCase{"Second", "", ""}})
    EXPECT_EQ(ini.ReadString(c.name, c.def), c.expected) << c.name;
  IniFile other;
  ASSERT_TRUE(other.Open(key("TEST.INI"), "other"));
  EXPECT_EQ(other.ReadInt("enable", 0), 9u);
}

TEST_F(IniTest, AMissingFileGivesTheDefaults) {
  IniFile ini;
  ASSERT_TRUE(ini.Open(key("absent.ini"), "Settings"));
  EXPECT_EQ(ini.ReadInt("Enable", 42), 42u);
  EXPECT_EQ(ini.ReadString("LogPrefix", "jlx"), "jlx");
  EXPECT_FALSE(machine().fs().exists(std::string(kFolder) + "\\absent.ini"));
}

TEST_F(IniTest, ALongValueIsReadAgainWithMoreRoom) {
  struct Case {
    std::size_t length;
    unsigned reads;
  };
  for (const Case& c : {Case{254, 1}, Case{255, 2}, Case{256, 2}, Case{510, 2}, Case{511, 3}, Case{2000, 8}}) {
    std::string value(c.length, 'v');
    value[0] = 'A';
    value.back() = 'Z';
    write("[S]\r\nName=" + value + "\r\n");
    IniFile ini;
    ASSERT_TRUE(ini.Open(key(), "S"));
    unsigned before = stringReads();
    EXPECT_EQ(ini.ReadString("Name", ""), value) << c.length;
    EXPECT_EQ(stringReads() - before, c.reads) << c.length;
  }
  // A long default is read the same way.
  std::string def(300, 'd');
  IniFile ini;
  ASSERT_TRUE(ini.Open(key(), "S"));
  EXPECT_EQ(ini.ReadString("Missing", def), def);
}

TEST_F(IniTest, EmptyPathSectionOrNameIsBadArguments) {
  struct Case {
    const char* what;
    std::function<void()> call;
  };
  Key noFile;
  noFile.kind = QzCommon::Storage::kIniFile;
  const Case cases[] = {
      {"empty section", [&] { IniFile().Open(key(), ""); }},
      {"empty key", [&] { IniFile().Open(noFile, "S"); }},
      {"empty name", [&] { IniFile i; i.Open(key(), "S"); i.ReadInt("", 0); }},
      {"string, empty name", [&] { IniFile i; i.Open(key(), "S"); i.ReadString("", ""); }},
      {"write, empty name", [&] { IniFile i; i.Open(key(), "S"); i.WriteInt("", 1); }},
      {"not open", [&] { IniFile().ReadInt("Enable", 0); }},
      {"after close", [&] { IniFile i; i.Open(key(), "S"); i.Close(0); i.ReadString("Enable", ""); }},
      {"flush, not open", [&] { IniFile().Flush(); }},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thrown(c.call), std::make_pair(std::uint32_t{160}, std::string(kIniSource))) << c.what;
  IniFile i;
  std::uint32_t error = 0;
  EXPECT_EQ(i.ReadIntNoThrow("Enable", 5, &error), 5u);
  EXPECT_EQ(error, 160u);
  EXPECT_EQ(i.ReadStringNoThrow("Enable", "d", nullptr), "d");
}

TEST_F(IniTest, WritesCreateTheFileAndReadBack) {
  machine().fs().writeFile(std::string(kFolder) + "\\other.txt", "");  // the folder must exist
  IniFile ini;
  ASSERT_TRUE(ini.Create(key(), "New"));
  EXPECT_FALSE(machine().fs().exists(std::string(kFolder) + "\\test.ini"));
  EXPECT_TRUE(ini.WriteInt("Big", 4294967295u));
  EXPECT_TRUE(ini.WriteString("Text", "hello"));
  EXPECT_TRUE(ini.WriteString("text", "again"));  // the same key, whatever its case
  EXPECT_EQ(text(), "[New]\r\nBig=4294967295\r\nText=again\r\n");
  EXPECT_EQ(ini.ReadInt("BIG", 0), 4294967295u);
  const int flush = 1;
  EXPECT_TRUE(ini.Close(flush));
  EXPECT_EQ(thrown([&] { ini.ReadInt("Big", 0); }).first, 160u);
}

TEST_F(IniTest, AWriteThatFailsCarriesTheSystemCode) {
  Key k = key();
  k.folder = "C:\\No\\Such\\Folder\\";
  IniFile ini;
  ASSERT_TRUE(ini.Open(k, "S"));
  EXPECT_EQ(thrown([&] { ini.WriteString("A", "b"); }), std::make_pair(std::uint32_t{3}, std::string(kIniSource)));
  machine().fs().writeFile(std::string(kFolder) + "\\other.txt", "");
  ASSERT_TRUE(ini.Open(key(), "S"));
  machine().faults().failNth("WritePrivateProfileStringA", 1, os::ERROR_ACCESS_DENIED);
  EXPECT_EQ(thrown([&] { ini.WriteInt("A", 1); }).first, 5u);
  EXPECT_EQ(text(), "<none>");
}

class RegistryTest : public qztest::MachineTest {
 protected:
  static constexpr const char* kPath = "SOFTWARE\\Vestrix\\Test";
  Key key() const {
    Key k;
    k.kind = QzCommon::Storage::kRegistryKey;
    k.root = os::hkeyLocalMachine();
    k.fileOrPath = "SOFTWARE\\Vestrix";
    return k;
  }
  emu::Registry& reg() { return machine().registry(); }
};

TEST_F(RegistryTest, ReadIntWantsAFourByteDword) {
  reg().setDword(kPath, "Dword", 0xA1B2C3D4);
  reg().setString(kPath, "Short", "7");
  reg().setString(kPath, "Long", "seven");
  reg().setBinary(kPath, "Binary", std::string("\x01\x00\x00\x00", 4));
  reg().setValue(kPath, "TwoBytes", os::REG_DWORD, std::string("\x01\x00", 2));
  reg().setValue(kPath, "EightBytes", os::REG_DWORD, std::string(8, '\x01'));
  Registry r;
  ASSERT_TRUE(r.Open(key(), "Test"));
  EXPECT_EQ(r.ReadInt("dword", 0), 0xA1B2C3D4u);
  struct Case {
    const char* name;
    std::uint32_t code;
  };
  for (const Case& c : {Case{"Short", 13}, Case{"Long", 13}, Case{"Binary", 13}, Case{"TwoBytes", 13},
                        Case{"EightBytes", 13}, Case{"Missing", 2}}) {
    EXPECT_EQ(thrown([&] { r.ReadInt(c.name, 5); }), std::make_pair(c.code, std::string(kRegistrySource))) << c.name;
    std::uint32_t error = 0;
    EXPECT_EQ(r.ReadIntNoThrow(c.name, 5, &error), 5u) << c.name;
    EXPECT_EQ(error, c.code) << c.name;
  }
}

TEST_F(RegistryTest, StringsAndBinariesByType) {
  reg().setString(kPath, "Text", "hello");
  reg().setString(kPath, "Empty", "");
  reg().setValue(kPath, "Unterminated", os::REG_SZ, "abc");
  reg().setValue(kPath, "Expand", os::REG_EXPAND_SZ, std::string("%x%\0", 4));
  reg().setDword(kPath, "Dword", 1);
  reg().setBinary(kPath, "Bytes", std::string("\x00\xFF\x10", 3));
  reg().setBinary(kPath, "NoBytes", "");
  Registry r;
  ASSERT_TRUE(r.Open(key(), "Test"));
  EXPECT_EQ(r.ReadString("text", "d"), "hello");
  EXPECT_EQ(r.ReadString("Empty", "d"), "");
  EXPECT_EQ(r.ReadString("Unterminated", "d"), "abc");
  for (const char* name : {"Expand", "Dword", "Bytes"})
    EXPECT_EQ(thrown([&] { r.ReadString(name, "d"); }).first, 13u) << name;
  EXPECT_EQ(thrown([&] { r.ReadString("Missing", "d"); }).first, 2u);
  std::uint32_t error = 0;
  EXPECT_EQ(r.ReadStringNoThrow("Dword", "d", &error), "d");
  EXPECT_EQ(error, 13u);

  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(r.ReadBinary("Bytes", bytes));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_TRUE(r.ReadBinary("NoBytes", bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(r.ReadBinaryNoThrow("Text", bytes, &error));
  EXPECT_EQ(error, 13u);
}

TEST_F(RegistryTest, OpenFailures) {
  Key noRoot = key();
  noRoot.root = nullptr;
  Key empty = key();
  empty.fileOrPath.clear();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"missing key", [&] { Registry().Open(key(), "Absent"); }, 2},
      {"no root", [&] { Registry().Open(noRoot, "Test"); }, 160},
      {"empty path", [&] { Registry().Open(empty, ""); }, 160},
      {"create, no root", [&] { Registry().Create(noRoot, "Test"); }, 160},
      {"not open", [&] { Registry().ReadInt("A", 0); }, 6},
      {"not open, write", [&] { Registry().WriteString("A", "b"); }, 6},
      {"not open, enumerate", [&] { std::vector<std::string> n; Registry().EnumKeys(n); }, 6},
      {"not open, flush", [&] { Registry().Flush(); }, 6},
      {"after close", [&] { Registry r; r.Create(key(), "Test"); r.Close(0); r.ReadInt("A", 0); }, 6},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thrown(c.call), std::make_pair(c.code, std::string(kRegistrySource))) << c.what;
  EXPECT_EQ(reg().openKeys(), 0u);
}

TEST_F(RegistryTest, CreateWritesTypedValuesUnderTheRegistryKeyDescriptor) {
  Registry r;
  ASSERT_TRUE(r.Create(key(), "Test\\Deep"));
  EXPECT_TRUE(r.WriteInt("Int", 0x01020304));
  EXPECT_TRUE(r.WriteString("Text", "abc"));
  EXPECT_TRUE(r.WriteString("None", ""));
  EXPECT_TRUE(r.WriteBinary("Bin", {9, 8}));
  const std::string path = std::string(kPath) + "\\Deep";
  struct Case {
    const char* name;
    os::DWORD type;
    std::string bytes;
  };
  for (const Case& c : {Case{"Int", os::REG_DWORD, "\x04\x03\x02\x01"}, Case{"Text", os::REG_SZ, std::string("abc\0", 4)},
                        Case{"None", os::REG_SZ, std::string(1, '\0')}, Case{"Bin", os::REG_BINARY, "\x09\x08"}}) {
    auto v = reg().value(path, c.name);
    ASSERT_TRUE(v) << c.name;
    EXPECT_EQ(v->type, c.type) << c.name;
    EXPECT_EQ(v->bytes, c.bytes) << c.name;
  }
  EXPECT_EQ(r.ReadInt("Int", 0), 0x01020304u);
  auto d = emu::parseDescriptor(reg().keyDescriptor(kPath));
  ASSERT_TRUE(d.hasDacl);
  ASSERT_EQ(d.dacl.size(), 7u);
  EXPECT_EQ(d.dacl[0].mask, 0x10037u);
  EXPECT_EQ(d.dacl[6].mask, 0xF003Fu);
  const int flush = 1;
  EXPECT_TRUE(r.Close(flush));
  EXPECT_EQ(reg().openKeys(), 0u);
}

TEST_F(RegistryTest, AccessOfTheOpenKinds) {
  reg().setDword(kPath, "A", 1);
  reg().setDword(std::string(kPath) + "\\Sub1", "X", 1);
  reg().setDword(std::string(kPath) + "\\sub2", "X", 1);
  Registry writer;
  ASSERT_TRUE(writer.OpenForWrite(key(), "Test"));
  EXPECT_TRUE(writer.WriteInt("B", 2));
  EXPECT_EQ(thrown([&] { writer.ReadInt("A", 0); }).first, 5u);
  Registry query;
  ASSERT_TRUE(query.OpenForQuery(key(), "Test"));
  EXPECT_EQ(query.ReadInt("B", 0), 2u);
  EXPECT_EQ(thrown([&] { query.WriteInt("C", 3); }).first, 5u);
  std::vector<std::string> keys;
  EXPECT_TRUE(query.EnumKeys(keys));
  EXPECT_EQ(keys, (std::vector<std::string>{"Sub1", "sub2"}));
  Registry reader;
  ASSERT_TRUE(reader.Open(key(), "Test"));
  std::vector<std::string> values;
  EXPECT_TRUE(reader.EnumValues(values));
  EXPECT_EQ(values, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(thrown([&] { reader.WriteInt("C", 3); }).first, 5u);
}

TEST_F(RegistryTest, SystemFailuresCarryTheirCode) {
  Registry r;
  ASSERT_TRUE(r.Create(key(), "Test"));
  machine().faults().failNth("RegSetValueExA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(thrown([&] { r.WriteInt("A", 1); }).first, 8u);
  EXPECT_FALSE(reg().value(kPath, "A"));
  machine().faults().failNth("RegQueryValueExA", 1, os::ERROR_ACCESS_DENIED);
  std::uint32_t error = 0;
  EXPECT_EQ(r.ReadIntNoThrow("A", 4, &error), 4u);
  EXPECT_EQ(error, 5u);
}

}  // namespace
