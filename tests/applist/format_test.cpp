// The format-2 reader, the part opener, the item walk and the two writers.
#include <cstring>

#include "applist_support.h"
#include "common/endian.h"

using namespace std::string_literals;

namespace qztest {
namespace {

struct Seen {
  std::vector<QZ_CFW_APPLIST_ITEM> items;
  std::vector<std::uint32_t> kinds;
  std::vector<std::int32_t> results;  // what the callback answers, in turn; 0 past the end
};

std::int32_t QZ_CALL Record(const QZ_CFW_APPLIST_ITEM* item, std::uint32_t kind, std::uintptr_t context) {
  auto* seen = reinterpret_cast<Seen*>(context);
  seen->items.push_back(*item);
  seen->kinds.push_back(kind);
  std::size_t n = seen->items.size() - 1;
  return n < seen->results.size() ? seen->results[n] : 0;
}

// Walks a plaintext directly, as an opened part.
std::int32_t walk(const std::string& plain, Seen& seen, std::uint16_t platformMask = 0xFFFF, std::int32_t kindMask = 1) {
  QZ_CFW_PATTERN_PART_HEADER h{};
  h.plainLength = static_cast<std::uint32_t>(plain.size());
  h.encryptedLength = (h.plainLength + 15) & ~15u;
  std::vector<std::uint8_t> body(plain.begin(), plain.end());  // exactly the plaintext: ASan sees any overread
  std::uint8_t none = 0;
  return addAppListPatterns(&h, body.empty() ? &none : body.data(), platformMask, kindMask, &Record, reinterpret_cast<std::uintptr_t>(&seen));
}

std::u16string nameOf(const std::uint16_t* text) {
  std::u16string s;
  for (std::size_t i = 0; text[i] != 0; ++i) s.push_back(static_cast<char16_t>(text[i]));
  return s;
}

class FormatTest : public AppListTest {
 protected:
  // ReadPatternFile on the bytes; the status (the block is freed).
  std::int32_t read(const std::string& bytes, std::uint16_t* format = nullptr) {
    std::string path = write("t.ptn", bytes);
    QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
    std::uint8_t* image = nullptr;
    std::uint16_t f = 0;
    std::uint32_t size = 0;
    std::int32_t status = ReadPatternFile(path.c_str(), &header, &f, &image, &size);
    if (status == 0) {
      EXPECT_EQ(static_cast<void*>(header), static_cast<void*>(image));
      EXPECT_EQ(size, bytes.size());
    } else {
      EXPECT_EQ(image, nullptr);
    }
    if (format) *format = f;
    qzCfwFree(image);
    return status;
  }
};

const std::string kOnePart = plainList(1, {ListItem{}, ListItem{2, u"b.exe"}});

TEST_F(FormatTest, DigestTypesAndTheirFailures) {
  std::string md5 = container({{kOnePart}}, 7, QZ_CFW_PATTERN_CHECK_MD5);
  std::string sha1 = container({{kOnePart}}, 7, QZ_CFW_PATTERN_CHECK_SHA1);
  std::uint16_t format = 0;
  EXPECT_EQ(read(md5, &format), 0);
  EXPECT_EQ(format, 2);
  EXPECT_EQ(read(sha1), 0);
  EXPECT_EQ(read(container({{kOnePart}}, 7, 3)), QZ_CFW_E_PATTERN_DIGEST);
  EXPECT_EQ(read(container({{kOnePart}}, 7, 0)), QZ_CFW_E_PATTERN_DIGEST);
  EXPECT_EQ(read(container({{kOnePart}}, 7, 0, 1)), QZ_CFW_E_PATTERN_DIGEST) << "format 1 has no digest";
  EXPECT_EQ(read(container({{kOnePart}}, 7, 0, 3), &format), 0) << "other formats pass unchecked";
  EXPECT_EQ(format, 3);

  // Any byte outside 16..79 is covered (a changed format is another format, unchecked); the area
  // behind the stored digest is not.
  for (const std::string* image : {&md5, &sha1}) {
    for (std::size_t at : {std::size_t{7}, std::size_t{9}, std::size_t{13}, std::size_t{80}, std::size_t{100},
                           image->size() - 1}) {
      std::string damaged = *image;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
      EXPECT_EQ(read(damaged), QZ_CFW_E_PATTERN_DIGEST) << at;
    }
    std::string stored = *image;
    stored[20] = static_cast<char>(stored[20] ^ 0x80);
    EXPECT_EQ(read(stored), QZ_CFW_E_PATTERN_DIGEST);
  }
  std::string rest = sha1;
  for (std::size_t at = 40; at < 80; ++at) rest[at] = '\x5A';
  EXPECT_EQ(read(rest), 0);
  std::string md5Rest = md5;
  for (std::size_t at = 36; at < 80; ++at) md5Rest[at] = '\x5A';
  EXPECT_EQ(read(md5Rest), 0);
}

TEST_F(FormatTest, ReaderHandsOutTheImageInHostOrderWithTheCheckAreaZeroed) {
  std::string path = write("t.ptn", container({{kOnePart}, {kOnePart}}, 0x00012345));
  QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
  std::uint8_t* image = nullptr;
  std::uint16_t format = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(ReadPatternFile(path.c_str(), &header, &format, &image, &size), 0);
  EXPECT_EQ(header->format, 2);
  EXPECT_EQ(header->versionWord, 0x12345u);
  EXPECT_EQ(header->count, 2u);
  for (std::size_t at = 16; at < 80; ++at) EXPECT_EQ(image[at], 0) << at;
  auto* entry = reinterpret_cast<QZ_CFW_PATTERN_ENTRY*>(image + 80);
  EXPECT_EQ(entry->type, QZ_CFW_PATTERN_ENTRY_APPLIST);
  EXPECT_EQ(entry->flags, 1);
  EXPECT_EQ(entry[1].offset, entry->offset + 16 + 24 + ((kOnePart.size() + 15) & ~std::size_t{15}));
  qzCfwFree(image);
}

TEST_F(FormatTest, ReaderFailures) {
  EXPECT_EQ(read(""), -5);
  std::string wrong = container({{kOnePart}});
  wrong[0] = 'X';
  EXPECT_EQ(read(wrong), QZ_CFW_E_PATTERN_MAGIC);
  EXPECT_EQ(read("QZF"), QZ_CFW_E_PATTERN_MAGIC);
  EXPECT_EQ(read("QZFP\0\x02"s), QZ_CFW_E_PATTERN_DIGEST) << "a format-2 file shorter than its header";
  // A part table that reaches past the file.
  std::string table = container({{kOnePart}}, 7, 0, 3);
  QzCommon::Endian::StoreBe32(table.data() + 12, 1000);
  EXPECT_EQ(read(table), -105);

  QZ_CFW_PATTERN_FILE_HEADER* header = reinterpret_cast<QZ_CFW_PATTERN_FILE_HEADER*>(1);
  std::uint8_t* image = reinterpret_cast<std::uint8_t*>(1);
  std::uint16_t format = 9;
  std::uint32_t size = 9;
  EXPECT_EQ(ReadPatternFile("C:\\lists\\missing.ptn", &header, &format, &image, &size), -2);
  EXPECT_EQ(header, nullptr);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(format, 0);
  EXPECT_EQ(size, 0u);
}

TEST_F(FormatTest, ReaderFaultsGiveTheirStatusAndLeaveNoBlock) {
  std::string path = write("t.ptn", container({{kOnePart}}));
  struct {
    const char* op;
    std::int32_t status;
  } cases[] = {{"fopen", -2}, {"HeapAlloc", -12}, {"fread", -5}};
  std::size_t before = liveBlocks();
  for (const auto& c : cases) {
    machine().faults().failNth(c.op, 1, 5);
    QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
    std::uint8_t* image = nullptr;
    std::uint16_t format = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(ReadPatternFile(path.c_str(), &header, &format, &image, &size), c.status) << c.op;
    EXPECT_EQ(liveBlocks(), before) << c.op;
    machine().faults().clearAll();
  }
}

// Opens part i of an image read from bytes: the status, and the walk's items when it opened.
class SubPartTest : public FormatTest {
 protected:
  std::int32_t open(const std::string& bytes, std::uint16_t mask, Seen* seen = nullptr, std::uint32_t i = 0) {
    std::string path = write("t.ptn", bytes);
    QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
    std::uint8_t* image = nullptr;
    std::uint16_t format = 0;
    std::uint32_t size = 0;
    std::int32_t status = ReadPatternFile(path.c_str(), &header, &format, &image, &size);
    if (status != 0) return 1000 + status;
    QZ_CFW_PATTERN_SUBPART part{};
    std::memcpy(&part.entry, image + 80 + 16 * i, 16);
    part.image = image;
    part.fileSize = size;
    status = GetPatternSubPart(&part, mask);
    if (status == 0 && seen != nullptr) {
      EXPECT_EQ(addAppListPatterns(part.header, part.body, 0xFFFF, 1, &Record, reinterpret_cast<std::uintptr_t>(seen)), 0);
    }
    qzCfwFree(image);
    return status;
  }
};

TEST_F(SubPartTest, OpensASealedListPart) {
  Seen seen;
  ASSERT_EQ(open(container({{kOnePart}}), QZ_CFW_PATTERN_ENTRY_APPLIST, &seen), 0);
  ASSERT_EQ(seen.items.size(), 2u);
  EXPECT_EQ(nameOf(seen.items[1].name), u"b.exe");
  EXPECT_EQ(seen.items[1].id, 2u);
}

TEST_F(SubPartTest, EntryAndPartChecks) {
  EXPECT_EQ(open(container({{kOnePart, 1}}, 7, 2), QZ_CFW_PATTERN_ENTRY_APPLIST), -1) << "another type";
  EXPECT_EQ(open(container({{kOnePart, 0x8000, 1, 5}}), QZ_CFW_PATTERN_ENTRY_APPLIST), -1) << "reserved field";
  EXPECT_EQ(open(container({{kOnePart, 0x8000, 0}}), QZ_CFW_PATTERN_ENTRY_APPLIST), QZ_CFW_E_PATTERN_NOT_SEALED);

  std::string damaged = container({{kOnePart}});
  damaged[damaged.size() - 20] = static_cast<char>(damaged[damaged.size() - 20] ^ 1);
  reseal(damaged);
  EXPECT_EQ(open(damaged, QZ_CFW_PATTERN_ENTRY_APPLIST), QZ_CFW_E_PATTERN_DAMAGED);

  // Part lengths and offsets that leave the file: the header at 80 + 16 (table) + 16 (copy).
  const std::size_t partHeader = 112;
  const auto padded = static_cast<std::uint32_t>((kOnePart.size() + 15) & ~std::size_t{15});
  struct {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    std::int32_t status;
  } cases[] = {
      {"encrypted length past the end", partHeader, padded + 16, -105},
      {"encrypted length above the file", partHeader, 0xFFFFFFF0u, -105},
      {"plain length above the file", partHeader + 4, 100000, -105},
      {"encrypted length not a multiple of 16", partHeader, 40, QZ_CFW_E_PATTERN_DAMAGED},
      {"encrypted length below 32", partHeader, 16, QZ_CFW_E_PATTERN_DAMAGED},
      {"plain length above the encrypted one", partHeader + 4, padded + 1, QZ_CFW_E_PATTERN_DAMAGED},
      {"part header past the end", 80 + 12, 0xFFFFFFF0u, -105},
      {"part header across the end", 80 + 12, 0, -105},
  };
  for (const auto& c : cases) {
    std::string bytes = container({{kOnePart}});
    ASSERT_EQ(bytes.size(), partHeader + 24 + padded);
    std::uint32_t value = c.value;
    if (std::string(c.what) == "part header across the end") value = static_cast<std::uint32_t>(bytes.size() - 20);
    QzCommon::Endian::StoreBe32(bytes.data() + c.at, value);
    reseal(bytes);
    EXPECT_EQ(open(bytes, QZ_CFW_PATTERN_ENTRY_APPLIST), c.status) << c.what;
  }
}

TEST(ItemWalk, HandsOverEveryItemWithItsFields) {
  ListItem a{7, u"one.exe", std::string(20, '\x01'), 16, QZ_CFW_APPLIST_ACTION_BLOCK, u"C:\\one.exe"};
  ListItem b{8, u"two.exe", std::string(20, '\x02'), 16, QZ_CFW_APPLIST_ACTION_PERMIT, u"D:\\two.exe"};
  Seen seen;
  EXPECT_EQ(walk(plainList(3, {a, b}), seen), 0);
  ASSERT_EQ(seen.items.size(), 2u);
  const QZ_CFW_APPLIST_ITEM& i = seen.items[0];
  EXPECT_EQ(i.id, 7u);
  EXPECT_EQ(i.nameLength, 14u);
  EXPECT_EQ(nameOf(i.name), u"one.exe");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(i.hash), 20), a.hash);
  EXPECT_EQ(i.platformFlags, 16);
  EXPECT_EQ(i.action, QZ_CFW_APPLIST_ACTION_BLOCK);
  EXPECT_EQ(i.pathLength, 20u);
  EXPECT_EQ(nameOf(i.path), u"C:\\one.exe");
  EXPECT_EQ(nameOf(seen.items[1].path), u"D:\\two.exe");
  EXPECT_EQ(seen.kinds[0], 3u);
}

