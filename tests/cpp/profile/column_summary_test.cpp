/*
 * Tests ColumnSummary, a plain value holding the counts, extremes and cardinality sketch of one
 * column. summary_of builds a summary from numbers, using NaN for a null. The tests check that
 * merging a later summary gives the same figures as summarising all the values at once, and that
 * merging is associative. They also check that merging a summary whose sketch keys belong to
 * another column throws and leaves the target as it was.
 */
#include "profile/column_summary.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "profile/profile_test_support.h"

namespace vorel {
namespace {

using testing_support::same_bits;
using testing_support::test_keys;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A summary of numbers `values` (NaN standing for a null) of column "c".
ColumnSummary summary_of(const std::vector<double>& values) {
  ColumnSummary summary(test_keys().sketch_keys("c"));
  for (const double v : values) {
    // v != v holds only for NaN, which these tests use to mark a null row.
    if (v != v) {
      summary.count(1, 1);
      continue;
    }
    summary.count(1, 0);
    summary.observe_extremes(v, v);
    // The sketch is fed the raw bit pattern, so -0.0 and +0.0 count as two distinct items.
    summary.sketch.add_item(std::bit_cast<std::uint64_t>(v));
  }
  return summary;
}

TEST(ColumnSummary, StartsWithNothing) {
  const ColumnSummary summary(test_keys().sketch_keys("c"));
  EXPECT_EQ(summary.total_count, 0u);
  EXPECT_EQ(summary.null_count, 0u);
  EXPECT_EQ(summary.min_val, kInf);
  EXPECT_EQ(summary.max_val, -kInf);
}

TEST(ColumnSummary, MergeAddsALaterPart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<double> earlier, later;
    double min_val, max_val;
  } cases[] = {
      {"both empty", {}, {}, kInf, -kInf},
      {"later empty", {1, 2}, {}, 1, 2},
      {"earlier empty", {}, {3, nan}, 3, 3},
      {"later extends both ends", {0, 1}, {-1, 2}, -1, 2},
      {"+0.0 first stays", {0.0}, {-0.0}, 0.0, 0.0},
      {"-0.0 first stays", {-0.0}, {0.0}, -0.0, -0.0},
      {"only nulls later", {5}, {nan, nan}, 5, 5},
      {"infinities", {kInf}, {-kInf}, -kInf, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // merged is built from two separate summaries, and whole from the joined values; every figure
    // of the two must agree.
    ColumnSummary merged = summary_of(c.earlier);
    merged.merge(summary_of(c.later));
    std::vector<double> all = c.earlier;
    all.insert(all.end(), c.later.begin(), c.later.end());
    ColumnSummary whole = summary_of(all);
    EXPECT_EQ(merged.total_count, whole.total_count);
    EXPECT_EQ(merged.null_count, whole.null_count);
    // Both sides are also checked against the expected extremes, so merge and observe_extremes
    // cannot agree on a wrong zero or infinity.
    EXPECT_TRUE(same_bits(merged.min_val, c.min_val)) << merged.min_val;
    EXPECT_TRUE(same_bits(merged.max_val, c.max_val)) << merged.max_val;
    EXPECT_TRUE(same_bits(whole.min_val, c.min_val)) << whole.min_val;
    EXPECT_TRUE(same_bits(whole.max_val, c.max_val)) << whole.max_val;
    EXPECT_EQ(merged.sketch.estimate(), whole.sketch.estimate());
  }
}

TEST(ColumnSummary, MergeIsAssociative) {
  const ColumnSummary a = summary_of({1, 2, 3});
  const ColumnSummary b = summary_of({3, 4, -0.0});
  const ColumnSummary c = summary_of({0.0, 9});
  // left starts with a's values and takes b and then c; a_then takes the already merged b and c.
  ColumnSummary left = summary_of({1, 2, 3});  // (a + b) + c
  left.merge(b);
  left.merge(c);
  ColumnSummary right = summary_of({3, 4, -0.0});  // a + (b + c)
  right.merge(c);
  ColumnSummary a_then = summary_of({1, 2, 3});
  a_then.merge(right);
  EXPECT_EQ(left.total_count, a_then.total_count);
  EXPECT_TRUE(same_bits(left.min_val, a_then.min_val));
  EXPECT_TRUE(same_bits(left.max_val, a_then.max_val));
  EXPECT_EQ(left.sketch.estimate(), a_then.sketch.estimate());
  // a itself was never merged into, so it still counts only its own three rows.
  EXPECT_EQ(a.total_count, 3u);
}

TEST(ColumnSummary, MergeOfAnotherColumnsSketchChangesNothing) {
  ColumnSummary summary = summary_of({1, 2});
  // Keys derived for column "d" differ from those of "c", which is what makes merge refuse the
  // other summary.
  ColumnSummary other(test_keys().sketch_keys("d"));
  other.count(5, 0);
  other.observe_extremes(-7, 7);
  EXPECT_THROW(summary.merge(other), std::invalid_argument);
  // The counts and extremes are unchanged after the throw, so merge does not half-apply before it
  // checks the sketch keys.
  EXPECT_EQ(summary.total_count, 2u);
  EXPECT_EQ(summary.min_val, 1.0);
  EXPECT_EQ(summary.max_val, 2.0);
}

}  // namespace
}  // namespace vorel
