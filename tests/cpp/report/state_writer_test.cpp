/*
 * Tests the state writer by taking a store's profile with take_state and checking the returned
 * bytes against hand-built expectations. One test checks the fixed header fields and checksum of a
 * state with no columns. Another checks the exact bytes of a number column and a text column. A
 * third checks that a dense column costs its packed registers plus a few bytes.
 */
#include "report/state_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sip_hash.h"
#include "profile/fingerprint.h"
#include "profile/observe_support.h"
#include "report/state_format.h"
#include "report/state_test_support.h"
#include "sketch/register_words.h"
#include "sketch/sparse_code.h"

namespace vorel {
namespace {

using testing_support::leb128;
using testing_support::little_endian;
using testing_support::NullValue;
using testing_support::Records;

// Built once from a fixed root, so every test gets the same key check and the same sketch codes.
const ProfileKeys& keys() {
  static const ProfileKeys k = ProfileKeys::from_root(HashKey{1, 2});
  return k;
}

// Reads `count` bytes from `at` as a little-endian number; for example, bytes 0x1B, 0x00 give 27.
// Each byte goes through uint8_t first, so a byte above 0x7F cannot sign-extend into the higher
// bits.
std::uint64_t load_le(const std::string& bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  }
  return value;
}

// An empty store writes only the header: magic, version, chosen-key flag, key check, total length
// (checksum included), a one-byte zero column count, then the CRC-32 of all earlier bytes.
TEST(StateWriter, HeaderAndChecksum) {
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen ? "chosen key" : "drawn key");
    ProfileStore store(chosen ? keys() : ProfileKeys::drawn());
    const std::string state = take_state(store).bytes;
    ASSERT_EQ(state.size(), state_format::kEmptyStateBytes);
    EXPECT_EQ(state.substr(0, 4), "\x89VRL");
    EXPECT_EQ(state[4], 1);
    EXPECT_EQ(state[5], chosen ? 1 : 0);
    EXPECT_EQ(load_le(state, 6, 8), store.keys().key_check());
    EXPECT_EQ(load_le(state, 14, 8), state.size());
    EXPECT_EQ(state[22], 0);  // no column
    EXPECT_EQ(load_le(state, 23, 4),
              crc32(testing_support::bytes_of(state).first(state.size() - 4)));
  }
}

TEST(StateWriter, ColumnsAsWritten) {
  ProfileStore store(keys());
  Records batch;
  batch.add("n", -0.0);
  batch.add("t", std::string_view("x"));
  batch.end_row();
  batch.add("n", 0.0);  // equal to -0.0: the first stays, in both extremes
  batch.add("t", NullValue{});
  batch.end_row();
  batch.observe(store);
  TakenState taken = take_state(store);
  // take_state empties the store, so a second take finds no columns.
  EXPECT_EQ(store.take_columns()->size(), 0u) << "the profile was taken";
  EXPECT_EQ(taken.columns->size(), 2u);
  const std::string& state = taken.bytes;
  // Each column's codes: those of its fingerprints' hashes, ascending.
  const auto code_bytes = [](std::string_view name, std::vector<std::uint64_t> fingerprints) {
    std::vector<std::uint32_t> codes;
    for (const std::uint64_t f : fingerprints) {
      codes.push_back(
          internal::sparse_code_from_hash(sip_hash13_u64(keys().sketch_keys(name).item, f)));
    }
    std::sort(codes.begin(), codes.end());
    return testing_support::sparse_sketch(codes);
  };
  // Both extremes hold the bit pattern of -0.0, sign bit only, because the later 0.0 compares
  // equal and does not replace it.
  const std::string n_column = leb128(1) + "n" + leb128(2) + leb128(0) + "\x03" +
                               little_endian(0x8000000000000000ULL, 8) +
                               little_endian(0x8000000000000000ULL, 8) +
                               code_bytes("n", {number_fingerprint(-0.0), number_fingerprint(0.0)});
  // One null is counted and the shape byte is zero, so no extremes follow; only the code for "x"
  // enters the sketch.
  const std::string t_column = leb128(1) + "t" + leb128(2) + leb128(1) + std::string(1, '\0') +
                               code_bytes("t", {text_fingerprint(keys(), "x")});
  // The columns come in the map's order.
  const std::string header = state.substr(0, state_format::kColumnsOffset) + leb128(2);
  const std::string body = state.substr(0, state.size() - state_format::kChecksumBytes);
  // Either column order is accepted, so the test does not depend on the map's iteration order.
  EXPECT_TRUE(body == header + n_column + t_column || body == header + t_column + n_column);
}

TEST(StateWriter, DenseColumnIsItsPackedRegistersPlusAFewBytes) {
  ProfileStore store(keys());
  Records batch;
  // 100,000 distinct integers are enough to turn the sketch dense, so the column stores packed
  // registers instead of a code list.
  for (std::int64_t i = 0; i < 100000; ++i) {
    batch.add("id", i);
    batch.end_row();
  }
  batch.observe(store);
  const std::string state = take_state(store).bytes;
  // The name "id" and its length, the counts (100,000 in three bytes, 0 in
  // one), the shape, two extremes, the registers.
  const std::size_t column = 1 + 2 + 3 + 1 + 1 + 16 + internal::kPackedRegisterBytes;
  EXPECT_EQ(state.size(), state_format::kEmptyStateBytes + column);
  EXPECT_LE(state.size(), 13'000u);
  // The shape byte sits after the column count (1), name length (1), name (2), total (3) and null
  // count (1).
  EXPECT_EQ(static_cast<std::uint8_t>(state[state_format::kColumnsOffset + 1 + 1 + 2 + 3 + 1]),
            state_format::kMinPresent | state_format::kMaxPresent | state_format::kDense);
}

}  // namespace
}  // namespace vorel
