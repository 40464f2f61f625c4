/*
 * Checks PackedBlocks<1000>, which hands out fixed-size blocks through the static take and takes
 * them back through give_back. Each block comes zeroed, 16-byte aligned and apart from every other
 * block. A given-back block is reused zeroed, and the pair holds up under eight threads at once.
 */
#include "base/packed_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace vorel::internal {
namespace {

// A size of its own, so that no other user of the same instantiation
// interferes; odd, so that blocks are padded.
using Blocks = PackedBlocks<1000>;

// Checks all 1000 bytes, the block size this instantiation serves.
bool all_zero(const void* block) {
  const auto* p = static_cast<const unsigned char*>(block);
  return std::all_of(p, p + 1000, [](unsigned char c) { return c == 0; });
}

TEST(PackedBlocks, BlocksAreZeroedAlignedAndDisjoint) {
  // More than one chunk's worth.
  std::vector<void*> blocks;
  for (int i = 0; i < 2500; ++i) {
    void* block = Blocks::take();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    ASSERT_TRUE(all_zero(block)) << i;
    // The fill runs from 1 to 251 and is never zero. A later check can therefore tell a written
    // block from a zeroed one, and one block's fill from a neighbour's.
    std::memset(block, i % 251 + 1, 1000);
    blocks.push_back(block);
  }
  for (int i = 0; i < 2500; ++i) {
    const auto* p = static_cast<const unsigned char*>(blocks[i]);
    ASSERT_EQ(p[0], i % 251 + 1);
    ASSERT_EQ(p[999], i % 251 + 1);  // no neighbour wrote over it
  }
  std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  for (void* block : blocks) Blocks::give_back(block);
  // A null pointer is accepted by give_back.
  Blocks::give_back(nullptr);
}

TEST(PackedBlocks, AGivenBackBlockIsReusedZeroed) {
  void* block = Blocks::take();
  std::memset(block, 0xAB, 1000);
  Blocks::give_back(block);
  void* again = Blocks::take();
#ifndef VOREL_SANITIZE_BUILD
  EXPECT_EQ(again, block);  // the last one given back comes first
#endif
  EXPECT_TRUE(all_zero(again));
  Blocks::give_back(again);
}

TEST(PackedBlocks, ThreadsTakeAndGiveBackSafely) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> mine;
      for (int i = 0; i < 5000; ++i) {
        void* block = Blocks::take();
        if (!all_zero(block)) ++bad;
        std::memset(block, t + 1, 1000);
        mine.push_back(block);
        if (mine.size() > 16) {
          // With 17 blocks held, the one picked by i is swapped to the back and dropped, which
          // keeps a window of 16. Its byte 500 must still carry this thread's fill, or another
          // thread was handed the same block.
          void* old = mine[i % mine.size()];
          std::swap(mine[i % mine.size()], mine.back());
          mine.pop_back();
          if (static_cast<unsigned char*>(old)[500] != t + 1) ++bad;
          Blocks::give_back(old);
        }
      }
      for (void* block : mine) Blocks::give_back(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vorel::internal
