// Security attributes, shared memory, library holders and locks.
#include <cstring>
#include <stdexcept>

#include "common/library.h"
#include "common/security.h"
#include "common/sharemem.h"
#include "common/sync.h"
#include "emu/security.h"
#include "support/fixture.h"

namespace {

using QzCommon::AccessControl::SecurityAttributes;

// Entry i of a descriptor's access list must name principal i, and column i of the mask table
// below belongs to it, so a reorder here has to be repeated in the table. The strings are
// well-known SIDs, in order Administrators, Power Users, Local System, Authenticated Users, Users,
// Interactive and Creator Owner.
const char* const kPrincipals[7] = {"S-1-5-32-544", "S-1-5-32-547", "S-1-5-18", "S-1-5-11",
                                    "S-1-5-32-545", "S-1-5-4",      "S-1-3-0"};

// Takes a byte copy so that a descriptor can be parsed or compared after the call. The masks test
// asserts that the pointer is not null before it comes here.
std::vector<std::uint8_t> descriptorBytes(const SecurityAttributes& sa) {
  return emu::copySelfRelativeDescriptor(sa.get()->lpSecurityDescriptor);
}

class Support : public qztest::MachineTest {};

TEST_F(Support, SecurityAttributesMasksPerKind) {
  struct Case {
    std::uint32_t kind;
    std::uint32_t masks[7];
  };
  // Each row is a kind and its seven masks in kPrincipals order. Columns 3, 4 and 5 agree in every
  // row. Columns 0 and 2 differ just for kind 2, where Administrators get 0x101F7 and Local System
  // 0x1F5. Kinds 9 to 12 give all seven principals one mask.
  const Case cases[] = {
      {0, {0x11013F, 0x10002F, 0x11013F, 0x100029, 0x100029, 0x100029, 0x1F01FF}},
      {1, {0x1100C7, 0x100087, 0x1100C7, 0x100081, 0x100081, 0x100081, 0x1F01FF}},
      {2, {0x101F7, 0x18D, 0x1F5, 0x185, 0x185, 0x185, 0xF01FF}},
      {4, {0x10037, 0x37, 0x10037, 0x9, 0x9, 0x9, 0xF003F}},
      {5, {0x100FFB, 0x100E92, 0x100FFB, 0x100410, 0x100410, 0x100410, 0x1F0FFF}},
      {6, {0x1000FB, 0x10006A, 0x1000FB, 0x100048, 0x100048, 0x100048, 0x1F03FB}},
      {9, {0x100002, 0x100002, 0x100002, 0x100002, 0x100002, 0x100002, 0x100002}},
      {10, {0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003, 0x1F0003}},
      {11, {0x100001, 0x100001, 0x100001, 0x100001, 0x100001, 0x100001, 0x100001}},
      {12, {0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001, 0x1F0001}},
  };
  for (const Case& c : cases) {
    for (bool inherit : {false, true}) {
      SecurityAttributes sa(c.kind, inherit);
      // 24 is the 64-bit layout: a 4-byte length, 4 bytes of padding, an 8-byte pointer, a 4-byte
      // flag and 4 bytes of tail padding.
      EXPECT_EQ(sa.get()->nLength, 24u) << c.kind;
      EXPECT_EQ(sa.get()->bInheritHandle, inherit ? os::TRUE : os::FALSE) << c.kind;
      ASSERT_NE(sa.get()->lpSecurityDescriptor, nullptr) << c.kind;
      auto bytes = descriptorBytes(sa);
      auto d = emu::parseDescriptor(bytes);
      ASSERT_TRUE(d.hasDacl) << c.kind;
      EXPECT_EQ(d.control, 0x8004) << c.kind;  // self-relative, DACL present, not defaulted
      // The header's first 4 bytes are revision, padding and control. Bytes 4 to 15 hold the
      // owner, group and SACL offsets, and an offset of zero means the part is absent.
      std::uint8_t none[12] = {};
      EXPECT_EQ(std::memcmp(bytes.data() + 4, none, 12), 0) << c.kind;  // no owner, group or SACL
      // Fatal on a wrong count, because the loop below indexes seven entries.
      ASSERT_EQ(d.dacl.size(), 7u) << c.kind;
      for (std::size_t i = 0; i < 7; ++i) {
        // Type 0 is an access-allowed entry, and flags of 0 mean that it is not passed on to child
        // objects.
        EXPECT_EQ(d.dacl[i].type, 0) << c.kind << " " << i;
        EXPECT_EQ(d.dacl[i].flags, 0) << c.kind << " " << i;
        EXPECT_EQ(d.dacl[i].mask, c.masks[i]) << c.kind << " " << i;
        EXPECT_EQ(d.dacl[i].sid, kPrincipals[i]) << c.kind << " " << i;
      }
    }
  }
}

TEST_F(Support, UnsupportedKindsGiveNoDescriptor) {
  // Takes the gaps between the supported kinds, the first number after them and the largest value.
  // Construction still succeeds, so a caller has to look at the length or the pointer to notice.
  for (std::uint32_t kind : {3u, 7u, 8u, 13u, 0xFFFFFFFFu}) {
    SecurityAttributes sa(kind, true);
    EXPECT_EQ(sa.get()->nLength, 0u) << kind;
    EXPECT_EQ(sa.get()->lpSecurityDescriptor, nullptr) << kind;
  }
}

TEST_F(Support, AnObjectKeepsTheDescriptorItWasCreatedWith) {
  SecurityAttributes sa(QzCommon::AccessControl::kMutexFull, false);
  os::HANDLE m = os::kernel().CreateMutexA(sa.get(), os::FALSE, "Global\\QzSupportTest");
  ASSERT_NE(m, nullptr);
  auto object = machine().kernel().findNamed("Global\\QzSupportTest");
  ASSERT_TRUE(object);
  // Compares whole descriptors byte for byte, so entry order and layout count as well as the
  // masks.
  EXPECT_EQ(object->securityDescriptor, descriptorBytes(sa));
  os::kernel().CloseHandle(m);
}

TEST_F(Support, ShareMemOpensWhatAnotherCreated) {
  os::HANDLE other = os::kernel().CreateFileMappingA(os::invalidHandle(), nullptr, os::PAGE_READWRITE, 0, 4, "QzShared");
  ASSERT_NE(other, nullptr);
  auto* otherView = static_cast<std::uint32_t*>(os::kernel().MapViewOfFile(other, os::FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(otherView, nullptr);
  *otherView = 0x11223344;
  {
    QzCommon::ShareMem mem;
    // Asks for 1 byte although the section has 4: an existing section keeps its own size.
    auto* view = static_cast<std::uint32_t*>(mem.Map("QzShared", 1));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(*view, 0x11223344u);  // the creator's four bytes, not one new byte
    *view = 7;
    EXPECT_EQ(*otherView, 7u);
    // The one call is the creator's above, so Map found the section without trying to create it.
    EXPECT_EQ(machine().faults().calls("CreateFileMappingA"), 1u);
  }
  os::kernel().UnmapViewOfFile(otherView);
  os::kernel().CloseHandle(other);
}

TEST_F(Support, ShareMemReleasesOnRemapAndOnFailure) {
  std::size_t handles = machine().kernel().openHandles();
  QzCommon::ShareMem mem;
  EXPECT_TRUE(mem.empty());
  ASSERT_NE(mem.Map("QzOne", 4), nullptr);
  ASSERT_NE(mem.Map("QzTwo", 4), nullptr);
  // Two sections were mapped but one handle more than at the start is open, since the second Map
  // let go of the first.
  EXPECT_EQ(machine().kernel().openHandles(), handles + 1);
  EXPECT_FALSE(machine().kernel().findNamed("QzOne"));  // the first mapping is gone

  // The view fails when the section already exists, so Map has to close that new handle as well as
  // give up QzTwo. The count then returns to its starting value.
  machine().faults().failNth("MapViewOfFile", 1, os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(mem.Map("QzThree", 4), nullptr);
  EXPECT_TRUE(mem.empty());
  EXPECT_EQ(machine().kernel().openHandles(), handles);

  machine().faults().failNth("CreateFileMappingA", 1, os::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(mem.Map("QzFour", 4), nullptr);
  EXPECT_TRUE(mem.empty());
}

TEST_F(Support, LibraryBaseFree) {
  QzCommon::Library::QzDbg holder;
  std::uint32_t error = 0;
  // With no module attached, both Free and Bind report 6, ERROR_INVALID_HANDLE.
  EXPECT_FALSE(holder.Free(&error));
  EXPECT_EQ(error, 6u);
  EXPECT_FALSE(holder.Bind(true, &error));
  EXPECT_EQ(error, 6u);

  holder.attach(os::modules().LoadLibraryA((machine().identity().hostFolder() + "QzDbg64.dll").c_str()));
  ASSERT_NE(holder.module(), nullptr);
  EXPECT_TRUE(holder.Bind(true, &error));
  EXPECT_TRUE(holder.bound);
  // A failed unload must leave the module in the holder, or the retry below would have nothing to
  // free. Error 5 is ERROR_ACCESS_DENIED, and the successful retry resets the error to 0.
  machine().faults().failNth("FreeLibrary", 1, os::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(holder.Free(&error));
  EXPECT_EQ(error, 5u);
  EXPECT_NE(holder.module(), nullptr);
  EXPECT_TRUE(holder.Free(&error));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(holder.module(), nullptr);
  EXPECT_EQ(machine().modules().loadCount("QzDbg64.dll"), 0u);
}

TEST_F(Support, BindNeedsAllThreeExports) {
  auto fn = [](void*) { return 0; };
  // Two exports are provided, so Bind has to fail on the third. The unary plus turns the
  // captureless lambda into a plain function pointer, which reinterpret_cast can convert.
  machine().modules().provide("QzDbg64.dll", {{"QzDbgInitialize", reinterpret_cast<os::FARPROC>(+fn)},
                                              {"QzDbgTrace", reinterpret_cast<os::FARPROC>(+fn)}});
  {
    QzCommon::Library::QzDbg holder;
    holder.attach(os::modules().LoadLibraryA((machine().identity().hostFolder() + "QzDbg64.dll").c_str()));
    std::uint32_t error = 0;
    EXPECT_FALSE(holder.Bind(true, &error));
    EXPECT_EQ(error, os::ERROR_PROC_NOT_FOUND);
    EXPECT_FALSE(holder.bound);
  }
  EXPECT_EQ(machine().modules().loadCount("QzDbg64.dll"), 0u);  // the destructor unloads
}

TEST_F(Support, DynLibOwnsWhatItLoads) {
  {
    QzCommon::DynLib lib;
    // A failed load leaves the object usable for the next one.
    EXPECT_FALSE(lib.Load("absent.dll"));
    EXPECT_TRUE(lib.Load("qzHash.dll"));
    EXPECT_TRUE(lib.Load("qzHash.dll"));  // the first load is released
    EXPECT_EQ(machine().modules().loadCount("qzHash.dll"), 1u);
  }
  EXPECT_EQ(machine().modules().loadCount("qzHash.dll"), 0u);
}

TEST_F(Support, LocksAreRecursiveAndScoped) {
  // Counts locks minus unlocks, so 0 at the end shows that each Lock was paired.
  struct Counting : QzCommon::Synchronize::Base {
    void Lock() override { ++held; }
    void Unlock() override { --held; }
    int held = 0;
  } counting;
  try {
    QzCommon::Synchronize::SingleLock lock(&counting);
    EXPECT_EQ(counting.held, 1);
    // Leaves the scope by exception: unwinding has to run the lock's destructor before the handler
    // is entered.
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(counting.held, 0);
  { QzCommon::Synchronize::SingleLock none(nullptr); }

  // Declared before its two locks, so it is destroyed after both have released it.
  QzCommon::Synchronize::CriticalSection cs;
  QzCommon::Synchronize::SingleLock outer(&cs);
  QzCommon::Synchronize::SingleLock inner(&cs);  // the owner takes it again
}

}  // namespace
