// RowBatch: entries stored packed, read back as the values that went in.
#include "profile/row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "profile/profile_store.h"

namespace vorel {
namespace {

bool same_value(const RowValue& a, const RowValue& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    // Bit for bit: -0.0 must stay -0.0.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  return a == b;
}

TEST(RowBatch, EveryKindReadsBackAsItWentIn) {
  const std::string text = "text";
  const struct {
    const char* label;
    RowValue value;
  } cases[] = {
      {"null", NullValue{}},
      {"zero", 0.0},
      {"negative zero", -0.0},  // its sign bit is the payload's top bit
      {"infinity", std::numeric_limits<double>::infinity()},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min()},
      {"int min", std::numeric_limits<std::int64_t>::min()},
      {"int -1", std::int64_t{-1}},  // all payload bits set
      {"int max", std::numeric_limits<std::int64_t>::max()},
      {"text", std::string_view(text)},
      {"empty text", std::string_view()},
  };
  RowBatch batch;
  for (const auto& c : cases) batch.add(c.label, c.value);
  batch.end_row(false);
  const Row row = batch.row(0);
  ASSERT_EQ(row.size(), std::size(cases));
  for (std::size_t i = 0; i < row.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(row[i].name, cases[i].label);
    EXPECT_TRUE(same_value(row[i].value, cases[i].value));
  }
  // A text reads back as the caller's view, not a copy.
  EXPECT_EQ(std::get<std::string_view>(row[8].value).data(), text.data());
}

TEST(RowBatch, SharedNameIndexesAndClearStartsAfresh) {
  RowBatch batch;
  const std::uint32_t a = batch.add_name("a");
  const std::uint32_t b = batch.add_name("b");
  for (int i = 0; i < 3; ++i) {
    batch.add(a, std::int64_t{i});
    batch.add(b, std::string_view("x"));
    batch.end_row(false);
  }
  EXPECT_EQ(batch.name_count(), 2u);
  EXPECT_EQ(batch.entry_count(), 6u);
  const Row all = batch.entries();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all.name_index(i), i % 2 == 0 ? a : b);
    EXPECT_EQ(all[i].name, i % 2 == 0 ? "a" : "b");
  }
  EXPECT_EQ(std::get<std::int64_t>(batch.row(2)[0].value), 2);

  batch.clear();
  EXPECT_EQ(batch.name_count(), 0u);
  EXPECT_EQ(batch.add_name("c"), 0u);
  batch.add(0, 1.5);
  batch.end_row(false);
  EXPECT_EQ(batch.row(0)[0].name, "c");
  EXPECT_EQ(std::get<double>(batch.row(0)[0].value), 1.5);
}

TEST(RowBatch, DuplicateNamesUnderDifferentIndexesAreOneName) {
  // A str subclass key with the text of another key gets its own index;
  // the later entry still replaces the earlier one.
  RowBatch batch;
  const std::uint32_t first = batch.add_name("k");
  const std::uint32_t second = batch.add_name(std::string_view("kk", 1));
  batch.add(first, std::int64_t{1});
  batch.add(second, std::int64_t{2});
  batch.end_row(/*names_may_repeat=*/true);
  const Row row = batch.row(0);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row.name_index(0), second);
  EXPECT_EQ(std::get<std::int64_t>(row[0].value), 2);
}

TEST(ObserveRows, EqualNamesUnderDifferentIndexesShareOneColumn) {
  // The pass caches records by name index; two indexes with equal bytes
  // (and one index reused by many rows) must all land on one record.
  RowBatch batch;
  const std::string other = "col";
  const std::uint32_t shared = batch.add_name("col");
  for (int i = 0; i < 4; ++i) {
    batch.add(shared, std::int64_t{i});
    batch.end_row(false);
  }
  batch.add(batch.add_name(other), NullValue{});
  batch.end_row(false);
  ProfileStore store;
  store.observe_rows(batch);
  const auto map = store.take_columns();
  ASSERT_EQ(map->size(), 1u);
  const auto record = map->find("col");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->total_count(), 5u);
  EXPECT_EQ(record->null_count(), 1u);
  EXPECT_EQ(record->min_val(), 0.0);
  EXPECT_EQ(record->max_val(), 3.0);
}

}  // namespace
}  // namespace vorel
