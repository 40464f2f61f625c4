/*
 * Tests ColumnarPass, which reads Arrow C data interface batches column by column into
 * ColumnSummary figures, and field_layout, which maps an Arrow format string (plus a dictionary
 * format) to value and index layouts. TestArray, fixed, utf8 and utf8_view build ArrowArray
 * structures by hand. Batch makes them children of a struct array and drives a pass through
 * start_batch, add_rows over slices, finish_batch and finish, returning the first error text it
 * meets. The tests cover integers, floats, half floats, bools, decimals, texts, dictionaries,
 * run-end encoding, rows the struct marks null, and malformed batches, which must be refused.
 */
#include "profile/columnar_pass.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "profile/fingerprint.h"

namespace vorel {
namespace {

// The starting min of a summary; -kInf is the starting max. Both are what remains when a column
// holds no number.
constexpr double kInf = std::numeric_limits<double>::infinity();

// An Arrow array built by hand: owns its buffers and children; the
// ArrowArray points into them. Nothing is released through callbacks.
struct TestArray {
  // Owns the bytes that array.buffers points into; finish rebuilds that pointer list, so call it
  // again after changing buffers.
  std::vector<std::vector<std::uint8_t>> buffers;  // empty vector: a null buffer
  std::vector<const void*> buffer_pointers;
  std::vector<std::unique_ptr<TestArray>> children;
  // Pointer lists that the ArrowArray refers to; they must outlive every use of array.
  std::vector<ArrowArray*> child_pointers;
  std::unique_ptr<TestArray> dictionary;
  // Value-initialised, so every field finish does not set is zero or null.
  ArrowArray array{};

