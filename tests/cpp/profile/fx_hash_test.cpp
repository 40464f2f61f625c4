/*
 * Pins the hash that places column names in shards, and the sizing of the shard array. The hash is
 * checked against fixed reference values and against a step-wise definition built here from
 * fx_step. Each name's shard from shard_index must match what a ColumnMap of the same size
 * reports. shard_count_for and a ColumnMap's shift must agree for each processor count.
 */
#include "profile/fx_hash.h"

#include <gtest/gtest.h>

#include <string_view>

#include "profile/column_map.h"

namespace vorel {
namespace {

TEST(FxHash, ReferenceValues) {
  const struct {
    std::string_view text;
    std::uint64_t hash;
  } cases[] = {
      {"", 0x2b44f56ffae88a6bULL},
      {"a", 0xaa44c3c5b8e22affULL},
      {"abc", 0x32061e1b06958893ULL},
      {"total_count", 0x2d1ccd2169641d1bULL},  // one 8-byte word, then 2 + 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fx_hash(c.text), c.hash);
  }
}

TEST(FxHash, TailWordsReadLittleEndian) {
  // Every tail length 0..7 after a full word: each must match the step-wise
  // definition built by hand here.
  const std::string_view text = "0123456789abcdef";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    std::uint64_t h = 0;
    std::size_t i = 0;
    // Packs `width` bytes from position i little-endian (the first byte lowest) and advances i
    // past them.
    auto word = [&](std::size_t width) {
      std::uint64_t w = 0;
      for (std::size_t b = 0; b < width; ++b) {
        w |= std::uint64_t{static_cast<unsigned char>(text[i + b])} << (8 * b);
      }
      i += width;
      return w;
    };
    while (n - i >= 8) h = fx_step(h, word(8));
    // A tail of n mod 8 bytes is taken as at most one 4-, 2- and 1-byte word in that order: 7
    // bytes go as 4 + 2 + 1.
    if (n - i >= 4) h = fx_step(h, word(4));
    if (n - i >= 2) h = fx_step(h, word(2));
    if (n - i >= 1) h = fx_step(h, word(1));
    // Each hash ends with a step on 0xFF, so even the empty text hashes to fx_step(0, 0xFF).
    h = fx_step(h, 0xFF);
    EXPECT_EQ(fx_hash(text.substr(0, n)), h);
  }
}

TEST(ShardIndex, ThirtyTwoShards) {
  const struct {
    std::string_view name;
    std::size_t shard;
  } cases[] = {{"", 20}, {"a", 4}, {"abc", 0}, {"total_count", 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A shift of 59 is 64 minus log2 of 32, so the hash's top five bits pick one of 32 shards.
    EXPECT_EQ(shard_index(fx_hash(c.name), 59), c.shard);
    EXPECT_EQ(ColumnMap(32).shard_of(c.name), c.shard);
  }
}

TEST(ShardCount, SmallestPowerOfTwoAtLeastFourPerProcessor) {
  const struct {
    unsigned processors;
    std::size_t shards;
    unsigned shift;
  } cases[] = {
      {0, 4, 62},  {1, 4, 62},   {2, 8, 61},   {3, 16, 60},  {4, 16, 60},
      {6, 32, 59}, {8, 32, 59},  {12, 64, 58}, {16, 64, 58}, {24, 128, 57},
      {64, 256, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    // Four per processor, rounded up to a power of two: 3 processors want 12, which becomes 16; 0
    // still gets 4.
    EXPECT_EQ(shard_count_for(c.processors), c.shards);
    EXPECT_EQ(ColumnMap(c.shards).shard_shift(), c.shift);
  }
  EXPECT_GE(process_shard_count(), 4u);
  EXPECT_EQ(ColumnMap().shard_count(), process_shard_count());
}

}  // namespace
}  // namespace vorel