TEST(ItemWalk, TextLengthsAtTheirBounds) {
  struct {
    std::size_t nameUnits, pathUnits;
    bool nameKept, pathKept;
  } cases[] = {
      {0, 0, false, false}, {1, 1, true, true}, {63, 255, true, true}, {64, 256, false, false}, {100, 300, false, false},
  };
  for (const auto& c : cases) {
    ListItem item{1, std::u16string(c.nameUnits, u'n'), std::string(20, 'h'), 1, 1, std::u16string(c.pathUnits, u'p')};
    Seen seen;
    EXPECT_EQ(walk(plainList(1, {item, ListItem{2}}), seen), 0);
    ASSERT_EQ(seen.items.size(), 2u) << c.nameUnits << " units: the walk goes on behind the item";
    EXPECT_EQ(nameOf(seen.items[0].name).size(), c.nameKept ? c.nameUnits : 0) << c.nameUnits;
    EXPECT_EQ(nameOf(seen.items[0].path).size(), c.pathKept ? c.pathUnits : 0) << c.pathUnits;
    EXPECT_EQ(seen.items[0].nameLength, 2 * c.nameUnits);
    EXPECT_EQ(seen.items[1].id, 2u);
  }
  // Odd byte counts: 127 bytes are copied (the last unit half), 128 are not.
  for (std::uint32_t bytes : {127u, 128u}) {
    std::string plain = be32(1) + be32(9) + be32(bytes) + std::string(bytes, 'x') + std::string(20, 'h') + be16(1) +
                        be16(1) + be32(0);
    Seen seen;
    EXPECT_EQ(walk(plain, seen), 0);
    ASSERT_EQ(seen.items.size(), 1u);
    EXPECT_EQ(seen.items[0].name[0] != 0, bytes == 127) << bytes;
    EXPECT_EQ(seen.items[0].name[63] & 0xFF00, 0) << "the last unit keeps its terminator byte";
  }
}