  // Points the ArrowArray at the buffers and children; call after building.
  ArrowArray& finish(std::int64_t length, std::int64_t null_count = 0, std::int64_t offset = 0) {
    buffer_pointers.clear();
    // An empty vector becomes a null pointer, which models an absent buffer such as a missing
    // validity bitmap.
    for (auto& b : buffers) buffer_pointers.push_back(b.empty() ? nullptr : b.data());
    child_pointers.clear();
    for (auto& c : children) child_pointers.push_back(&c->array);
    array.length = length;
    array.null_count = null_count;
    array.offset = offset;
    array.n_buffers = static_cast<std::int64_t>(buffers.size());
    array.n_children = static_cast<std::int64_t>(children.size());
    // These point into the vectors, so adding buffers or children after finish leaves stale
    // pointers until finish runs again.
    array.buffers = buffer_pointers.data();
    array.children = child_pointers.data();
    // A dictionary set after finish is seen only by a later finish, which is why the dictionary
    // tests call it again.
    array.dictionary = dictionary ? &dictionary->array : nullptr;
    // Release only clears the pointer to mark the array released; nothing is freed, because
    // TestArray owns all the memory.
    array.release = [](ArrowArray* a) { a->release = nullptr; };
    return array;
  }
};

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  // Skipped for empty input, where data() may be null and memcpy with a null pointer is undefined
  // even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A validity (or bool) bitmap from 0/1 flags.
std::vector<std::uint8_t> bitmap(const std::vector<int>& bits) {
  // ceil(n / 8) bytes plus one spare; for example, 9 flags take 3 bytes.
  std::vector<std::uint8_t> out((bits.size() + 7) / 8 + 1, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Least significant bit first: row i is bit i % 8 of byte i / 8, so row 10 is bit 2 of byte 1.
    if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

int null_count_of(const std::vector<int>& valid) {
  int n = 0;
  for (int v : valid) n += v == 0;
  return n;
}

// A fixed-width column; `valid` empty: no bitmap.
template <class T>
std::unique_ptr<TestArray> fixed(const std::vector<T>& values, const std::vector<int>& valid = {},
                                 std::int64_t offset = 0) {
  auto a = std::make_unique<TestArray>();
  // Arrow's fixed-width layout puts the validity bitmap first and the values second.
  a->buffers.push_back(valid.empty() ? std::vector<std::uint8_t>{} : bitmap(valid));
  a->buffers.push_back(bytes_of(values));
  // The length leaves out the offset rows, so offset plus length ends at the last value. A null
  // count of -1 means unknown, which forces the reader to count the bitmap.
  a->finish(static_cast<std::int64_t>(values.size()) - offset, valid.empty() ? 0 : -1, offset);
  return a;
}

std::unique_ptr<TestArray> utf8(const std::vector<std::string>& values,
                                const std::vector<int>& valid = {}) {
  auto a = std::make_unique<TestArray>();
  // Offsets hold n + 1 entries, each the end of one text; for example, {"ab", "c"} gives 0, 2, 3.
  std::vector<std::int32_t> offsets{0};
  std::string data;
  for (const auto& v : values) {
    data += v;
    offsets.push_back(static_cast<std::int32_t>(data.size()));
  }
  a->buffers.push_back(valid.empty() ? std::vector<std::uint8_t>{} : bitmap(valid));
  a->buffers.push_back(bytes_of(offsets));
  a->buffers.push_back(std::vector<std::uint8_t>(data.begin(), data.end()));
  // An empty data buffer would become a null pointer in finish, so one byte keeps it present when
  // every text is empty.
  if (a->buffers.back().empty()) a->buffers.back().push_back(0);
  // With a bitmap, the null count here is exact rather than -1.
  a->finish(static_cast<std::int64_t>(values.size()), valid.empty() ? 0 : null_count_of(valid));
  return a;
}

// A utf8_view column: texts of up to 12 bytes inline, longer ones in two
// data buffers, alternately.
std::unique_ptr<TestArray> utf8_view(const std::vector<std::string>& values) {
  auto a = std::make_unique<TestArray>();
  // Each view takes 16 bytes: a 4-byte length, then either up to 12 inline bytes or a prefix, a
  // buffer index and an offset.
  std::vector<std::uint8_t> views(16 * values.size(), 0);
  std::string data[2];
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto size = static_cast<std::int32_t>(values[i].size());
    std::uint8_t* view = views.data() + 16 * i;
    std::memcpy(view, &size, 4);
    if (size <= 12) {
      std::memcpy(view + 4, values[i].data(), values[i].size());
    } else {
      // Long texts alternate between data buffers 0 and 1 by row, so both buffer indices get read.
      const std::int32_t buffer = static_cast<std::int32_t>(i % 2);
      const auto offset = static_cast<std::int32_t>(data[buffer].size());
      // The view keeps the text's first four bytes as a prefix, then the buffer index and the
      // offset in that buffer.
      std::memcpy(view + 4, values[i].data(), 4);
      std::memcpy(view + 8, &buffer, 4);
      std::memcpy(view + 12, &offset, 4);
      data[buffer] += values[i];
    }
  }
  // No validity buffer, then the views, then the two data buffers.
  a->buffers.push_back({});
  a->buffers.push_back(views);
  for (const auto& d : data) a->buffers.push_back(std::vector<std::uint8_t>(d.begin(), d.end()));
  const std::vector<std::int64_t> sizes{static_cast<std::int64_t>(data[0].size()),
                                        static_cast<std::int64_t>(data[1].size())};
  // The last buffer holds the byte sizes of the two data buffers, as the view layout of the C
  // interface asks.
  a->buffers.push_back(bytes_of(sizes));
  for (auto& b : a->buffers) {
    // Every buffer except validity gets a byte if it is empty, so finish keeps it non-null;
    // validity stays null, meaning no bitmap.
    if (b.empty() && &b != &a->buffers.front()) b.push_back(0);
  }
  a->finish(static_cast<std::int64_t>(values.size()));
  return a;
}

// The figures of one column after a run. distinct is the rounded sketch estimate, and estimate is
// its exact value for bit-level comparison.
struct Result {
  std::uint64_t total;
  std::uint64_t nulls;
  double min_val;
  double max_val;
  std::size_t distinct;
  double estimate;
};

// Runs a pass over one batch of the given columns (one field each) and
// returns column `column`'s figures. `batch_valid`: the struct's own
// validity, empty for none.
class Batch {
 public:
  // Field f gets the summary named "c" followed by f, and every field maps to its own column.
  void add(FieldLayout layout, std::unique_ptr<TestArray> column) {
    layouts_.push_back(layout);
    top_.children.push_back(std::move(column));
  }
  std::string run(std::int64_t length, const std::vector<int>& batch_valid = {},
                  std::int64_t offset = 0, std::int64_t slice_rows = 3) {
    // The struct gets one buffer, its validity. Each call adds another, so run must be called at
    // most once per Batch.
    top_.buffers.push_back(batch_valid.empty() ? std::vector<std::uint8_t>{} : bitmap(batch_valid));
    top_.finish(length, batch_valid.empty() ? 0 : null_count_of(batch_valid), offset);
    std::vector<std::size_t> column_of_field;
    std::vector<NamedSummary> columns;
    for (std::size_t f = 0; f < layouts_.size(); ++f) {
      column_of_field.push_back(f);
      columns.push_back(
          NamedSummary{"c" + std::to_string(f), ColumnSummary(keys_.sketch_keys(""))});
    }
    pass_ = std::make_unique<ColumnarPass>(keys_, layouts_, column_of_field, std::move(columns));
    // An empty string means success; any other text is the pass's error message.
    std::string error = pass_->start_batch(top_.array);
    if (!error.empty()) return error;
    // Rows are fed in half-open slices; for example, length 5 with slice 2 gives [0,2), [2,4) and
    // [4,5).
    for (std::int64_t begin = 0; begin < length; begin += slice_rows) {
      error = pass_->add_rows(begin, std::min(length, begin + slice_rows));
      if (!error.empty()) return error;
    }
    pass_->finish_batch();
    // finish_batch closes the batch before finish closes the pass; result reads the summaries only
    // after both.
    pass_->finish();
    return error;
  }
  Result result(std::size_t column) {
    // Valid only after a run that built pass_; column is the field's position in the order of add.
    ColumnSummary& s = pass_->summaries()[column].summary;
    // Few values: a sparse sketch counts them exactly.
    const double estimate = s.sketch.estimate();
    return Result{s.total_count,
                  s.null_count,
                  s.min_val,
                  s.max_val,
                  static_cast<std::size_t>(std::llround(estimate)),
                  estimate};
  }
  const ProfileKeys& keys() const { return keys_; }

 private:
  // A fixed root key makes fingerprints and sketch estimates repeatable between runs and against
  // the reference sketches.
  ProfileKeys keys_ = ProfileKeys::from_root(HashKey{1, 2});
  std::vector<FieldLayout> layouts_;
  TestArray top_;
  std::unique_ptr<ColumnarPass> pass_;
};

FieldLayout layout_of(const char* format, const char* dictionary_format = nullptr) {
  // The schemas live only during this call, so field_layout reads everything it needs from them
  // there.
  ArrowSchema dictionary{};
  dictionary.format = dictionary_format;
  ArrowSchema field{};
  field.format = format;
  // A dictionary schema is attached only when a dictionary format is given; otherwise the field is
  // plain.
  field.dictionary = dictionary_format != nullptr ? &dictionary : nullptr;
  return field_layout(field);
}

void expect_result(const Result& r, std::uint64_t total, std::uint64_t nulls, double min_val,
                   double max_val, std::size_t distinct) {
  EXPECT_EQ(r.total, total);
  EXPECT_EQ(r.nulls, nulls);
  // Bit patterns are compared so that signed zeros and infinities must match exactly.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r.min_val), std::bit_cast<std::uint64_t>(min_val))
      << r.min_val << " vs " << min_val;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r.max_val), std::bit_cast<std::uint64_t>(max_val))
      << r.max_val << " vs " << max_val;
  EXPECT_EQ(r.distinct, distinct);
}

// values is the layout of the values, or of the dictionary entries when there is one; indices is
// the index type, and kAllNull for a plain field. Any format the pass cannot read maps to
// kAllNull.
TEST(FieldLayout, ReadsEveryFormat) {
  const struct {
    const char* format;
    const char* dictionary;
    ValueLayout values;
    ValueLayout indices;
  } cases[] = {
      {"b", nullptr, ValueLayout::kBool, ValueLayout::kAllNull},
      {"c", nullptr, ValueLayout::kInt8, ValueLayout::kAllNull},
      {"L", nullptr, ValueLayout::kUInt64, ValueLayout::kAllNull},
      {"e", nullptr, ValueLayout::kFloat16, ValueLayout::kAllNull},
      {"g", nullptr, ValueLayout::kFloat64, ValueLayout::kAllNull},
      {"u", nullptr, ValueLayout::kUtf8, ValueLayout::kAllNull},
      {"U", nullptr, ValueLayout::kLargeUtf8, ValueLayout::kAllNull},
      {"vu", nullptr, ValueLayout::kUtf8View, ValueLayout::kAllNull},
      {"n", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},
      {"z", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},        // binary
      {"vz", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},       // binary view
      {"tsu:UTC", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},  // timestamp
      {"tdD", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},      // date32
      {"+l", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},       // list
      {"+s", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},       // struct
      {"w:4", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},      // fixed binary
      {"ll", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},       // not a format
      {"", nullptr, ValueLayout::kAllNull, ValueLayout::kAllNull},
      {"c", "u", ValueLayout::kUtf8, ValueLayout::kInt8},
      {"L", "vu", ValueLayout::kUtf8View, ValueLayout::kUInt64},
      {"i", "g", ValueLayout::kFloat64, ValueLayout::kInt32},
      {"i", "tdD", ValueLayout::kAllNull, ValueLayout::kInt32},  // entries read as null
      {"g", "u", ValueLayout::kAllNull, ValueLayout::kAllNull},  // float indices: not Arrow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " / " + (c.dictionary ? c.dictionary : "-"));
    const FieldLayout layout = layout_of(c.format, c.dictionary);
    EXPECT_EQ(layout.values, c.values);
    EXPECT_EQ(layout.indices, c.indices);
  }
}

// The format is "d:precision,scale", optionally followed by ",bits". Without bits the width is
// 128; only 32, 64, 128 and 256 bits, a signed scale and exactly two or three parts are accepted.
TEST(FieldLayout, ReadsDecimalFormats) {
  const struct {
    const char* format;
    bool is_decimal;
    int bits;
    int scale;
  } cases[] = {
      {"d:5,2", true, 128, 2},   {"d:38,10,128", true, 128, 10}, {"d:76,3,256", true, 256, 3},
      {"d:9,2,32", true, 32, 2}, {"d:18,4,64", true, 64, 4},     {"d:5,-2", true, 128, -2},
      {"d:5", false, 0, 0},      {"d:5,2,100", false, 0, 0},     {"d:x,2", false, 0, 0},
      {"d:5,2,", false, 0, 0},   {"d:5,2,128,1", false, 0, 0},   {"d5,2", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const FieldLayout layout = layout_of(c.format);
    EXPECT_EQ(layout.values == ValueLayout::kDecimal, c.is_decimal);
    if (!c.is_decimal) continue;
    EXPECT_EQ(layout.decimal_bits, c.bits);
    EXPECT_EQ(layout.decimal_scale, c.scale);
  }
}

TEST(ColumnarPass, IntegersWithValidityAndOffsetsAcrossBlocks) {
  // 150 values, every third null, read from offset 7: three blocks of 64
  // and slices that cut them anywhere.
  std::vector<std::int16_t> values;
  std::vector<int> valid;
  for (int i = 0; i < 157; ++i) {
    // i % 40 - 20 spans -20..19, so with -300 there are 41 distinct valid values.
    values.push_back(static_cast<std::int16_t>(i % 40 - 20));
    valid.push_back(i % 3 != 0);
  }
  values[100] = -300;  // the smallest, valid
  values[99] = 32767;  // the largest, but null (99 % 3 == 0)
  // Slices of 1, 3 and 64 rows cut the 64-row blocks in different places; 1000 reads the whole
  // batch in one slice.
  for (std::int64_t slice : {1, 3, 64, 1000}) {
    SCOPED_TRACE(slice);
    Batch batch;
    batch.add(layout_of("s"), fixed(values, valid, 7));
    // The struct has offset 0, and the column's own offset of 7 makes the pass read rows 7..156.
    ASSERT_EQ(batch.run(150, {}, 0, slice), "");
    std::uint64_t nulls = 0;
    for (int i = 7; i < 157; ++i) nulls += valid[i] == 0;
    // The max is 19, not 32767, because 32767 sits at a null row and must not reach the extremes.
    expect_result(batch.result(0), 150, nulls, -300.0, 19.0, 41);
  }
}

TEST(ColumnarPass, SixtyFourBitIntegersAtTheirExtremes) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t small = std::numeric_limits<std::int64_t>::min();
  Batch batch;
  batch.add(layout_of("l"), fixed<std::int64_t>({big, small, 0, big}));
  batch.add(layout_of("L"), fixed<std::uint64_t>({~std::uint64_t{0}, std::uint64_t{1} << 63, 5}));
  ASSERT_EQ(batch.run(3), "");
  // Only three rows are read, so the second big value is left out. int64 max rounds to the double
  // 2^63, while the min is exactly -2^63.
  expect_result(batch.result(0), 3, 0, -9223372036854775808.0, 9223372036854775808.0, 3);
  // 2^64 - 1 rounds to the double 2^64; 2^63 is exact.
  expect_result(batch.result(1), 3, 0, 5.0, 18446744073709551616.0, 3);
}

TEST(ColumnarPass, FloatsKeepTheZeroThatCameFirst) {
  // Lanes find a block's extremes out of order; a zero extreme must still
  // be the first zero of the block, and across blocks the earlier block's.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::vector<double> values;
    double min_val;
    double max_val;
  } cases[] = {
      {{0.0, -0.0}, 0.0, 0.0},
      {{-0.0, 0.0}, -0.0, -0.0},
      {{1.0, 2.0, 3.0, -0.0, 0.0, 5.0}, -0.0, 5.0},  // -0.0 in lane 3, 0.0 in lane 0
      {{nan, -1.0, 0.0, nan, -0.0}, -1.0, 0.0},
      {{-2.0, -0.0, -1.0, 0.0}, -2.0, -0.0},
      {{nan, nan}, kInf, -kInf},  // no number
      {{kInf, -kInf}, -kInf, kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    Batch batch;
    batch.add(layout_of("g"), fixed(c.values));
    // One slice covers every row, so only the order of values within a block decides which zero is
    // kept.
    ASSERT_EQ(batch.run(static_cast<std::int64_t>(c.values.size()), {}, 0, 1000), "");
    const Result r = batch.result(0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.min_val), std::bit_cast<std::uint64_t>(c.min_val));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.max_val), std::bit_cast<std::uint64_t>(c.max_val));
  }
  // A zero extreme met again in a later block does not replace the first.
  std::vector<double> values(130, 1.0);
  // The two zeros fall in different 64-row blocks (0..63 and 64..127). The first block's 0.0 must
  // stay, while the sketch still counts -0.0 as a third distinct value.
  values[3] = 0.0;
  values[70] = -0.0;
  Batch batch;
  batch.add(layout_of("g"), fixed(values));
  ASSERT_EQ(batch.run(130, {}, 0, 1000), "");
  expect_result(batch.result(0), 130, 0, 0.0, 1.0, 3);
}

