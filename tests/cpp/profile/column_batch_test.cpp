#include "profile/column_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "profile/fingerprint.h"
#include "profile/observe_support.h"
#include "profile/profile_test_support.h"

namespace vorel {
namespace {

using testing_support::add_value;
using testing_support::NullValue;
using testing_support::same_bits;
using testing_support::test_keys;
using testing_support::TestValue;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ColumnBatch, EachColumnCountsItsOwnValues) {
  ColumnIndex index;
  const std::uint32_t a = index.intern("a");
  const std::uint32_t b = index.intern("b");
  const std::uint32_t c = index.intern("c");
  ColumnBatch batch(index);
  EXPECT_TRUE(batch.empty());
  // Columns are numbered in order of first use, whatever the ids.
  const std::uint32_t cb = batch.column_of(b);
  const std::uint32_t ca = batch.column_of(a);
  const std::uint32_t cc = batch.column_of(c);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(ca, 1u);
  EXPECT_EQ(cc, 2u);
  EXPECT_EQ(batch.column_of(b), cb);
  const std::string text = "x";
  add_value(batch, ca, std::int64_t{-3}, test_keys());
  add_value(batch, ca, NullValue{}, test_keys());
  add_value(batch, ca, 2.5, test_keys());
  add_value(batch, ca, std::string_view(text), test_keys());
  add_value(batch, cb, -0.0, test_keys());
  add_value(batch, cb, 0.0, test_keys());  // equal to the extreme: the first zero stays
  add_value(batch, cc, NullValue{}, test_keys());
  const struct {
    std::uint32_t column, id;
    std::uint64_t total, nulls;
    double min_val, max_val;
  } expected[] = {
      {cb, b, 2, 0, -0.0, -0.0},
      {ca, a, 4, 1, -3.0, 2.5},
      {cc, c, 1, 1, kInf, -kInf},
  };
  ASSERT_EQ(batch.columns().size(), std::size(expected));
  for (const auto& e : expected) {
    SCOPED_TRACE(e.column);
    const ColumnBatch::Column& column = batch.columns()[e.column];
    EXPECT_EQ(column.id, e.id);
    EXPECT_EQ(column.total_count, e.total);
    EXPECT_EQ(column.null_count, e.nulls);
    EXPECT_TRUE(same_bits(column.min_val, e.min_val)) << column.min_val;
    EXPECT_TRUE(same_bits(column.max_val, e.max_val)) << column.max_val;
  }
}

TEST(ColumnBatch, KeepsEveryDistinctFingerprintAndDropsRepeats) {
  // The memory of a column's items is lossy: a repeat may be kept again
  // after another item took its slot, but every distinct fingerprint is
  // kept, and a value equal to the one just before it never is.
  const std::string texts[] = {"JFK", "LGA", "", "5"};
  std::vector<TestValue> values;
  for (int i = 0; i < 3000; ++i) {
    const int k = i / 6;
    switch (i % 6) {
      case 0: values.push_back(std::int64_t{k % 7}); break;
      case 1: values.push_back(values.back()); break;               // an immediate repeat
      case 2: values.push_back(static_cast<double>(k % 5)); break;  // Int 4 and 4.0: one
      case 3: values.push_back(std::string_view(texts[k % 4])); break;
      case 4: values.push_back(k % 2 == 0 ? 0.0 : -0.0); break;
      default: values.push_back(NullValue{}); break;
    }
  }
  ColumnIndex index;
  const std::uint32_t id = index.intern("c");
  ColumnBatch batch(index);
  const std::uint32_t column = batch.column_of(id);
  std::set<std::uint64_t> distinct;
  for (const TestValue& value : values) {
    add_value(batch, column, value, test_keys());
    if (const double* d = std::get_if<double>(&value)) distinct.insert(number_fingerprint(*d));
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      distinct.insert(number_fingerprint(static_cast<double>(*i)));
    }
    if (const auto* s = std::get_if<std::string_view>(&value))
      distinct.insert(text_fingerprint(test_keys(), *s));
  }
  std::set<std::uint64_t> kept;
  std::uint64_t previous = 0;
  bool has_previous = false;
  ASSERT_EQ(batch.columns().size(), 1u);
  for (const std::uint64_t fingerprint : batch.items(column)) {
    EXPECT_FALSE(has_previous && fingerprint == previous);
    kept.insert(fingerprint);
    previous = fingerprint;
    has_previous = true;
  }
  EXPECT_EQ(kept, distinct);
  EXPECT_EQ(distinct.size(), 7u + 4u + 1u);  // 0..6 (+0.0 among them), texts, -0.0
  EXPECT_EQ(batch.columns()[column].total_count, values.size());
  EXPECT_EQ(batch.columns()[column].null_count, values.size() / 6);
}

