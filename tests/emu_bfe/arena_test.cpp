// The engine's record storage: a run of records lies together, freed blocks come back last in
// first out within their size class, and no two live blocks overlap whatever the sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "emu/bfe/arena.h"

namespace {

using emu::bfe::RecordArena;

TEST(RecordArena, ARunOfRecordsLiesTogetherAndFreedOnesComeBackLastFirst) {
  RecordArena arena;
  std::vector<std::byte*> run;
  for (int i = 0; i < 10; ++i) run.push_back(static_cast<std::byte*>(arena.allocate(430)));
  for (std::size_t i = 1; i < run.size(); ++i) EXPECT_EQ(run[i] - run[i - 1], 448) << i;  // 430 in 64-byte steps
  for (std::byte* p : run) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 64, 0u);

  for (std::byte* p : run) arena.release(p, 430);
  EXPECT_NE(arena.allocate(200), run.back());  // another size class
  for (auto it = run.rbegin(); it != run.rend(); ++it) EXPECT_EQ(arena.allocate(420), *it);
}

TEST(RecordArena, LiveBlocksOfEverySizeKeepTheirBytes) {
  RecordArena arena;
  struct Block {
    std::byte* p;
    std::size_t bytes;
    std::uint8_t fill;
  };
  std::vector<Block> live;
  std::mt19937 rng(5);
  // Small records, a slab's worth and more in one class, and blocks too large for a slab.
  const std::size_t sizes[] = {1, 64, 65, 430, 4000, 100'000, 300'000, 3'000'000};
  for (int step = 0; step < 4000; ++step) {
    if (!live.empty() && rng() % 3 == 0) {
      std::size_t i = rng() % live.size();
      const Block& b = live[i];
      for (std::size_t k = 0; k < b.bytes; k += 97) ASSERT_EQ(b.p[k], std::byte{b.fill}) << b.bytes;
      arena.release(b.p, b.bytes);
      live[i] = live.back();
      live.pop_back();
      continue;
    }
    std::size_t bytes = sizes[rng() % (step % 50 == 0 ? 8 : 5)];
    auto fill = static_cast<std::uint8_t>(step);
    auto* p = static_cast<std::byte*>(arena.allocate(bytes));
    std::memset(p, fill, bytes);
    live.push_back({p, bytes, fill});
  }
  for (const Block& b : live) {
    for (std::size_t k = 0; k < b.bytes; k += 97) ASSERT_EQ(b.p[k], std::byte{b.fill}) << b.bytes;
    arena.release(b.p, b.bytes);
  }
}

TEST(HugeBlocks, AreAlignedToAHugePageAndCounted) {
  const std::size_t before = emu::bfe::hugeBytesInUse();
  void* p = emu::bfe::allocateHuge(emu::bfe::kHugePage + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % emu::bfe::kHugePage, 0u);
  EXPECT_EQ(emu::bfe::hugeBytesInUse() - before, 2 * emu::bfe::kHugePage);
  std::memset(p, 1, emu::bfe::kHugePage + 1);
  emu::bfe::releaseHuge(p, emu::bfe::kHugePage + 1);
  EXPECT_EQ(emu::bfe::hugeBytesInUse(), before);
}

}  // namespace