TEST(ColumnarPass, HalfFloatsAreExact) {
  // 1.0, the largest, the smallest subnormal, -inf, NaN (null), -0.0.
  Batch batch;
  // Raw 16-bit patterns stored as uint16 values; the NaN row counts as null.
  batch.add(layout_of("e"), fixed<std::uint16_t>({0x3C00, 0x7BFF, 0x0001, 0xFC00, 0x7E00, 0x8000}));
  ASSERT_EQ(batch.run(6), "");
  expect_result(batch.result(0), 6, 1, -kInf, 65504.0, 5);
}

TEST(ColumnarPass, BoolsAreBitsAtAnyOffset) {
  std::vector<int> bits;
  std::vector<int> valid;
  for (int i = 0; i < 77; ++i) {
    bits.push_back(i % 5 == 0);
    valid.push_back(i % 7 != 0);
  }
  auto column = std::make_unique<TestArray>();
  column->buffers.push_back(bitmap(valid));
  column->buffers.push_back(bitmap(bits));
  // Offset 5 and length 72 apply to the validity and the value bits alike, so rows 5..76 are read.
  column->finish(72, -1, 5);  // rows 5..76
  Batch batch;
  batch.add(layout_of("b"), std::move(column));
  ASSERT_EQ(batch.run(72), "");
  std::uint64_t nulls = 0;
  for (int i = 5; i < 77; ++i) nulls += valid[i] == 0;
  // Bools read as 0 and 1, so the extremes are 0.0 and 1.0, with two distinct values.
  expect_result(batch.result(0), 72, nulls, 0.0, 1.0, 2);
}

