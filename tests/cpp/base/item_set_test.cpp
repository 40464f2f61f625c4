#include "base/item_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace vorel::internal {
namespace {

TEST(ItemSet, HoldsExactlyWhatItWasGiven) {
  // Every 64-bit value is an item, 0 (+0.0, the empty slot pattern)
  // included: each is new once, then held, and never taken for another.
  const std::uint64_t edges[] = {
      0,                      // +0.0
      0x8000000000000000ULL,  // -0.0
      0x7ff0000000000000ULL,  // +inf
      0xfff0000000000000ULL,  // -inf
      1,
      UINT64_MAX,
      0x4014000000000000ULL,  // 5.0
  };
  ItemSet items(13, 0x1234);
  EXPECT_EQ(items.capacity(), 0u);  // nothing allocated before the first
  for (std::uint64_t item : edges) {
    SCOPED_TRACE(item);
    EXPECT_FALSE(items.contains(item));
    EXPECT_TRUE(items.remember(item));
    EXPECT_FALSE(items.remember(item));
    EXPECT_TRUE(items.contains(item));
  }
  EXPECT_EQ(items.size(), std::size(edges));
}

TEST(ItemSet, KeepsEveryItemUntilFullThenOnlyWhatItHolds) {
  // A few thousand items with repeats, through every growth step: each
  // repeat of a held item is found; "held" is never wrong; once full, the
  // set takes nothing new and keeps answering for what it holds.
  for (unsigned last : {7u, 13u}) {
    SCOPED_TRACE(last);
    ItemSet items(last, 0x9E37);
    std::set<std::uint64_t> given, held;
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 30000; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::uint64_t item = i % 7 == 0 ? state : (state >> 40) % 3000 * 0x0010000000000000ULL;
      const bool was_held = items.contains(item);
      const bool is_new = items.remember(item);
      ASSERT_EQ(is_new, !was_held) << i;
      if (!is_new) {
        ASSERT_TRUE(given.count(item)) << i;
      }
      given.insert(item);
      if (items.contains(item)) held.insert(item);
      ASSERT_LE(items.size(), items.max_size() + 1);  // the item 0 takes no slot
    }
    EXPECT_EQ(items.capacity(), std::size_t{1} << last);
    EXPECT_GE(items.size(), items.max_size());
    // Nothing taken is ever forgotten.
    for (std::uint64_t item : held) EXPECT_TRUE(items.contains(item)) << item;
    items.release();
    EXPECT_EQ(items.capacity(), 0u);
    EXPECT_EQ(items.size(), 0u);
    EXPECT_FALSE(items.contains(0));
    EXPECT_TRUE(items.remember(given.empty() ? 1 : *given.begin()));
  }
}

TEST(ItemSet, AFewItemsKeepTheTableSmall) {
  ItemSet items(13, 0x1234);
  for (int i = 0; i < 10000; ++i) items.remember(static_cast<std::uint64_t>(i % 20) << 52);
  EXPECT_EQ(items.capacity(), std::size_t{1} << ItemSet::kFirstLog2Capacity);
  EXPECT_EQ(items.size(), 20u);
}

}  // namespace
}  // namespace vorel::internal