TEST(ColumnBatch, ANestedBatchOnTheSameIndexLosesNothing) {
  // Each batch marks an id's slot with its own serial; a batch that finds
  // another's mark starts a new column for the id instead of writing into a
  // column it does not own.
  ColumnIndex index;
  const std::uint32_t id = index.intern("x");
  ColumnBatch outer(index);
  add_value(outer, outer.column_of(id), 1.0, test_keys());
  {
    ColumnBatch inner(index);
    add_value(inner, inner.column_of(id), 2.0, test_keys());
    add_value(inner, inner.column_of(id), NullValue{}, test_keys());
    ASSERT_EQ(inner.columns().size(), 1u);
    EXPECT_EQ(inner.columns()[0].total_count, 2u);
    EXPECT_EQ(inner.columns()[0].min_val, 2.0);
  }
  add_value(outer, outer.column_of(id), 3.0, test_keys());
  std::uint64_t total = 0;
  double min_val = kInf, max_val = -kInf;
  for (const ColumnBatch::Column& column : outer.columns()) {
    EXPECT_EQ(column.id, id);
    total += column.total_count;
    min_val = std::min(min_val, column.min_val);
    max_val = std::max(max_val, column.max_val);
  }
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(min_val, 1.0);
  EXPECT_EQ(max_val, 3.0);
}

TEST(ColumnBatch, StorageHandedOnStartsEmpty) {
  ColumnIndex index;
  const std::uint32_t id = index.intern("x");
  ColumnBatch::Storage storage;
  {
    ColumnBatch batch(index);
    for (int i = 0; i < 100; ++i)
      add_value(batch, batch.column_of(id), static_cast<double>(i), test_keys());
    ASSERT_EQ(batch.items(0).size(), 100u);
    storage = batch.take_storage();
    EXPECT_TRUE(batch.empty());
  }
  EXPECT_TRUE(storage.columns.empty());
  ASSERT_EQ(storage.runs.size(), 1u);
  EXPECT_TRUE(storage.runs[0].empty());
  EXPECT_GE(storage.runs[0].capacity(), 100u);  // capacity kept for the next call
  ColumnBatch next(index, std::move(storage));
  EXPECT_TRUE(next.empty());
  add_value(next, next.column_of(id), 7.0, test_keys());
  ASSERT_EQ(next.columns().size(), 1u);
  EXPECT_EQ(next.columns()[0].total_count, 1u);
  ASSERT_EQ(next.items(0).size(), 1u);
  EXPECT_EQ(next.items(0)[0], number_fingerprint(7.0));
  EXPECT_GE(next.items(0).capacity(), 100u);  // the run of the earlier batch
}

TEST(ColumnBatch, ColumnsMetInTheSameOrderGetTheirRunsBack) {
  // Runs are handed back last column first and taken from the back as
  // columns start: a stream whose records meet their columns in one order
  // gives each column the run it filled before, so none of them grows again.
  ColumnIndex index;
  const std::uint32_t ids[] = {index.intern("wide"), index.intern("narrow"), index.intern("mid")};
  const std::size_t counts[] = {5000, 3, 700};
  ColumnBatch::Storage storage;
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    ColumnBatch batch(index, std::move(storage));
    for (std::size_t c = 0; c < std::size(ids); ++c) {
      const std::uint32_t column = batch.column_of(ids[c]);
      ASSERT_EQ(column, c);
      if (call > 0) {
        EXPECT_GE(batch.items(column).capacity(), counts[c]);
      }
      // Distinct numbers: the column keeps every one of them.
      for (std::size_t i = 0; i < counts[c]; ++i) {
        add_value(batch, column, static_cast<double>(i + 1000 * c + 1), test_keys());
      }
    }
    for (std::size_t c = 0; c < std::size(ids); ++c) {
      ASSERT_EQ(batch.items(static_cast<std::uint32_t>(c)).size(), counts[c]);
      EXPECT_EQ(batch.items(static_cast<std::uint32_t>(c)).front(),
                number_fingerprint(static_cast<double>(1000 * c + 1)));
    }
    storage = batch.take_storage();
    ASSERT_EQ(storage.runs.size(), std::size(ids));
  }
}