TEST(ColumnarPass, DecimalsAreCorrectlyRoundedDoubles) {
  // __extension__ keeps pedantic warnings off this GCC and Clang 128-bit integer type.
  __extension__ using Int128 = __int128;
  const struct {
    Int128 value;
    int scale;
    const char* text;
  } cases[] = {
      {110, 2, "1.10"},
      {-325, 2, "-3.25"},
      {0, 5, "0"},
      {1, 0, "1"},
      {(Int128{1} << 53) + 1, 0, "9007199254740993"},
      {Int128{123456789012345678} * 1000000000 + 123456789, 10, "12345678901234567.8123456789"},
      {-(Int128{1} << 100), 30, "-1267650600228229401496703205376e-30"},
      {7, -3, "7e3"},
      {1, 38, "1e-38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Batch batch;
    // Precision 38 at the given scale, with the default 128-bit width that fixed<Int128> matches.
    const std::string format = "d:38," + std::to_string(c.scale);
    batch.add(layout_of(format.c_str()), fixed<Int128>({c.value}));
    ASSERT_EQ(batch.run(1), "");
    // strtod rounds correctly, so the pass must give the nearest double. For example, 2^53 + 1
    // must become 2^53, not a neighbour.
    const double expected = std::strtod(c.text, nullptr);
    expect_result(batch.result(0), 1, 0, expected, expected, 1);
  }
  // 256 bits: -(2^200), scale 10.
  std::vector<std::uint64_t> words{0, 0, 0, std::uint64_t{1} << 8};  // 2^200
  // Two's complement negation.
  for (auto& w : words) w = ~w;
  // Adding one after inverting: a word that wraps to zero carries into the next. Here words 0..2
  // wrap and word 3 takes the carry.
  for (auto& w : words) {
    if (++w != 0) break;
  }
  Batch batch;
  batch.add(layout_of("d:76,10,256"), fixed(words));
  ASSERT_EQ(batch.run(1), "");
  // 1e10 is exact as a double, so this single division is the correctly rounded value the pass
  // must match.
  const double expected = -std::ldexp(1.0, 200) / 1e10;
  expect_result(batch.result(0), 1, 0, expected, expected, 1);
}

TEST(ColumnarPass, TextsInEveryLayoutAndInvalidUtf8IsNull) {
  const std::vector<std::string> texts{
      "a",    "héllo", "", "\xff", "a", "a long text, over twelve bytes", "\xed\xa0\x80",
      "日本", "\xc3"};
  // Valid: "a", "héllo", "", "a", the long one, "日本": four distinct.
  {
    Batch batch;
    batch.add(layout_of("u"), utf8(texts));
    ASSERT_EQ(batch.run(9), "");
    // Texts have no extremes, so min and max stay at their starting infinities; the rows the pass
    // refuses as UTF-8 make up the three nulls.
    expect_result(batch.result(0), 9, 3, kInf, -kInf, 5);
  }
  {
    Batch batch;
    // The same texts in the view layout must give identical figures, including the long text
    // stored out of line.
    batch.add(layout_of("vu"), utf8_view(texts));
    ASSERT_EQ(batch.run(9), "");
    expect_result(batch.result(0), 9, 3, kInf, -kInf, 5);
  }
  {
    Batch batch;
    // The middle row is null by bitmap; "x" is met twice but counted once.
    batch.add(layout_of("u"), utf8({"x", "y", "x"}, {1, 0, 1}));
    ASSERT_EQ(batch.run(3), "");
    expect_result(batch.result(0), 3, 1, kInf, -kInf, 1);
  }
}

TEST(ColumnarPass, TextsMetAgainAreTheSameValueAndLookAlikesAreNot) {
  // Same length, first and last eight bytes, different middles; short texts
  // that differ in one byte; and 6,000 distinct texts, more than the memo
  // of texts met holds, each twice.
  std::vector<std::string> texts{"head1234" + std::string(20, 'x') + "tail1234",
                                 "head1234" + std::string(20, 'y') + "tail1234",
                                 "ab",
                                 "ac",
                                 "ab",
                                 "b",
                                 "",
                                 "",
                                 "abcdefgh",
                                 "abcdefgi"};
  for (int round = 0; round < 2; ++round) {
    // Each round appends the same 6000 texts, so every one of them appears twice.
    for (int i = 0; i < 6000; ++i) texts.push_back("t" + std::to_string(i));
  }
  Batch batch;
  batch.add(layout_of("u"), utf8(texts));
  ASSERT_EQ(batch.run(static_cast<std::int64_t>(texts.size()), {}, 0, 1000), "");
  // The sketch got exactly the fingerprints of the distinct texts: it is
  // the sketch those make, whose estimate is then the same.
  CardinalitySketch reference(batch.keys().sketch_keys(""));
  std::vector<std::uint64_t> items;
  // The reference is fed every text's fingerprint, repeats included, with the keys the Batch
  // columns use.
  for (const std::string& text : texts) items.push_back(text_fingerprint(batch.keys(), text));
  reference.add_items(items.data(), items.size());
  const Result r = batch.result(0);
  EXPECT_EQ(r.total, texts.size());
  EXPECT_EQ(r.nulls, 0u);
  // The raw estimates are compared exactly, not the rounded counts.
  EXPECT_EQ(r.estimate, reference.estimate());
}

TEST(ColumnarPass, DictionaryEntriesCountOncePerUseAndUnusedOnesNotAtAll) {
  auto column = fixed<std::int8_t>({0, 1, 0, 2, 4, 1}, {1, 1, 1, 1, 0, 1});
  // Entry 2 is null through the dictionary's own validity; entries 3 and 4 are never referenced.
  column->dictionary = utf8({"p", "q", "", "unused", "never"}, {1, 1, 0, 1, 1});
  // finish runs again so that array.dictionary points at the dictionary just attached.
  column->finish(6, -1);
  Batch batch;
  batch.add(layout_of("c", "u"), std::move(column));
  ASSERT_EQ(batch.run(6), "");
  // Row 3 uses the null entry, row 4 is null itself.
  expect_result(batch.result(0), 6, 2, kInf, -kInf, 2);

  auto numbers = fixed<std::uint32_t>({1, 1, 0, 3});
  // The indices 1, 1, 0 and 3 pick 0.0, 0.0, -0.0 and NaN.
  numbers->dictionary = fixed<double>({-0.0, 0.0, 99.0, std::nan("")});
  numbers->finish(4);
  Batch numeric;
  numeric.add(layout_of("I", "g"), std::move(numbers));
  ASSERT_EQ(numeric.run(4), "");
  // 0.0 arrives before -0.0; the NaN entry is null; 99 is never used.
  expect_result(numeric.result(0), 4, 1, 0.0, 0.0, 2);

  // Index 5 with a one-entry dictionary must fail the batch rather than read past the entries.
  auto bad = fixed<std::int8_t>({0, 5});
  bad->dictionary = utf8({"p"});
  bad->finish(2);
  Batch out_of_range;
  out_of_range.add(layout_of("c", "u"), std::move(bad));
  EXPECT_NE(out_of_range.run(2).find("dictionary index out of range"), std::string::npos);
}

TEST(ColumnarPass, RunEndEncodedRowsTakeTheirRunsValues) {
  // Runs end at 2, 5, 6: values 7, null, -0.0; rows 1..5 (offset 1): 7, null,
  // null, null, -0.0.
  const auto ree = [](std::int64_t length, std::vector<std::int32_t> ends) {
    auto column = std::make_unique<TestArray>();
    column->children.push_back(fixed(ends));
    column->children.push_back(fixed<double>({7.0, 1.0, -0.0}, {1, 0, 1}));
    column->finish(length, 0, 1);
    return column;
  };
  // "+r" needs schemas for both children, so the field schema is built by hand instead of through
  // layout_of.
  ArrowSchema ends_schema{};
  ends_schema.format = "i";
  ArrowSchema values_schema{};
  values_schema.format = "g";
  ArrowSchema* children[] = {&ends_schema, &values_schema};
  ArrowSchema field{};
  field.format = "+r";
  field.n_children = 2;
  field.children = children;
  const FieldLayout layout = field_layout(field);
  ASSERT_TRUE(layout.is_run_end_encoded());
  {
    Batch batch;
    batch.add(layout, ree(5, {2, 5, 6}));
    // Two-row slices cut across runs, so a slice can begin inside a run.
    ASSERT_EQ(batch.run(5, {}, 0, 2), "");
    expect_result(batch.result(0), 5, 3, -0.0, 7.0, 2);
  }
  {
    Batch batch;
    // Rows 1..5 need runs reaching row 6, but the last run ends at 4.
    batch.add(layout, ree(5, {2, 4}));
    EXPECT_NE(batch.run(5).find("runs that end too early"), std::string::npos);
  }
}

TEST(ColumnarPass, RowsTheBatchMarksNullAreNoRecords) {
  Batch batch;
  batch.add(layout_of("i"), fixed<std::int32_t>({1, 2, 3, 4, 5, 6}));
  auto nulls = std::make_unique<TestArray>();
  // A null-type column with no buffers, whose six rows are all null.
  nulls->finish(6, 6);
  batch.add(layout_of("n"), std::move(nulls));
  // Batch offset 1: rows 1..5 of the children; the struct's bits 1..5.
  ASSERT_EQ(batch.run(5, {1, 0, 1, 1, 0, 1}, 1), "");
  expect_result(batch.result(0), 3, 0, 3.0, 6.0, 3);
  expect_result(batch.result(1), 3, 3, kInf, -kInf, 0);
}

TEST(ColumnarPass, MalformedBatchesAreRefused) {
  {
    Batch batch;
    batch.add(layout_of("i"), fixed<std::int32_t>({1, 2}));
    // The child has 2 rows but the batch claims 3.
    EXPECT_NE(batch.run(3).find("fewer rows than its batch"), std::string::npos);
  }
  {
    auto column = fixed<std::int32_t>({1, 2});
    // Dropping the values buffer leaves only the validity buffer.
    column->buffers.pop_back();
    column->finish(2);
    Batch batch;
    batch.add(layout_of("i"), std::move(column));
    EXPECT_NE(batch.run(2).find("fewer buffers"), std::string::npos);
  }
  {
    auto column = fixed<std::int32_t>({1, 2});
    // An emptied buffer becomes a null pointer in finish, while the buffer count stays two.
    column->buffers[1].clear();
    column->finish(2);
    Batch batch;
    batch.add(layout_of("i"), std::move(column));
    EXPECT_NE(batch.run(2).find("a missing buffer"), std::string::npos);
  }
  {
    // The layout expects a dictionary, but the array carries none.
    auto column = fixed<std::int8_t>({0});
    Batch batch;
    batch.add(layout_of("c", "u"), std::move(column));
    EXPECT_NE(batch.run(1).find("no dictionary"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorel
