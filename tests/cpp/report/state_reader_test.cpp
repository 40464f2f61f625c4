/*
 * Checks that read_state checks a serialized profile state against the given ProfileKeys and
 * returns its column summaries or an error message. Datasets from add_part are observed straight
 * into one store. They are also taken out in parts as state bytes with take_state and merged into
 * another store with merge_summaries, and the figures of both must match. Hand-built states made
 * from ColumnBytes and sealed with a four-byte trailer each change one header byte, column field
 * or column count. Each must be refused with no columns and a message containing the expected
 * phrase.
 */
#include "report/state_reader.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "profile/observe_support.h"
#include "report/state_format.h"
#include "report/state_test_support.h"
#include "report/state_writer.h"
#include "sketch/register_words.h"

namespace vorel {
namespace {

using testing_support::bytes_of;
using testing_support::ColumnBytes;
using testing_support::leb128;
using testing_support::little_endian;
using testing_support::NullValue;
using testing_support::Records;
using testing_support::sealed;
using testing_support::state_of;
using testing_support::take_figures;

constexpr double kInf = std::numeric_limits<double>::infinity();

// One fixed root key shared by the suite and built once, so states taken from one store read back
// into another; the drawn-key tests show that states under different keys are refused.
const ProfileKeys& keys() {
  static const ProfileKeys k = ProfileKeys::from_root(HashKey{0x5eed, 0xf00d});
  return k;
}

// Part `part` of a dataset whose columns cover every kind of column: few
// and many distinct values (sparse and dense sketches), texts, nulls alone,
// both zeros, infinities, large integers, names that are empty or not
// ASCII, and columns that only some parts have.
void add_part(Records& batch, int part, int rows) {
  for (int i = 0; i < rows; ++i) {
    // n = part * rows + i gives each part its own range; with rows = 100, part 2 holds ids 200 to
    // 299.
    const std::int64_t n = std::int64_t{part} * rows + i;
    batch.add("id", n);       // dense once whole
    batch.add("few", n % 7);  // sparse
    batch.add("text", std::string_view(i % 2 == 0 ? "even" : "odd"));
    batch.add("nulls", NullValue{});
    // Only part 0 writes 0.0 and every other part writes -0.0, which the merge-order test relies
    // on.
    batch.add("zero", part == 0 ? 0.0 : -0.0);
    // The empty-named column is +inf in part 1 and -inf in every other part, so its extremes are
    // infinite.
    batch.add("", part == 1 ? kInf : -kInf);
    // n stays far below 2^60, so each row still gets a value of its own after bit 60 is set.
    batch.add("naïve", std::int64_t{1} << 60 | n);  // no double holds them
    // Only part 2 has this column, so merging its state must add a column the receiving store
    // lacks.
    if (part == 2) batch.add("late", static_cast<double>(i) / 3);
    batch.end_row();
  }
}

void feed(ProfileStore& store, const std::vector<int>& parts, int rows) {
  // Each part is its own batch, observed in turn.
  for (const int part : parts) {
    Records batch;
    add_part(batch, part, rows);
    batch.observe(store);
  }
}

std::string state_of_parts(const std::vector<int>& parts, int rows) {
  ProfileStore store(keys());
  feed(store, parts, rows);
  return take_state(store).bytes;
}

void merge(ProfileStore& store, const std::string& state) {
  // The store's own keys are passed in, so a state made under other keys is refused here, and the
  // ASSERT ends this helper before any merge.
  ReadState read = read_state(store.keys(), bytes_of(state));
  ASSERT_TRUE(read.ok()) << read.error;
  store.merge_summaries(read.columns);
}

TEST(StateReader, RoundTripGivesTheSameProfile) {
  // Row counts from 1 to 20000 cover both sparse and dense sketches.
  for (const int rows : {1, 100, 3000, 20000}) {
    SCOPED_TRACE(rows);
    ProfileStore fed(keys());
    feed(fed, {0, 1, 2}, rows);
    ProfileStore merged(keys());
    merge(merged, state_of_parts({0, 1, 2}, rows));
    EXPECT_EQ(take_figures(merged), take_figures(fed));
  }
}

TEST(StateReader, PartsMergedInOrderGiveTheWhole) {
  // Parts apart, sparse parts whose union is dense, and a merge into a
  // profile that already holds a part.
  for (const int rows : {50, 2000, 4000, 30000}) {
    SCOPED_TRACE(rows);
    ProfileStore fed(keys());
    feed(fed, {0, 1, 2, 3}, rows);
    ProfileStore merged(keys());
    // Part 0 goes in by observation and parts 1 to 3 as states, so each merge meets a store that
    // already holds figures.
    feed(merged, {0}, rows);
    // Each part's state comes from a fresh store holding that part alone.
    for (const int part : {1, 2, 3}) merge(merged, state_of_parts({part}, rows));
    EXPECT_EQ(take_figures(merged), take_figures(fed));
  }
}

TEST(StateReader, MergingIsAssociativeAndCommutativeButForTheZeros) {
  const int rows = 3000;
  ProfileStore whole(keys());
  feed(whole, {0, 1, 2}, rows);
  const auto expected = take_figures(whole);
  // ((0 + 1) + 2) against (0 + (1 + 2)).
  ProfileStore left(keys());
  merge(left, state_of_parts({0}, rows));
  merge(left, state_of_parts({1}, rows));
  merge(left, state_of_parts({2}, rows));
  ProfileStore right_inner(keys());
  merge(right_inner, state_of_parts({1}, rows));
  merge(right_inner, state_of_parts({2}, rows));
  ProfileStore right(keys());
  merge(right, state_of_parts({0}, rows));
  // right_inner has already merged parts 1 and 2, and take_state hands them over as one state.
  merge(right, take_state(right_inner).bytes);
  EXPECT_EQ(take_figures(left), expected);
  EXPECT_EQ(take_figures(right), expected);
  // In another order every figure is the same but the zeros' extremes: the
  // first of 0.0 and -0.0 to arrive stays, and only part 0 holds 0.0.
  ProfileStore reversed(keys());
  // Part 0 arrives last here, so the -0.0 of part 2 comes first and stays as the zero column's
  // extreme.
  for (const int part : {2, 1, 0}) merge(reversed, state_of_parts({part}, rows));
  auto figures = take_figures(reversed);
  for (const auto& [name, column] : expected) {
    SCOPED_TRACE(name);
    if (name == "zero") {
      // The figure holds bit patterns, which tell 0.0 from -0.0 where comparing the doubles would
      // not.
      EXPECT_EQ(std::get<2>(figures[name]), std::bit_cast<std::uint64_t>(-0.0));
      EXPECT_EQ(std::get<2>(column), std::bit_cast<std::uint64_t>(0.0));
      EXPECT_EQ(std::get<4>(figures[name]), std::get<4>(column));
    } else {
      EXPECT_EQ(figures[name], column);
    }
  }
}

TEST(StateReader, OwnStateOfADrawnKeyMergesBack) {
  ProfileStore store(ProfileKeys::drawn());
  Records batch;
  add_part(batch, 0, 10);
  batch.observe(store);
  const std::string state = take_state(store).bytes;
  merge(store, state);
  merge(store, state);
  const auto figures = take_figures(store);
  // Ten rows taken out and merged back twice give 20, so take_state left the store empty before
  // the merges.
  EXPECT_EQ(std::get<0>(figures.at("id")), 20u);
  ProfileStore other(ProfileKeys::drawn());
  // A store with another drawn key refuses the same bytes.
  EXPECT_FALSE(read_state(other.keys(), bytes_of(state)).ok());
}

// The message of a refused state, which must carry no columns.
std::string refusal(const ProfileKeys& k, const std::string& state) {
  // Every refusal must be not ok and hand back no partial columns.
  const ReadState read = read_state(k, bytes_of(state));
  EXPECT_FALSE(read.ok());
  EXPECT_TRUE(read.columns.empty());
  return read.error;
}

TEST(StateReader, RefusesEveryShorterStateAndEveryFlippedBit) {
  // Three rows keep the state short, since every prefix and each of its 8 * size single-bit flips
  // is read.
  const std::string state = state_of_parts({0}, 3);
  ASSERT_TRUE(read_state(keys(), bytes_of(state)).ok());
  for (std::size_t size = 0; size < state.size(); ++size) {
    SCOPED_TRACE(size);
    refusal(keys(), state.substr(0, size));
  }
  for (std::size_t bit = 0; bit < 8 * state.size(); ++bit) {
    SCOPED_TRACE(bit);
    std::string flipped = state;
    // Flips bit bit % 8 of byte bit / 8; e.g. bit 13 flips 0x20 in byte 1.
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    refusal(keys(), flipped);
  }
  // A dense state cut anywhere.
  const std::string dense = state_of_parts({0}, 20000);
  // Only every 997th prefix of the 20000-row state is tried, so the cuts fall at varied places in
  // its registers.
  for (std::size_t size = 0; size < dense.size(); size += 997)
    refusal(keys(), dense.substr(0, size));
}

TEST(StateReader, HeaderRefusals) {
  // One column with every ColumnBytes default; the cases below edit single header bytes of this
  // state.
  const std::string good = state_of(keys(), {ColumnBytes{}});
  ASSERT_TRUE(read_state(keys(), bytes_of(good)).ok()) << read_state(keys(), bytes_of(good)).error;
  // With reseal, the last four bytes are dropped and sealed recomputes them, so the check under
  // test is reached instead of the checksum. Without reseal, the stale trailer or length must stop
  // the read.
  const auto with_byte = [&](std::size_t at, char value, bool reseal) {
    std::string state = good;
    state[at] = value;
    return reseal ? sealed(state.substr(0, state.size() - 4)) : state;
  };
  // From the expected errors: byte 4 is read as the version, byte 5 as flags whose value 0 marks a
  // drawn key's state, flipping byte 6 changes the key the state claims, and byte 14 is a length.
  const struct {
    const char* name;
    std::string state;
    const char* error;
  } cases[] = {
      {"empty", "", "not a profile state"},
      {"another magic", with_byte(0, 'V', true), "not a profile state"},
      {"the magic alone", good.substr(0, 4), "truncated"},
      {"version 0", with_byte(4, 0, true), "has version 0; this vorel reads version 1"},
      {"version 2", with_byte(4, 2, true), "has version 2"},
      {"shorter than any state", good.substr(0, 26), "truncated: 26 bytes"},
      {"one byte short", good.substr(0, good.size() - 1), "truncated"},
      {"a byte after the end", good + "x", "corrupted: 1 byte follows its end"},
      {"a length that is too small", with_byte(14, 27, false), "follow its end"},
      {"a wrong checksum", with_byte(good.size() - 1, good.back() ^ 1, false),
       "checksum does not match"},
      {"a changed byte", with_byte(24, good[24] ^ 0x40, false), "checksum does not match"},
      {"unknown flags", with_byte(5, 3, true), "flags have unknown bits"},
      {"another key", with_byte(6, good[6] ^ 1, true), "made under another hash key"},
      {"a drawn key's state", with_byte(5, 0, true), "made by a Profiler() without a hash key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A message only has to contain the expected phrase, and the full refusal is printed when it
    // does not.
    EXPECT_NE(refusal(keys(), c.state).find(c.error), std::string::npos)
        << refusal(keys(), c.state);
  }
  // And a chosen key's state into a profile under a drawn key.
  EXPECT_NE(refusal(ProfileKeys::drawn(), good).find("made under a hash key"), std::string::npos);
}

std::string double_bytes(double value) {
  // Eight little-endian bytes of the double's bit pattern, the form that min and max take in
  // ColumnBytes.
  return little_endian(std::bit_cast<std::uint64_t>(value), 8);
}

// Sparse codes from register j with rank 11 up: short codes 4096 j + 2.
std::vector<std::uint32_t> spread_codes(std::uint32_t count) {
  std::vector<std::uint32_t> codes;
  // For example, count 3 gives 2, 4098 and 8194: strictly ascending, with one code per j.
  for (std::uint32_t j = 0; j < count; ++j) codes.push_back(4096 * j + 2);
  return codes;
}

std::string packed_registers(std::uint32_t rank_of_each) {
  // Each three bytes hold four registers: a repeated pattern when all are equal.
  const std::uint32_t four = rank_of_each * 0x041041u;  // r | r << 6 | r << 12 | r << 18
  std::string out;
  // kPackedRegisterBytes / 3 groups of four registers fill the whole register block.
  for (std::size_t i = 0; i < internal::kPackedRegisterBytes / 3; ++i)
    out += little_endian(four, 3);
  return out;
}

TEST(StateReader, ColumnRefusals) {
  // Each row changes one thing of a column that is read as it is.
  using Change = std::function<void(ColumnBytes&)>;
  const std::string nan_bits = little_endian(0x7FF8000000000000ULL, 8);
  const struct {
    const char* name;
    Change change;
    const char* error;
  } cases[] = {
      {"overlong UTF-8", [](ColumnBytes& c) { c.name = "\xC0\x80"; }, "not UTF-8"},
      {"a surrogate", [](ColumnBytes& c) { c.name = "\xED\xA0\x80"; }, "not UTF-8"},
      {"above U+10FFFF", [](ColumnBytes& c) { c.name = "\xF4\x90\x80\x80"; }, "not UTF-8"},
      {"a lone continuation byte", [](ColumnBytes& c) { c.name = "\x80"; }, "not UTF-8"},
      {"a cut sequence", [](ColumnBytes& c) { c.name = "a\xE2\x82"; }, "not UTF-8"},
      {"no values", [](ColumnBytes& c) { c.total = leb128(0); }, "has no values"},
      {"more nulls than values", [](ColumnBytes& c) { c.nulls = leb128(2); }, "more nulls"},
      {"a count not in its shortest form", [](ColumnBytes& c) { c.total = "\x81\x00"; },
       "shortest form"},
      {"a count beyond 64 bits", [](ColumnBytes& c) { c.total = std::string(9, '\xFF') + "\x02"; },
       "beyond 64 bits"},
      {"an unknown shape bit", [](ColumnBytes& c) { c.shape |= 8; }, "unknown bits"},
      {"a NaN minimum", [&](ColumnBytes& c) { c.min = nan_bits; }, "NaN"},
      {"a NaN maximum", [&](ColumnBytes& c) { c.max = nan_bits; }, "NaN"},
      {"a present minimum of +inf",
       [](ColumnBytes& c) {
         // Both extremes are +inf, so the minimum is not above the maximum and only the +inf
         // minimum is left to refuse.
         c.min = double_bytes(kInf);
         c.max = double_bytes(kInf);
       },
       "+inf"},
      {"a present maximum of -inf",
       [](ColumnBytes& c) {
         // Both extremes are -inf, so the order holds and only the -inf maximum is refused.
         c.min = double_bytes(-kInf);
         c.max = double_bytes(-kInf);
       },
       "-inf"},
      {"a minimum above the maximum", [](ColumnBytes& c) { c.min = double_bytes(2.0); },
       "above its maximum"},
      {"extremes of nulls alone",
       [](ColumnBytes& c) {
         // One null makes the default column nulls alone. The empty sketch matches the passing
         // nulls-alone variant, so only the kept extremes are refused.
         c.nulls = leb128(1);
         c.sketch = leb128(0);
       },
       "has extremes"},
      {"a sketch of nulls alone",
       [](ColumnBytes& c) {
         // Shape 0 as in the passing nulls-alone variant, but the default sketch is kept, so only
         // the sketch is refused.
         c.nulls = leb128(1);
         c.shape = 0;
       },
       "nulls alone has a sketch"},
      {"values and an empty sketch", [](ColumnBytes& c) { c.sketch = leb128(0); }, "empty sketch"},
      {"more codes than values",
       [](ColumnBytes& c) { c.sketch = testing_support::sparse_sketch({2, 4}); },
       "more distinct codes"},
      {"a code that wraps around",
       [](ColumnBytes& c) {
         // The second entry 0xFFFFFFFE follows a first code of 4; as a gap it would carry the code
         // to 2^32 + 2, past 32 bits.
         c.total = leb128(2);
         c.sketch = leb128(2) + leb128(4) + leb128(0xFFFFFFFE);
       },
       "ascending"},
      {"a repeated code",
       [](ColumnBytes& c) {
         // A zero second entry after code 2 repeats the code, which fails the strictly ascending
         // rule.
         c.total = leb128(2);
         c.sketch = leb128(2) + leb128(2) + leb128(0);
       },
       "ascending"},
      {"a code past 32 bits",
       [](ColumnBytes& c) { c.sketch = leb128(1) + leb128(std::uint64_t{1} << 32 | 2); },
       "ascending"},
      {"a value that is no code",
       [](ColumnBytes& c) { c.sketch = testing_support::sparse_sketch({4096}); }, "not the codes"},
      {"a code count past the bytes",
       [](ColumnBytes& c) {
         // The sketch claims nine codes but carries the bytes of only one; the total of 9 keeps
         // the count within the values.
         c.total = leb128(9);
         c.sketch = leb128(9) + leb128(2);
       },
       "larger than its codes"},
      {"a code list that would be dense",
       [](ColumnBytes& c) {
         // A total of 7000 keeps the 6555 codes within the values, so only the list's length is
         // refused; 6553 codes pass as a good variant.
         c.total = leb128(7000);
         c.sketch = testing_support::sparse_sketch(spread_codes(6555));
       },
       "not the codes"},
      {"registers cut short",
       [](ColumnBytes& c) {
         // Dense shape with the first byte of the register block dropped; a total of 20000 keeps
         // the registers within the values.
         c.total = leb128(20000);
         c.shape |= state_format::kDense;
         c.sketch = packed_registers(1).substr(1);
       },
       "run past"},
      {"a register above the largest rank",
       [](ColumnBytes& c) {
         // Every register holds 52, while the same block with rank 1 passes, so only the rank is
         // refused.
         c.total = leb128(20000);
         c.shape |= state_format::kDense;
         c.sketch = packed_registers(52);
       },
       "above the largest rank"},
      {"registers of nulls alone",
       [](ColumnBytes& c) {
         // Nulls alone with dense registers get the same refusal as a sparse sketch of nulls
         // alone.
         c.nulls = leb128(1);
         c.shape = state_format::kDense;
         c.sketch = packed_registers(1);
       },
       "nulls alone has a sketch"},
      {"more registers than values",
       [](ColumnBytes& c) {
         // Every register holds rank 1; 16384 values pass as a good variant, so 16383 is one
         // short.
         c.total = leb128(16383);
         c.shape |= state_format::kDense;
         c.sketch = packed_registers(1);
       },
       "more distinct codes"},
      {"values and no register",
       [](ColumnBytes& c) {
         // Dense, but every register is 0, refused like an empty sparse sketch.
         c.shape |= state_format::kDense;
         c.sketch = packed_registers(0);
       },
       "empty sketch"},
  };
  // The unchanged column, and each good variant the rows depart from.
  const std::vector<std::function<void(ColumnBytes&)>> good_variants = {
      [](ColumnBytes&) {},
      [](ColumnBytes& c) {
        // Dense, with rank 1 in every register and 16384 values: the edge that the 16383 case
        // departs from.
        c.total = leb128(16384);
        c.shape |= state_format::kDense;
        c.sketch = packed_registers(1);
      },
      [](ColumnBytes& c) {
        // Sparse, with 6553 spread codes: the edge next to the 6555-code case refused as too long.
        c.total = leb128(6553);
        c.sketch = testing_support::sparse_sketch(spread_codes(6553));
      },
      [](ColumnBytes& c) {
        // Nulls alone: shape 0 and a sketch whose code count is 0.
        c.nulls = leb128(1);
        c.shape = 0;
        c.sketch = leb128(0);
      },
      [](ColumnBytes& c) { c.name = "\xF0\x9F\x98\x80 \xC3\xA9 \xE2\x82\xAC"; },
  };
  // Every good variant must read, so each refusal below departs from a column that reads.
  for (const auto& variant : good_variants) {
    ColumnBytes column;
    variant(column);
    const ReadState read = read_state(keys(), bytes_of(state_of(keys(), {column})));
    EXPECT_TRUE(read.ok()) << read.error;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnBytes column;
    c.change(column);
    const std::string error = refusal(keys(), state_of(keys(), {column}));
    // Every column refusal carries this prefix before its detail.
    EXPECT_NE(error.find("profile state is corrupted: "), std::string::npos) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(StateReader, StructureRefusals) {
  ColumnBytes b;
  b.name = "b";
  // Drops the trailer, replaces the one count byte at kColumnsOffset with the given LEB128 bytes,
  // and reseals so that only the count is wrong.
  const auto with_count = [](std::string state, std::string count) {
    state = state.substr(0, state.size() - 4);
    return sealed(state.replace(state_format::kColumnsOffset, 1, count));
  };
  // Two columns, the default name and b, so the count fits in the single byte that with_count
  // replaces.
  const std::string two = state_of(keys(), {ColumnBytes{}, b});
  ASSERT_TRUE(read_state(keys(), bytes_of(two)).ok());
  // The name-past case is one column whose name length is 100 with only six bytes after it; the
  // last case appends a zero byte after the last column and reseals.
  const struct {
    const char* name;
    std::string state;
    const char* error;
  } cases[] = {
      {"a name twice", state_of(keys(), {ColumnBytes{}, ColumnBytes{}}), "comes twice"},
      {"a column count too large", with_count(two, leb128(3)), "runs past the columns"},
      {"a column count too small", with_count(two, leb128(1)), "follow the last column"},
      {"a column count of 10 bytes", with_count(two, std::string(9, '\xFF') + "\x01"),
       "column count"},
      {"a name past the columns",
       sealed(two.substr(0, state_format::kColumnsOffset) + leb128(1) + leb128(100) + "abcdef"),
       "a name runs past"},
      {"bytes after the last column", sealed(two.substr(0, two.size() - 4) + std::string(1, '\0')),
       "follow the last column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = refusal(keys(), c.state);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vorel