TEST(ItemWalk, EveryTruncationOfTheLastItemEndsTheWalkBeforeIt) {
  std::string first = be32(1) + itemRecord(ListItem{1});
  std::string last = itemRecord(ListItem{2, u"last.exe"});
  for (std::size_t cut = 1; cut < last.size(); ++cut) {
    Seen seen;
    EXPECT_EQ(walk(first + last.substr(0, cut), seen), 0) << cut;
    ASSERT_EQ(seen.items.size(), 1u) << cut;
    EXPECT_EQ(seen.items[0].id, 1u);
  }
  Seen whole;
  EXPECT_EQ(walk(first + last, whole), 0);
  EXPECT_EQ(whole.items.size(), 2u);
}

TEST(ItemWalk, LengthsThatOverflowOrReachPastTheEnd) {
  for (std::uint32_t length : {0xFFFFFFFFu, 0xFFFFFFFCu, 0x80000000u, 1000u}) {
    Seen seen;
    std::string plain = be32(1) + itemRecord(ListItem{1}) + itemRecord(ListItem{2}, length);
    EXPECT_EQ(walk(plain, seen), 0);
    EXPECT_EQ(seen.items.size(), 1u) << length;
    Seen paths;
    plain = be32(1) + itemRecord(ListItem{1}) + itemRecord(ListItem{2}, -1, length);
    EXPECT_EQ(walk(plain, paths), 0);
    EXPECT_EQ(paths.items.size(), 1u) << length;
  }
  // A path that ends one byte past the plaintext.
  ListItem item{2, u"x", std::string(20, 'h'), 1, 1, u"ab"};
  std::string plain = be32(1) + itemRecord(ListItem{1}) + itemRecord(item);
  Seen seen;
  EXPECT_EQ(walk(plain.substr(0, plain.size() - 1), seen), 0);
  EXPECT_EQ(seen.items.size(), 1u);
}

TEST(ItemWalk, KindPlatformAndResults) {
  std::string list = plainList(2, {ListItem{1, u"a", std::string(20, 'h'), 16}, ListItem{2, u"b", std::string(20, 'h'), 8},
                                   ListItem{3, u"c", std::string(20, 'h'), 24}});
  Seen kind;
  EXPECT_EQ(walk(list, kind, 0xFFFF, 1), 0) << "kind 2 does not meet mask 1";
  EXPECT_TRUE(kind.items.empty());
  Seen none;
  EXPECT_EQ(walk(list, none, 0, 2), 0);
  EXPECT_TRUE(none.items.empty());
  Seen platform;
  EXPECT_EQ(walk(list, platform, 16, 3), 0);
  ASSERT_EQ(platform.items.size(), 2u);
  EXPECT_EQ(platform.items[1].id, 3u);

  Seen positive{{}, {}, {5, 6}};
  EXPECT_EQ(walk(list, positive, 0xFFFF, 2), 0) << "the last result";
  Seen last{{}, {}, {0, 0, 9}};
  EXPECT_EQ(walk(list, last, 0xFFFF, 2), 9);
  Seen negative{{}, {}, {0, -3}};
  EXPECT_EQ(walk(list, negative, 0xFFFF, 2), -3);
  EXPECT_EQ(negative.items.size(), 2u) << "a negative result ends the walk";

  for (const std::string& tiny : {std::string(), "\0\0"s, be32(1), be32(1) + "x"}) {
    Seen seen;
    EXPECT_EQ(walk(tiny, seen), 0);
    EXPECT_TRUE(seen.items.empty());
  }
}

