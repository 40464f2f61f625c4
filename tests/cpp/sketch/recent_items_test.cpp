#include "sketch/recent_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace vorel::internal {
namespace {

TEST(RecentItems, NeverClaimsAnItemThatWasNotRemembered) {
  // The one property the sketch relies on: contains() is true only for
  // remembered items. Checked for every slot count, with items crowding the
  // table (so they evict each other) and 0 among the probes, since 0 is an
  // item like any other and no slot value may stand for "empty".
  const std::uint64_t salts[] = {0, 1, 0x9E3779B97F4A7C15ULL, ~std::uint64_t{0}};
  for (const std::uint64_t salt : salts) {
    SCOPED_TRACE(salt);
    RecentItems recent(salt);
    EXPECT_FALSE(recent.contains(0));
    EXPECT_EQ(recent.capacity(), 0u);
    std::set<std::uint64_t> remembered;
    std::uint64_t state = salt ^ 12345;
    for (std::uint64_t distinct = 1; distinct <= 400; ++distinct) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::uint64_t item = state % 1'000;  // small: repeats and 0 occur
      recent.remember(item, distinct);
      remembered.insert(item);
      EXPECT_TRUE(recent.contains(item));
      for (std::uint64_t probe = 0; probe < 1'200; ++probe) {
        if (recent.contains(probe)) {
          ASSERT_TRUE(remembered.contains(probe)) << probe;
        }
      }
    }
  }
}

TEST(RecentItems, GrowsWithDistinctCodesUpTo256Slots) {
  const struct {
    std::uint64_t distinct;
    std::size_t capacity;  // after one remember() at this count
  } steps[] = {
      {1, 8}, {4, 8}, {5, 16}, {9, 32}, {17, 64}, {33, 128}, {65, 256}, {100'000, 256},
  };
  RecentItems recent(7);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.distinct);
    recent.remember(step.distinct, step.distinct);
    EXPECT_EQ(recent.capacity(), step.capacity);
    EXPECT_TRUE(recent.contains(step.distinct));
  }
  recent.release();
  EXPECT_EQ(recent.capacity(), 0u);
  EXPECT_FALSE(recent.contains(100'000));
}

}  // namespace
}  // namespace vorel::internal
