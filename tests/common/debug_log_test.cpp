// The debug log as the bridge receives it: line format, filtering, buffer growth, dump rows,
// the settings block, and the switch, mask and counter shared between service-session processes.
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "common/debug_log_impl.h"
#include "support/fixture.h"

namespace {

using QzCommon::DebugLog;

constexpr os::SYSTEMTIME kTime = {2025, 2, 1, 3, 14, 5, 9, 42};
constexpr const char* kTimeText = "03/02/2025 14:05:09.042";

bool traceFrom(DebugLog& log, const char* file, std::uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool r = log.Trace(file, 160, level, format, args);
  va_end(args);
  return r;
}

template <class... Args>
bool trace(DebugLog& log, std::uint32_t level, const char* format, Args... args) {
  return traceFrom(log, "C:\\src\\Common\\example.cpp", level, format, args...);
}

bool traceW(DebugLog& log, std::uint32_t level, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  bool r = log.TraceW(u"C:\\src\\Common\\example.cpp", 160, level, format, args);
  va_end(args);
  return r;
}

class DebugLogTest : public qztest::MachineTest {
 protected:
  DebugLogTest() { machine().identity().fixedTime = kTime; }

  QzCommon::Storage::Key iniKey() const {
    QzCommon::Storage::Key key;
    key.kind = QzCommon::Storage::kIniFile;
    key.folder = folder();
    key.fileOrPath = "QzPfw.ini";
    key.name = "QzWfpApi";
    return key;
  }
  std::string folder() const { return const_cast<DebugLogTest*>(this)->machine().identity().hostFolder(); }
  void writeIni(const std::string& text) { machine().fs().writeFile(folder() + "QzPfw.ini", text); }

  // A log constructed and initialised on the current settings.
  std::unique_ptr<DebugLog> started(const std::string& name = "QzWfpApi") {
    auto log = std::make_unique<DebugLog>();
    EXPECT_TRUE(log->Initialize(name, iniKey()));
    return log;
  }

  // "<time> <pid>:<tid> <tag> <QzWfpApi> " for the calling thread.
  std::string head(const char* tag) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %04x:%04x %3s <QzWfpApi> ", kTimeText, machine().identity().processId,
                  os::kernel().GetCurrentThreadId(), tag);
    return buf;
  }
  static std::string tail() { return " - example.cpp(160)\r\n"; }

  // A shared debug-log value as another process would see it.
  template <class T>
  std::optional<T> shared(const char* name) {
    os::HANDLE h = os::kernel().OpenFileMappingA(os::FILE_MAP_READ, os::FALSE, name);
    if (h == nullptr) return std::nullopt;
    T value{};
    if (void* view = os::kernel().MapViewOfFile(h, os::FILE_MAP_READ, 0, 0, 0)) {
      std::memcpy(&value, view, sizeof value);
      os::kernel().UnmapViewOfFile(view);
    }
    os::kernel().CloseHandle(h);
    return value;
  }
  std::optional<std::uint8_t> sharedSwitch() { return shared<std::uint8_t>(DebugLog::kSwitchName); }
  std::optional<std::uint32_t> sharedMask() { return shared<std::uint32_t>(DebugLog::kMaskName); }
  std::optional<std::uint32_t> sharedCounter() { return shared<std::uint32_t>(DebugLog::kCounterName); }
};

TEST_F(DebugLogTest, LineFormatByteForByte) {
  auto log = started();
  EXPECT_TRUE(trace(*log, DBG_LEVEL_ERROR, "value %d of %s", 5, "x"));
  EXPECT_TRUE(trace(*log, DBG_LEVEL_INFO, "%s", ""));
  // Four-digit fields grow rather than cut.
  machine().identity().processId = 0x12345;
  machine().identity().fixedTime = os::SYSTEMTIME{12025, 12, 0, 31, 23, 59, 59, 999};
  EXPECT_TRUE(trace(*log, DBG_LEVEL_TRACE, "m"));
  char big[128];
  std::snprintf(big, sizeof big, "31/12/12025 23:59:59.999 12345:%04x .w. <QzWfpApi> m", os::kernel().GetCurrentThreadId());
  machine().identity().processId = 0x1a0;
  EXPECT_EQ(logLines(), (std::vector<std::string>{head("!!!") + "value 5 of x" + tail(), head("@@@") + tail(),
                                                  big + tail()}));
}

