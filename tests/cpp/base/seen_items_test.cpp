#include "base/seen_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace vorel::internal {
namespace {

TEST(SeenItems, AnswersSeenOnlyForWhatItWasGiven) {
  // Every 64-bit value is a fingerprint, 0 (+0.0) included, and a fresh
  // table holds no blank that could pass for one: the first fingerprint
  // fills it, so a different one is never taken for seen.
  const std::uint64_t edges[] = {
      0,                      // +0.0
      0x8000000000000000ULL,  // -0.0
      0x7ff0000000000000ULL,  // +inf
      0xfff0000000000000ULL,  // -inf
      1,
      UINT64_MAX,
      0x4014000000000000ULL,  // 5.0
  };
  for (std::uint64_t first : edges) {
    SCOPED_TRACE(first);
    SeenItems items(9, 0x1234);
    EXPECT_EQ(items.capacity(), 0u);  // nothing allocated before the first
    EXPECT_TRUE(items.remember(first));
    EXPECT_FALSE(items.remember(first));
    for (std::uint64_t other : edges) {
      if (other == first) continue;
      SCOPED_TRACE(other);
      EXPECT_TRUE(items.remember(other));
      EXPECT_FALSE(items.remember(other));
    }
  }
}

TEST(SeenItems, NeverClaimsAFingerprintItWasNotGiven) {
  // Many more fingerprints than slots, with repeats, through every growth
  // step: "seen" must always be right; "new" may be wrong (forgotten), which
  // only costs a second insertion.
  SeenItems items(9, 0x1234);
  std::set<std::uint64_t> given;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Mostly a few hundred values, sometimes a new one.
    const std::uint64_t fingerprint =
        i % 5 == 0 ? state : (state >> 40) % 300 * 0x0010000000000000ULL;
    const bool is_new = items.remember(fingerprint);
    if (!is_new) {
      ASSERT_TRUE(given.count(fingerprint)) << i;
    }
    given.insert(fingerprint);
  }
  EXPECT_EQ(items.capacity(), std::size_t{1} << 9);
}

TEST(SeenItems, StopsGrowingAtItsOwnersLimit) {
  for (unsigned last : {3u, 5u, 8u}) {
    SeenItems items(last, 7);
    for (std::uint64_t i = 0; i < 100000; ++i) items.remember(i * 0x9E3779B97F4A7C15ULL);
    EXPECT_EQ(items.capacity(), std::size_t{1} << last);
    items.release();
    EXPECT_EQ(items.capacity(), 0u);
    EXPECT_FALSE(items.contains(0));
  }
}

TEST(SeenItems, AFewValuesKeepTheTableSmall) {
  SeenItems items(9, 0x1234);
  for (int i = 0; i < 10000; ++i) items.remember(static_cast<std::uint64_t>(i % 3));
  EXPECT_EQ(items.capacity(), std::size_t{1} << SeenItems::kFirstLog2Capacity);
}

TEST(SeenItems, TheFirstTableHasTheSizeAskedForWithinItsLimits) {
  const struct {
    unsigned first, last;
    unsigned want;  // log2 of the first table
  } cases[] = {
      {0, 9, SeenItems::kFirstLog2Capacity},  // no wish: the smallest
      {SeenItems::kFirstLog2Capacity, 9, SeenItems::kFirstLog2Capacity},
      {6, 9, 6},
      {9, 9, 9},
      {12, 9, 9},  // never past the owner's limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    SeenItems items(c.last, 0x55, c.first);
    EXPECT_EQ(items.capacity(), 0u);
    EXPECT_EQ(items.log2_capacity(), 0u);
    EXPECT_TRUE(items.remember(42));
    EXPECT_EQ(items.capacity(), std::size_t{1} << c.want);
    EXPECT_EQ(items.log2_capacity(), c.want);
    EXPECT_FALSE(items.remember(42));
    // It still grows to the limit, and no further.
    for (std::uint64_t i = 0; i < 100000; ++i) items.remember(i * 0x9E3779B97F4A7C15ULL);
    EXPECT_EQ(items.capacity(), std::size_t{1} << c.last);
  }
}

}  // namespace
}  // namespace vorel::internal
