/*
 * Tests ColumnStats, the per-column record that profiling updates in place. observe_extremes keeps
 * a running min and max under strict comparisons, so the first of two equal values stays, and this
 * matters for signed zeros. add_counts adds to the total and null counts and returns the total as
 * it stood before the call. Threaded tests check that concurrent updates lose no count and end at
 * the true extremes, even when two threads race on a record that is still fresh.
 */
#include "profile/column_stats.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "profile/profile_test_support.h"

namespace vorel {
namespace {

using testing_support::same_bits;
using testing_support::test_keys;

// A fresh record starts with min at +inf and max at -inf, so any number given replaces them.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ColumnStats, ExtremesKeepTheFirstOfEqualValues) {
  // Each row: the (min, max) pairs a record is given in turn, and what it
  // must hold after them. The comparisons are strict.
  const struct {
    const char* label;
    std::vector<std::pair<double, double>> given;
    double min_val, max_val;
  } cases[] = {
      {"nothing", {}, kInf, -kInf},
      {"no numbers in a batch", {{kInf, -kInf}}, kInf, -kInf},
      {"+0.0 first stays", {{0.0, 0.0}, {-0.0, -0.0}}, 0.0, 0.0},
      {"-0.0 first stays", {{-0.0, -0.0}, {0.0, 0.0}}, -0.0, -0.0},
      {"+inf only leaves min at its start", {{kInf, kInf}}, kInf, kInf},
      {"-inf only leaves max at its start", {{-kInf, -kInf}}, -kInf, -kInf},
      {"a batch's range, then a wider one", {{-3.0, 7.0}, {-kInf, 2.5}}, -kInf, 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each record is built from the sketch keys derived for column "c".
    ColumnStats stats(test_keys().sketch_keys("c"));
    for (const auto& [low, high] : c.given) stats.observe_extremes(low, high);
    // Bit-exact comparison, because == would treat -0.0 and +0.0 as equal and hide which zero was
    // kept.
    EXPECT_TRUE(same_bits(stats.min_val(), c.min_val)) << stats.min_val();
    EXPECT_TRUE(same_bits(stats.max_val(), c.max_val)) << stats.max_val();
  }
}

TEST(ColumnStats, AddCountsTellsAFreshColumn) {
  ColumnStats stats(test_keys().sketch_keys("c"));
  // The return value is the total before adding, so zero tells the caller that this was the
  // column's first batch.
  EXPECT_EQ(stats.add_counts(3, 1), 0u);
  EXPECT_EQ(stats.add_counts(2, 0), 3u);
  EXPECT_EQ(stats.total_count(), 5u);
  EXPECT_EQ(stats.null_count(), 1u);
}

TEST(ColumnStats, ConcurrentUpdatesLoseNothingAndConverge) {
  ColumnStats stats(test_keys().sketch_keys("c"));
  constexpr int kThreads = 8;
  constexpr int kValues = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kValues; ++i) {
        // Every fourth value is null, giving kValues / 4 nulls per thread and the expected null
        // total below.
        if (i % 4 == 0) {
          stats.add_counts(1, 1);
          continue;
        }
        stats.add_counts(1, 0);
        // t * kValues + i is unique across all threads, so the overall extremes come from exactly
        // one thread's last value of each kind.
        const double v = static_cast<double>(t * kValues + i);
        if (i % 4 == 1) stats.observe_extremes(v, v);
        if (i % 4 == 2) stats.observe_extremes(-v, -v);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stats.total_count(), std::uint64_t{kThreads} * kValues);
  EXPECT_EQ(stats.null_count(), std::uint64_t{kThreads} * kValues / 4);
  // Largest: thread 7, the last i with i % 4 == 1; smallest: the negative
  // of the last i with i % 4 == 2.
  EXPECT_EQ(stats.max_val(), static_cast<double>((kThreads - 1) * kValues + kValues - 3));
  EXPECT_EQ(stats.min_val(), -static_cast<double>((kThreads - 1) * kValues + kValues - 2));
}

TEST(ColumnStats, TwoThreadsOnAFreshRecord) {
  for (int round = 0; round < 200; ++round) {
    ColumnStats stats(test_keys().sketch_keys("c"));
    // Two threads race on a record still holding its starting extremes: each must land, so neither
    // may overwrite the other's value with a stale start.
    std::thread a([&] { stats.observe_extremes(1.0, 1.0); });
    std::thread b([&] { stats.observe_extremes(2.0, 2.0); });
    a.join();
    b.join();
    ASSERT_EQ(stats.min_val(), 1.0);
    ASSERT_EQ(stats.max_val(), 2.0);
  }
}

}  // namespace
}  // namespace vorel