TEST_F(DebugLogTest, ALongNameIsPrintedWhole) {
  std::string name(200, 'n');
  auto log = started(name);
  EXPECT_TRUE(trace(*log, DBG_LEVEL_ERROR, "m"));
  std::string expected = head("!!!");
  expected.replace(expected.find("QzWfpApi"), 8, name);
  EXPECT_EQ(logLines(), std::vector<std::string>{expected + "m" + tail()});
}

TEST_F(DebugLogTest, OnlyTheFileNamePartOfTheSourcePathIsPrinted) {
  auto log = started();
  for (const char* path : {"C:\\a\\b\\example.cpp", "src/common/example.cpp", "example.cpp", "C:\\a/b\\example.cpp"}) {
    clearLog();
    EXPECT_TRUE(traceFrom(*log, path, DBG_LEVEL_ERROR, "m"));
    EXPECT_EQ(logLines(), std::vector<std::string>{head("!!!") + "m" + tail()}) << path;
  }
}

TEST_F(DebugLogTest, TraceWGivesTheSameText) {
  auto log = started();
  EXPECT_TRUE(trace(*log, DBG_LEVEL_INFO, "[f] %s = %d [0x%x] %5u|%-3s|", "name", -7, 255u, 42u, "ab"));
  EXPECT_TRUE(traceW(*log, DBG_LEVEL_INFO, u"[f] %ls = %d [0x%x] %5u|%-3ls|", u"name", -7, 255u, 42u, u"ab"));
  EXPECT_TRUE(traceW(*log, DBG_LEVEL_INFO, u"[f] %hs = %d [0x%x] %5u|%-3hs|", "name", -7, 255u, 42u, "ab"));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], head("@@@") + "[f] name = -7 [0xff]    42|ab |" + tail());
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2], lines[0]);
}

TEST_F(DebugLogTest, TraceWKeepsNumericFieldsWiderThanTheNarrowBuffer) {
  auto log = started();
  EXPECT_TRUE(trace(*log, DBG_LEVEL_INFO, "%200d|%-150x|%.130u", -7, 255u, 42u));
  EXPECT_TRUE(traceW(*log, DBG_LEVEL_INFO, u"%200d|%-150x|%.130u", -7, 255u, 42u));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], head("@@@") + std::string(198, ' ') + "-7|ff" + std::string(148, ' ') + "|" +
                          std::string(128, '0') + "42" + tail());
  EXPECT_EQ(lines[1], lines[0]);
}

TEST_F(DebugLogTest, ASecondInitializeWhileOthersTraceKeepsEveryLineWhole) {
  auto log = started("first");
  std::atomic<bool> stop{false};
  std::thread tracer([&] {
    while (!stop) trace(*log, DBG_LEVEL_INFO, "m");
  });
  for (int i = 0; i < 200; ++i) log->Initialize(i % 2 ? "first" : "second", iniKey());
  stop = true;
  tracer.join();
  for (const std::string& line : logLines())
    EXPECT_TRUE(line.find("<first> m") != std::string::npos || line.find("<second> m") != std::string::npos) << line;
}

TEST_F(DebugLogTest, APointerIsPrintedAsWindowsPrintsIt) {
  auto log = started();
  int object = 0;
  char expected[24];
  std::snprintf(expected, sizeof expected, "%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&object)));
  EXPECT_TRUE(traceW(*log, DBG_LEVEL_INFO, u"p(0x%p) null(%p)", static_cast<void*>(&object), static_cast<void*>(nullptr)));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], head("@@@") + "p(0x" + expected + ") null(0000000000000000)" + tail());
}

TEST_F(DebugLogTest, LevelMaskAndTags) {
  struct Case {
    const char* level;  // the "Level" setting
    std::uint32_t messageLevel;
    bool result;
    const char* tag;  // null: nothing written
  };
  const Case cases[] = {
      {"17", DBG_LEVEL_TRACE, true, ".w."}, {"17", DBG_LEVEL_INFO, true, "@@@"},
      {"17", DBG_LEVEL_ERROR, false, nullptr}, {"17", 2, false, nullptr},
      {"17", 17, true, "???"},               {"17", 0x10010, true, "???"},
      {"0", DBG_LEVEL_ERROR, false, nullptr}, {"0", DBG_LEVEL_TRACE, false, nullptr},
      {"256", DBG_LEVEL_ERROR, true, "!!!"}, {"256", 0x300, true, "???"},
      {"0x100", DBG_LEVEL_ERROR, true, "!!!"}, {"0x100", DBG_LEVEL_INFO, false, nullptr},
  };
  for (const Case& c : cases) {
    writeIni(std::string("[ServiceSession]\r\nEnable=1\r\nLevel=") + c.level + "\r\n");
    clearLog();
    auto log = started();
    EXPECT_EQ(trace(*log, c.messageLevel, "m"), c.result) << c.level << " " << c.messageLevel;
    auto expected = c.tag ? std::vector<std::string>{head(c.tag) + "m" + tail()} : std::vector<std::string>{};
    EXPECT_EQ(logLines(), expected) << c.level << " " << c.messageLevel;
    log->Uninitialize();
  }
}

TEST_F(DebugLogTest, TheSwitchOffWritesNothingButReportsSuccess) {
  for (const char* text : {"[ServiceSession]\r\nEnable=0\r\nLevel=0xFFFFFFFF\r\n",
                           "[ServiceSession]\r\nLevel=0xFFFFFFFF\r\n", "",
                           "[InteractiveSession]\r\nEnable=1\r\nLevel=0xFFFFFFFF\r\n"}) {
    writeIni(text);
    auto log = started();
    EXPECT_TRUE(trace(*log, DBG_LEVEL_ERROR, "m")) << text;
    EXPECT_TRUE(log->DumpMemory("example.cpp", 1, "abc", 3)) << text;
    EXPECT_TRUE(logLines().empty()) << text;
  }
}

TEST_F(DebugLogTest, WithoutAnIniFileTheDefaultsKeepTheLogOff) {
  machine().fs().removeFile(folder() + "QzPfw.ini");
  auto log = started();
  EXPECT_TRUE(trace(*log, DBG_LEVEL_ERROR, "m"));
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(sharedSwitch(), 0);
  EXPECT_EQ(sharedMask(), 256u);
  auto block = machine().bridge().settings();
  ASSERT_TRUE(block);
  EXPECT_EQ(emu::narrow(reinterpret_cast<const char16_t*>(block->data() + 612)), "jlx");
  EXPECT_EQ(emu::narrow(reinterpret_cast<const char16_t*>(block->data() + 1636)), "log");
}

TEST_F(DebugLogTest, BufferGrowthRule) {
  auto log = started();
  for (std::size_t n : {255u, 256u, 1023u, 1024u, 4095u, 4096u, 5000u}) {
    std::string message(n, 'a');
    std::string expected = n < 4096 ? message : std::string();
    clearLog();
    EXPECT_TRUE(trace(*log, DBG_LEVEL_ERROR, "%s", message.c_str())) << n;
    EXPECT_EQ(logLines(), std::vector<std::string>{head("!!!") + expected + tail()}) << n;
    clearLog();
    std::u16string wide(n, u'a');
    EXPECT_TRUE(traceW(*log, DBG_LEVEL_ERROR, u"%ls", wide.c_str())) << n;
    EXPECT_EQ(logLines(), std::vector<std::string>{head("!!!") + expected + tail()}) << n;
  }
}

TEST_F(DebugLogTest, AnUnformattableMessageIsWrittenAsAnError) {
  auto log = started();
  EXPECT_TRUE(traceW(*log, DBG_LEVEL_ERROR, u"bad %q here"));
  EXPECT_EQ(logLines(), std::vector<std::string>{head("!!!") + "(debug log error)" + tail()});
}

