#include "base/repeat_filter.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/item_set.h"
#include "base/seen_items.h"

namespace vorel::internal {
namespace {

constexpr RepeatPolicy kPolicy{8, 1000, 4000};
constexpr std::uint32_t kJudged = RepeatFilter<SeenItems>::kLookupsPerJudgement;

TEST(RepeatFilter, DropsOnlyWhatItWasGiven) {
  RepeatFilter<ItemSet> filter(ItemSet(8, 77), kPolicy);
  EXPECT_FALSE(filter.is_repeat(0));  // +0.0: every value is an item
  EXPECT_TRUE(filter.is_repeat(0));
  EXPECT_FALSE(filter.is_repeat(5));
  EXPECT_TRUE(filter.is_repeat(5));
  EXPECT_FALSE(filter.is_repeat(6));
}

TEST(RepeatFilter, ADroppedMemoryPausesForLongerEachTime) {
  // A memory grown to its full size, then fed nothing but new items: judged
  // after kLookupsPerJudgement lookups, dropped, and paused for the policy's
  // first pause; looked at again after it; paused for twice as long at the
  // next drop, and no longer than the last pause.
  RepeatFilter<SeenItems> filter(SeenItems(6, 3, 6), kPolicy);
  std::uint64_t item = 1;
  std::uint32_t pauses[4] = {};
  for (std::uint32_t& pause : pauses) {
    while (!filter.is_paused()) filter.is_repeat(item++);
    while (filter.is_paused()) {
      EXPECT_FALSE(filter.is_repeat(item));  // even a repeat passes while paused
      ++pause;
    }
  }
  EXPECT_EQ(pauses[0], 1000u);
  EXPECT_EQ(pauses[1], 2000u);
  EXPECT_EQ(pauses[2], 4000u);
  EXPECT_EQ(pauses[3], 4000u);
}

TEST(RepeatFilter, AMemoryThatHitsEnoughIsKept) {
  // One hit in eight lookups pays; one fewer does not.
  for (const std::uint32_t hits : {kJudged / 8, kJudged / 8 - 1}) {
    SCOPED_TRACE(hits);
    RepeatFilter<SeenItems> filter(SeenItems(6, 3, 6), kPolicy);
    filter.is_repeat(~std::uint64_t{0});  // grown from the first item
    std::uint64_t item = 1;
    for (std::uint32_t i = 1; i < kJudged; ++i) {
      filter.is_repeat(i <= hits ? ~std::uint64_t{0} : item++);
    }
    EXPECT_EQ(filter.is_paused(), hits < kJudged / 8);
  }
}

TEST(RepeatFilter, APauseCarriesToTheNextFilterAndRunsDownUnasked) {
  RepeatFilter<SeenItems> first(SeenItems(6, 3, 6), kPolicy);
  for (std::uint64_t item = 1; !first.is_paused(); ++item) first.is_repeat(item);
  first.pass_without_looking(600);
  RepeatFilter<SeenItems> next(SeenItems(6, 3), kPolicy, first.state());
  EXPECT_TRUE(next.is_paused());
  next.pass_without_looking(399);
  EXPECT_TRUE(next.is_paused());
  next.pass_without_looking(5);  // more than left: ends the pause
  EXPECT_FALSE(next.is_paused());
  EXPECT_EQ(next.state().next_pause, 2000u);  // the next drop pauses longer
}

}  // namespace
}  // namespace vorel::internal
