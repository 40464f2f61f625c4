// RowBatch: entries stored packed, read back as the values that went in.
#include "profile/row.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

namespace vorel {
namespace {

// Values match only when they hold the same alternative; doubles then compare by bit pattern, so
// 0.0 and -0.0, equal under ==, differ here.
bool same_value(const RowValue& a, const RowValue& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    // Bit for bit: -0.0 must stay -0.0.
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  return a == b;
}

// Each case becomes one entry of a single row; end_row(false) skips the duplicate check since
// every label differs. Reading back relies on entries keeping their add order, so row[8] is the
// "text" case.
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

// Two indexed names reused over three rows give 3 × 2 = 6 entries; entries() spans all rows, so
// even positions hold a and odd ones b, and row(2)[0] holds 2 from the last pass.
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

  // clear drops names too: indexes restart at 0, and 0 now resolves to "c".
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
  // The view is the first character of "kk": same text as "k", different pointer.
  const std::uint32_t second = batch.add_name(std::string_view("kk", 1));
  batch.add(first, std::int64_t{1});
  batch.add(second, std::int64_t{2});
  // With true, names are compared by text when the row closes, leaving one entry with the index of
  // second.
  batch.end_row(/*names_may_repeat=*/true);
  const Row row = batch.row(0);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row.name_index(0), second);
  EXPECT_EQ(std::get<std::int64_t>(row[0].value), 2);
}

// A repeated name keeps the position of its last occurrence, so row 0 reads b then a with a
// holding 3; row 1 keeps its own entry.
TEST(RowBatch, LaterDuplicateNameWins) {
  RowBatch batch;
  batch.add("a", std::int64_t{1});
  batch.add("b", std::int64_t{2});
  batch.add("a", std::int64_t{3});
  batch.end_row(/*names_may_repeat=*/true);
  batch.add("a", std::int64_t{4});
  batch.end_row(false);
  ASSERT_EQ(batch.row_count(), 2u);
  const Row first = batch.row(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "b");
  EXPECT_EQ(first[1].name, "a");
  EXPECT_EQ(std::get<std::int64_t>(first[1].value), 3);
  EXPECT_EQ(batch.row(1).size(), 1u);
}

TEST(RowBatch, DiscardOpenRowKeepsClosedRows) {
  RowBatch batch;
  batch.add("a", NullValue{});
  batch.end_row(false);
  batch.add("b", NullValue{});
  // Only the open row, here the "b" entry, is dropped; the closed row stays.
  batch.discard_open_row();
  EXPECT_EQ(batch.row_count(), 1u);
  EXPECT_EQ(batch.entries().size(), 1u);
}

}  // namespace
}  // namespace vorel