TEST_F(DebugLogTest, DumpRows) {
  const std::string blank = std::string(48 + 3 + 16, ' ') + "\r\n";
  auto log = started();
  auto dump = [&](const void* data, std::size_t size) {
    clearLog();
    EXPECT_TRUE(log->DumpMemory("C:\\src\\example.cpp", 160, data, size));
    auto lines = logLines();
    return lines.size() == 1 ? lines[0] : std::string("lines: ") + std::to_string(lines.size());
  };
  const std::string header = head("!!!") + ">>> dump memory" + tail();

  EXPECT_EQ(dump("", 0), header + blank);
  EXPECT_EQ(dump(nullptr, 0), header + blank);

  std::string sixteen = "0123456789abcdef";
  EXPECT_EQ(dump(sixteen.data(), 16),
            header + " 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef\r\n" + blank);

  const std::uint8_t mixed[] = {0x00, 0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xFF, 0x0D, 0x0A, 0x7A, 0x2E, 0x09, 0x5C, 0x25, 0x22,
                                0x41, 0x00, 0xC3};
  EXPECT_EQ(dump(mixed, sizeof mixed),
            header + " 00 1f 20 41 7e 7f 80 ff 0d 0a 7a 2e 09 5c 25 22   .. A~.....z..\\%\"\r\n" +
                " 41 00 c3" + std::string(13 * 3, ' ') + "   A.." + std::string(13, ' ') + "\r\n");

  std::vector<std::uint8_t> big(2000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>('A' + i % 26);
  std::string text = dump(big.data(), big.size());
  const std::string bigHeader = head("!!!") + ">>> dump memory??? size too big, dump 1800 bytes only!" + tail();
  ASSERT_EQ(text.substr(0, bigHeader.size()), bigHeader);
  std::string rows = text.substr(bigHeader.size());
  ASSERT_EQ(rows.size(), 113u * blank.size());
  std::string last = rows.substr(112 * blank.size());
  std::string expectedLast;
  for (std::size_t i = 1792; i < 1800; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " %02x", big[i]);
    expectedLast += hex;
  }
  expectedLast += std::string(8 * 3 + 3, ' ');
  for (std::size_t i = 1792; i < 1800; ++i) expectedLast += static_cast<char>(big[i]);
  expectedLast += std::string(8, ' ') + "\r\n";
  EXPECT_EQ(last, expectedLast);
}

TEST_F(DebugLogTest, DumpMemoryNeedsTheErrorLevel) {
  writeIni("[ServiceSession]\r\nEnable=1\r\nLevel=17\r\n");
  auto log = started();
  EXPECT_FALSE(log->DumpMemory("example.cpp", 1, "abc", 3));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(DebugLogTest, NotInitialisedTracesNothing) {
  DebugLog log;
  EXPECT_FALSE(trace(log, DBG_LEVEL_ERROR, "m"));
  EXPECT_FALSE(traceW(log, DBG_LEVEL_ERROR, u"m"));
  EXPECT_FALSE(log.DumpMemory("example.cpp", 1, "abc", 3));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(DebugLogTest, UninitializeWithoutInitializeChangesNothing) {
  auto first = started();
  DebugLog second;  // turns the shared switch off
  ASSERT_EQ(sharedCounter(), 1u);
  EXPECT_FALSE(second.Uninitialize());
  EXPECT_EQ(sharedCounter(), 1u);
  EXPECT_EQ(sharedMask(), 0u);
  EXPECT_EQ(machine().bridge().uninitializeCalls(), 0u);
  EXPECT_TRUE(machine().bridge().initialized());
}

TEST_F(DebugLogTest, ABridgeThatCannotServeLeavesTheLogUninitialised) {
  struct Case {
    const char* what;
    std::function<void(emu::Machine&)> arrange;
  };
  const Case cases[] = {
      {"no bridge", [](emu::Machine& m) { m.fs().removeFile(m.identity().hostFolder() + "QzDbg64.dll"); }},
      {"no QzDbgTrace export",
       [](emu::Machine& m) {
         auto fn = [](void**, const void*) { return 0; };
         m.modules().provide("QzDbg64.dll", {{"QzDbgInitialize", reinterpret_cast<os::FARPROC>(+fn)},
                                             {"QzDbgUninitialize", reinterpret_cast<os::FARPROC>(+fn)}});
       }},
      {"initialisation fails", [](emu::Machine& m) { m.bridge().initializeResult = 5; }},
      {"initialisation gives no handle", [](emu::Machine& m) { m.bridge().initializeZeroHandle = true; }},
  };
  for (const Case& c : cases) {
    emu::Machine m;
    m.installProduct();
    m.writeLogSettings("ServiceSession", true, 0xFFFFFFFF);
    m.identity().fixedTime = kTime;
    c.arrange(m);
    m.install();
    {
      DebugLog log;
      EXPECT_FALSE(log.Initialize("QzWfpApi", iniKey())) << c.what;
      EXPECT_EQ(m.modules().loadCount("QzDbg64.dll"), 0u) << c.what;
      EXPECT_FALSE(trace(log, DBG_LEVEL_ERROR, "m")) << c.what;
      EXPECT_FALSE(log.Uninitialize()) << c.what;
    }
    EXPECT_TRUE(m.bridge().lines().empty()) << c.what;
    m.uninstall();
  }
  machine().install();
}

TEST_F(DebugLogTest, AFailingBridgeTraceIsReported) {
  auto log = started();
  machine().bridge().traceResult = 1;
  EXPECT_FALSE(trace(*log, DBG_LEVEL_ERROR, "m"));
  EXPECT_FALSE(log->DumpMemory("example.cpp", 1, "abc", 3));
}

TEST_F(DebugLogTest, TheSettingsBlock) {
  writeIni(
      "[ServiceSession]\r\nEnable=1\r\nLevel=256\r\nLogProcess=3\r\nLogUnitType=0x10\r\nLogFolder=C:\\Logs\\\r\n"
      "LogPrefix=pfx\r\nLogFile=file\r\nLogExtension=txt\r\nRobust=7\r\nDebugger=0\r\n");
  auto log = started("QzWfpApi-with-a-name-longer-than-31-characters");
  auto b = machine().bridge().settings();
  ASSERT_TRUE(b);
  auto text = [&](std::size_t offset) { return emu::narrow(reinterpret_cast<const char16_t*>(b->data() + offset)); };
  auto u32 = [&](std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, b->data() + offset, 4);
    return v;
  };
  EXPECT_EQ((*b)[0], 1);  // service session
  EXPECT_EQ((*b)[1], 1);  // robust: any non-zero value
  EXPECT_EQ((*b)[2], 0);
  EXPECT_EQ((*b)[3], 0);
  os::SYSTEMTIME t;
  std::memcpy(&t, b->data() + 4, sizeof t);
  EXPECT_EQ(std::memcmp(&t, &kTime, sizeof t), 0);
  EXPECT_EQ(u32(20), 3u);
  EXPECT_EQ(u32(24), 16u);
  EXPECT_EQ(text(28), "QzWfpApi-with-a-name-longer-tha");
  EXPECT_EQ(text(92), "C:\\Logs\\");
  EXPECT_EQ(text(612), "pfx");
  EXPECT_EQ(text(1124), "file");
  EXPECT_EQ(text(1636), "txt");
  // Every unit behind a terminator is zero.
  for (std::size_t off : {28u + 2 * 31, 92u + 2 * 8, 612u + 2 * 3, 1124u + 2 * 4, 1636u + 2 * 3})
    EXPECT_EQ(std::count(b->begin() + static_cast<long>(off), b->begin() + static_cast<long>(off) + 2, 0), 2) << off;
}

TEST_F(DebugLogTest, ATextLongerThanItsFieldLeavesTheFieldEmpty) {
  struct Case {
    const char* name;
    std::size_t offset, field;
  };
  for (const Case& c : {Case{"LogFolder", 92, 260}, Case{"LogPrefix", 612, 256}, Case{"LogFile", 1124, 256},
                        Case{"LogExtension", 1636, 256}}) {
    for (std::size_t n : {c.field - 1, c.field}) {
      writeIni("[ServiceSession]\r\nEnable=1\r\n" + std::string(c.name) + "=" + std::string(n, 'x') + "\r\n");
      auto log = started();
      auto b = machine().bridge().settings();
      ASSERT_TRUE(b);
      std::string got = emu::narrow(reinterpret_cast<const char16_t*>(b->data() + c.offset));
      EXPECT_EQ(got, n < c.field ? std::string(n, 'x') : std::string()) << c.name << " " << n;
    }
  }
}

TEST_F(DebugLogTest, RegistrySettingsStopAtTheFirstMissingValue) {
  const std::string path = "SOFTWARE\\Vestrix\\Log\\ServiceSession";
  machine().registry().setDword(path, "Enable", 1);
  machine().registry().setDword(path, "Level", 16);
  // LogProcess is missing: the registry throws, so what follows keeps its default.
  machine().registry().setDword(path, "LogUnitType", 9);
  machine().registry().setString(path, "LogPrefix", "zz");
  QzCommon::Storage::Key key;
  key.kind = QzCommon::Storage::kRegistryKey;
  key.root = os::hkeyLocalMachine();
  key.fileOrPath = "SOFTWARE\\Vestrix\\Log";
  key.folder = folder();  // where the bridge is
  DebugLog log;
  ASSERT_TRUE(log.Initialize("QzWfpApi", key));
  EXPECT_TRUE(trace(log, DBG_LEVEL_INFO, "m"));
  EXPECT_FALSE(trace(log, DBG_LEVEL_ERROR, "m"));
  EXPECT_EQ(logLines().size(), 1u);
  auto b = machine().bridge().settings();
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[24], 0);
  EXPECT_EQ(emu::narrow(reinterpret_cast<const char16_t*>(b->data() + 612)), "jlx");
  EXPECT_EQ(machine().registry().openKeys(), 0u);
}

TEST_F(DebugLogTest, AKeyOfAnotherKindIsNoStorage) {
  QzCommon::Storage::Key key = iniKey();
  key.kind = 7;
  DebugLog log;
  EXPECT_FALSE(log.Initialize("QzWfpApi", key));
  EXPECT_EQ(machine().bridge().initializeCalls(), 0u);
  EXPECT_EQ(sharedCounter(), 0u);
}

TEST_F(DebugLogTest, ASecondInitializeRepublishesAndCounts) {
  auto log = started();
  writeIni("[ServiceSession]\r\nEnable=1\r\nLevel=16\r\n");
  ASSERT_TRUE(log->Initialize("QzWfpApi", iniKey()));
  EXPECT_EQ(machine().bridge().initializeCalls(), 1u);  // the bridge is not reloaded
  EXPECT_EQ(machine().modules().loadCount("QzDbg64.dll"), 1u);
  EXPECT_EQ(sharedCounter(), 2u);
  EXPECT_EQ(sharedMask(), 16u);
  EXPECT_FALSE(trace(*log, DBG_LEVEL_ERROR, "m"));

  // One Uninitialize ends the log and unloads the bridge; the other initialisation keeps the
  // shared values.
  EXPECT_TRUE(log->Uninitialize());
  EXPECT_EQ(machine().bridge().uninitializeCalls(), 1u);
  EXPECT_EQ(machine().modules().loadCount("QzDbg64.dll"), 0u);
  EXPECT_EQ(sharedCounter(), 1u);
  EXPECT_EQ(sharedSwitch(), 1);
  EXPECT_EQ(sharedMask(), 16u);
  EXPECT_FALSE(trace(*log, DBG_LEVEL_INFO, "m"));
  EXPECT_FALSE(log->Uninitialize());
  EXPECT_EQ(sharedCounter(), 1u);
}

TEST_F(DebugLogTest, TheSwitchIsSharedBetweenServiceSessionProcesses) {
  auto first = started();
  EXPECT_TRUE(first->sharedValues());
  EXPECT_EQ(sharedCounter(), 1u);
  EXPECT_TRUE(trace(*first, DBG_LEVEL_ERROR, "one"));

  // Loading the library elsewhere turns the shared switch off until that process initialises.
  auto second = std::make_unique<DebugLog>();
  EXPECT_EQ(sharedSwitch(), 0);
  EXPECT_EQ(sharedMask(), 0u);
  EXPECT_TRUE(trace(*first, DBG_LEVEL_ERROR, "two"));
  ASSERT_TRUE(second->Initialize("QzWfpApi", iniKey()));
  EXPECT_EQ(sharedCounter(), 2u);
  EXPECT_TRUE(trace(*first, DBG_LEVEL_ERROR, "three"));

  // The last initialisation to end turns the log off everywhere.
  writeIni("[ServiceSession]\r\nEnable=1\r\nLevel=16\r\n");
  ASSERT_TRUE(second->Initialize("QzWfpApi", iniKey()));
  EXPECT_FALSE(trace(*first, DBG_LEVEL_ERROR, "four"));  // the newest mask rules
  EXPECT_TRUE(second->Uninitialize());
  EXPECT_EQ(sharedCounter(), 2u);
  EXPECT_TRUE(trace(*first, DBG_LEVEL_INFO, "five"));
  EXPECT_TRUE(first->Uninitialize());
  EXPECT_EQ(sharedCounter(), 1u);
  second.reset();
  auto third = started();
  EXPECT_EQ(sharedCounter(), 2u);
  EXPECT_EQ(logMessages(), (std::vector<std::string>{"one", "three", "five"}));
}