TEST_F(FormatTest, FileVersion) {
  std::uint32_t version = 77;
  EXPECT_EQ(GetPatternFileVersion(write("a.ptn", container({{kOnePart}}, 0x50F00009)).c_str(), &version), 0);
  EXPECT_EQ(version, 9u);
  EXPECT_EQ(GetPatternFileVersion(write("b.ptn", container({{kOnePart}}, 4, 0, 1)).c_str(), &version), 0);
  EXPECT_EQ(version, 4u) << "the format is not checked";
  version = 77;
  EXPECT_EQ(GetPatternFileVersion(write("c.ptn", "QZFP\0\x02\0\0\0"s).c_str(), &version), -5) << "ends before the word";
  EXPECT_EQ(GetPatternFileVersion(write("d.ptn", "XZFP\0\x02\0\0\0\0\0\x01"s).c_str(), &version), QZ_CFW_E_PATTERN_MAGIC);
  EXPECT_EQ(GetPatternFileVersion(write("e.ptn", "").c_str(), &version), -5);
  EXPECT_EQ(GetPatternFileVersion("C:\\lists\\none.ptn", &version), -2);
  EXPECT_EQ(version, 77u) << "written only on success";
}

TEST_F(FormatTest, WritersRoundTrip) {
  std::vector<QZ_CFW_APPLIST_ITEM> items(2);
  items[0].id = 11;
  std::u16string name = u"editor.exe", path = u"C:\\Tools\\editor.exe";
  std::memcpy(items[0].name, name.data(), 2 * name.size());
  std::memcpy(items[0].path, path.data(), 2 * path.size());
  std::memset(items[0].hash, 0xAB, 20);
  items[0].platformFlags = 16;
  items[0].action = 2;
  items[1].id = 12;
  items[1].platformFlags = 16;
  QZ_CFW_APPLIST first{}, second{};
  first.count = 2;
  first.kind = 1;
  first.items = items.data();
  second.kind = 4;
  QZ_CFW_APPLIST* lists[] = {&first, &second};
  machine().fs().writeFile("C:\\lists\\one.lst", std::string(500, 'z'));
  const char* plainPaths[] = {"C:\\lists\\one.lst", "C:\\lists\\two.lst"};
  ASSERT_EQ(PutPatternSubPartNoEncFile(lists, plainPaths, 2), 0);
  std::string expected = plainList(1, {ListItem{11, name, std::string(20, '\xAB'), 16, 2, path},
                                       ListItem{12, u"", std::string(20, '\0'), 16, 0, u""}});
  EXPECT_EQ(machine().fs().readFile("C:\\lists\\one.lst"), expected) << "truncated to the new list";

  // The second list (kind only) is too short to seal.
  QZ_CFW_PATTERN_ENTRY e1{}, e2{};
  QZ_CFW_PATTERN_ENTRY* entries[] = {&e1, &e2};
  EXPECT_EQ(PutPatternEncFileAppList("C:\\lists\\out.ptn", entries, plainPaths, 2, 1), 7);
  EXPECT_EQ(PutPatternEncFileAppList("C:\\lists\\out.ptn", entries, plainPaths, 1, 0x123456), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&e1), 4), "\x80\x00\x00\x01"s) << "the caller's entry, big-endian";
  std::string out = *machine().fs().readFile("C:\\lists\\out.ptn");
  EXPECT_EQ(QzCommon::Endian::LoadBe32(out.data() + 8), 0x23456u);
  EXPECT_EQ(QzCommon::Endian::LoadLe32(out.data() + 16), 2u);
  EXPECT_EQ(QzCommon::Endian::LoadBe32(out.data() + 80 + 12), 80u + 16 + 16);

  std::string path2 = "C:\\lists\\out.ptn";
  QZ_CFW_PATTERN_FILE_HEADER* header = nullptr;
  std::uint8_t* image = nullptr;
  std::uint16_t format = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(ReadPatternFile(path2.c_str(), &header, &format, &image, &size), 0);
  QZ_CFW_PATTERN_SUBPART part{};
  std::memcpy(&part.entry, image + 80, 16);
  part.image = image;
  part.fileSize = size;
  ASSERT_EQ(GetPatternSubPart(&part, QZ_CFW_PATTERN_ENTRY_APPLIST), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(part.body), part.header->plainLength), expected);
  qzCfwFree(image);

  const char* missing[] = {"C:\\lists\\none.lst"};
  EXPECT_EQ(PutPatternEncFileAppList("C:\\lists\\out.ptn", entries, missing, 1, 1), -2);
  QZ_CFW_APPLIST* stop[] = {&first, nullptr};
  const char* stopPaths[] = {"C:\\lists\\three.lst", "C:\\lists\\four.lst"};
  EXPECT_EQ(PutPatternSubPartNoEncFile(stop, stopPaths, 2), 0);
  EXPECT_FALSE(machine().fs().exists("C:\\lists\\four.lst")) << "a null pair ends the run";
}

TEST_F(FormatTest, WriterFaultsFreeEveryBlock) {
  std::string plainPath = write("a.lst", plainList(1, {ListItem{}}));
  const char* plainPaths[] = {plainPath.c_str()};
  QZ_CFW_PATTERN_ENTRY e{};
  QZ_CFW_PATTERN_ENTRY* entries[] = {&e};
  std::size_t before = liveBlocks();
  struct {
    const char* op;
    unsigned nth;
    std::int32_t status;
  } cases[] = {{"fopen", 1, -2}, {"fread", 1, -5}, {"HeapAlloc", 1, -12}, {"HeapAlloc", 2, -12}, {"fopen", 2, -2},
               {"fwrite", 1, -5}};
  for (const auto& c : cases) {
    machine().faults().failNth(c.op, c.nth, 5);
    EXPECT_EQ(PutPatternEncFileAppList("C:\\lists\\out.ptn", entries, plainPaths, 1, 1), c.status) << c.op << c.nth;
    EXPECT_EQ(liveBlocks(), before) << c.op << c.nth;
    machine().faults().clearAll();
  }
}

}  // namespace
}  // namespace qztest