TEST(ColumnBatch, ExpectedItemsAreReservedPerColumnUpToABound) {
  // Per column up to 2^20 fingerprints (8 MB), and up to 2^24 (128 MB) for
  // the columns of a record together.
  const struct {
    std::size_t expected, entries;
    std::size_t at_least;
  } cases[] = {
      {0, 1, 0},
      {10, 1, 10},
      {10'000, 12, 10'000},
      {std::size_t{1} << 40, 1, std::size_t{1} << 20},
      {std::size_t{1} << 40, 200, (std::size_t{1} << 24) / 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SCOPED_TRACE(c.entries);
    ColumnIndex index;
    const std::uint32_t a = index.intern("a");
    const std::uint32_t b = index.intern("b");
    ColumnBatch batch(index);
    batch.expect_records(c.expected, c.entries);
    const std::uint32_t ca = batch.column_of(a);
    const std::uint32_t cb = batch.column_of(b);
    for (const std::uint32_t column : {ca, cb}) {
      EXPECT_GE(batch.items(column).capacity(), c.at_least);
      // Reserved up to the bound, never past it (a guess from the list's
      // length, not yet used).
      EXPECT_LE(batch.items(column).capacity(), std::max<std::size_t>(c.at_least, 1));
    }
  }
}

TEST(ColumnBatch, ANextBatchStartsFromWhatTheLastLearnedOfAColumnsRepeats) {
  // Batches on one index hand on what they learned of each column: a column
  // judged to repeat rarely keeps every item without looking for a pause of
  // items that runs on across batches, then looks again, and is paused for
  // twice as long when it is judged so again; a column that repeats starts
  // its table of seen items at the size the last batch's grew to. Either way
  // every distinct value is kept.
  ColumnIndex index;
  const std::uint32_t distinct = index.intern("distinct");
  const std::uint32_t few = index.intern("few");
  std::uint64_t next_value = 0;
  std::size_t few_capacity = 0;
  std::vector<int> looked_again;  // calls whose distinct column looked from its start
  for (int call = 0; call < 80; ++call) {
    SCOPED_TRACE(call);
    ColumnBatch batch(index);
    const std::uint32_t cd = batch.column_of(distinct);
    const std::uint32_t cf = batch.column_of(few);
    batch.add_number(cd, static_cast<double>(next_value++));
    batch.add_number(cd, static_cast<double>(next_value++));
    batch.add_number(cf, 1.0);
    batch.add_number(cf, 2.0);
    if (call > 0 && !batch.columns()[cd].keeps_every_item) looked_again.push_back(call);
    if (call > 0) {
      EXPECT_EQ(batch.columns()[cf].seen.memory().capacity(), few_capacity);
    }
    std::set<std::uint64_t> want_few;
    for (int i = 0; i < 3000; ++i) {
      batch.add_number(cd, static_cast<double>(next_value++));
      batch.add_number(cf, static_cast<double>(i % 40));
      want_few.insert(number_fingerprint(static_cast<double>(i % 40)));
    }
    // A batch that looked judged the distinct column rare before its end.
    EXPECT_TRUE(batch.columns()[cd].keeps_every_item);
    EXPECT_FALSE(batch.columns()[cf].keeps_every_item);
    EXPECT_EQ(batch.items(cd).size(), 3002u);
    const std::set<std::uint64_t> kept_few(batch.items(cf).begin(), batch.items(cf).end());
    for (const std::uint64_t f : want_few) EXPECT_EQ(kept_few.count(f), 1u);
    few_capacity = batch.columns()[cf].seen.memory().capacity();
    EXPECT_GE(few_capacity, std::size_t{64});
  }
  // Paused for 65,536 items (some 22 calls of 3,002), then for twice that.
  ASSERT_GE(looked_again.size(), 2u);
  EXPECT_GE(looked_again[0], 20);
  EXPECT_LE(looked_again[0], 24);
  EXPECT_GE(looked_again[1] - looked_again[0], 2 * looked_again[0] - 3);
}

}  // namespace
}  // namespace vorel