TEST_F(DebugLogTest, TheLastUninitializeTurnsTheSharedValuesOff) {
  auto first = started();
  auto second = started();
  EXPECT_EQ(sharedCounter(), 2u);
  EXPECT_TRUE(second->Uninitialize());
  EXPECT_EQ(sharedSwitch(), 1);
  EXPECT_TRUE(first->Uninitialize());
  EXPECT_EQ(sharedCounter(), 0u);
  EXPECT_EQ(sharedSwitch(), 0);
  EXPECT_EQ(sharedMask(), 0u);
}

TEST_F(DebugLogTest, AtProcessTerminationTheCounterStillFallsWithoutCallingTheBridge) {
  auto first = started();
  auto ending = started();
  EXPECT_EQ(sharedCounter(), 2u);
  EXPECT_TRUE(ending->Uninitialize(true));
  EXPECT_EQ(sharedCounter(), 1u);
  EXPECT_EQ(sharedSwitch(), 1);
  EXPECT_TRUE(first->Uninitialize(true));
  EXPECT_EQ(sharedCounter(), 0u);
  EXPECT_EQ(sharedSwitch(), 0) << "the remaining processes kept a switch nobody turns off";
  EXPECT_EQ(sharedMask(), 0u);
  EXPECT_EQ(machine().bridge().uninitializeCalls(), 0u);
  EXPECT_EQ(machine().modules().loadCount("QzDbg64.dll"), 2u) << "a module was freed at termination";
  EXPECT_FALSE(trace(*first, DBG_LEVEL_ERROR, "m"));
}

TEST_F(DebugLogTest, OutsideTheServiceSessionTheValuesArePrivate) {
  machine().identity().sessionId = 1;
  auto first = started();
  EXPECT_FALSE(first->serviceSession());
  EXPECT_FALSE(first->sharedValues());
  EXPECT_FALSE(sharedSwitch());  // no mapping exists
  DebugLog second;               // does not touch the first's switch
  EXPECT_TRUE(trace(*first, DBG_LEVEL_ERROR, "m"));
  EXPECT_EQ(logMessages(), std::vector<std::string>{"m"});
  EXPECT_EQ(machine().bridge().settings()->at(0), 0);
}

TEST_F(DebugLogTest, AMappingThatCannotBeMadeKeepsThatValuePrivate) {
  machine().faults().failNth("CreateFileMappingA", 2, os::ERROR_NOT_ENOUGH_MEMORY);  // the mask
  auto first = started();
  EXPECT_TRUE(first->serviceSession());
  EXPECT_EQ(sharedSwitch(), 1);
  EXPECT_FALSE(sharedMask());
  EXPECT_EQ(sharedCounter(), 1u);
  EXPECT_TRUE(trace(*first, DBG_LEVEL_INFO, "m"));
  EXPECT_EQ(logMessages(), std::vector<std::string>{"m"});
}

TEST_F(DebugLogTest, TheSessionDecision) {
  struct Case {
    os::DWORD major, platform, session;
    bool localSystem, versionFails, expected;
  };
  const Case cases[] = {
      {10, os::VER_PLATFORM_WIN32_NT, 0, false, false, true}, {6, os::VER_PLATFORM_WIN32_NT, 0, false, false, true},
      {6, os::VER_PLATFORM_WIN32_NT, 1, true, false, false},  {5, os::VER_PLATFORM_WIN32_NT, 1, true, false, true},
      {5, os::VER_PLATFORM_WIN32_NT, 0, false, false, false}, {4, os::VER_PLATFORM_WIN32_NT, 0, true, false, false},
      {10, 1, 0, true, false, false},                         {10, os::VER_PLATFORM_WIN32_NT, 0, true, true, false},
  };
  for (const Case& c : cases) {
    auto& id = machine().identity();
    id.majorVersion = c.major;
    id.platformId = c.platform;
    id.sessionId = c.session;
    id.localSystemToken = c.localSystem;
    id.versionQueryFails = c.versionFails;
    DebugLog log;
    EXPECT_EQ(log.serviceSession(), c.expected) << c.major << " " << c.session << " " << c.localSystem;
  }
}

}  // namespace
