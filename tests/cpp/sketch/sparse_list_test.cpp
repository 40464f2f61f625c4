#include "sketch/sparse_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

#include "sketch/sparse_list_support.h"

namespace vorel::internal {
namespace {

using testing_support::absent_from;
using testing_support::codes_of;
using testing_support::decode_leb128;
using testing_support::encode_leb128;
using testing_support::encoded_bytes;
using testing_support::list_of;

std::vector<std::uint8_t> encoded(std::uint32_t value) {
  std::uint8_t buffer[testing_support::kMaxLeb128Bytes];
  return {buffer, buffer + encode_leb128(value, buffer)};
}

TEST(Leb128, RoundTripsDifferences) {
  const struct {
    std::uint32_t value;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},        // largest single byte
      {128, {0x80, 0x01}},  // first continuation
      {300, {0xAC, 0x02}},
      {16'383, {0xFF, 0x7F}},
      {16'384, {0x80, 0x80, 0x01}},
      {2'097'151, {0xFF, 0xFF, 0x7F}},
      {2'097'152, {0x80, 0x80, 0x80, 0x01}},
      {268'435'455, {0xFF, 0xFF, 0xFF, 0x7F}},
      {268'435'456, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {UINT32_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},  // never more than five
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encoded(c.value), c.bytes);
    const std::uint8_t* pos = c.bytes.data();
    EXPECT_EQ(decode_leb128(pos), c.value);
    EXPECT_EQ(pos, c.bytes.data() + c.bytes.size());
  }
}

TEST(SparseList, MergeIsSortedUnion) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> old_codes, fresh, result;
  } cases[] = {
      {"both empty", {}, {}, {}},
      {"into empty", {}, {3, 81, 300}, {3, 81, 300}},
      {"nothing new", {3, 81, 300}, {}, {3, 81, 300}},
      {"interleaved",
       {2, 100, 70'000},
       {1, 100, 300, 0x80000000u},
       {1, 2, 100, 300, 70'000, 0x80000000u}},
      {"all repeats", {5, 6, 7}, {5, 6, 7}, {5, 6, 7}},
      {"fresh after old", {5}, {9, 10}, {5, 9, 10}},
      // Long codes sharing sparse index 0 with different ranks both stay.
      {"no rank reduction", {79}, {81}, {79, 81}},
      {"extremes", {0xFFFFFFFFu}, {1}, {1, 0xFFFFFFFFu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SparseList merged = list_of(c.old_codes);
    merged.merge_absent(absent_from(merged, c.fresh));
    EXPECT_EQ(codes_of(merged), c.result);
    EXPECT_EQ(merged.entries(), c.result.size());
    EXPECT_EQ(merged.last(), c.result.empty() ? 0u : c.result.back());
  }
}

TEST(SparseList, RepeatedMergesMatchASet) {
  // Batches of up to 132 codes of every size of difference, those the list
  // does not hold merged one batch after another, against std::set; the
  // byte length is the sum of the LEB128 lengths of the differences.
  std::set<std::uint32_t> expected;
  SparseList absent_only;
  std::uint64_t state = 1;
  for (int batch = 0; batch < 200; ++batch) {
    std::set<std::uint32_t> fresh;
    const int n = batch % 133;
    for (int i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Widths of 4..32 bits: differences of every LEB128 length.
      const unsigned bits = 4 + static_cast<unsigned>((state >> 27) % 29);
      const std::uint32_t code = static_cast<std::uint32_t>(state >> 32) >> (32 - bits);
      if (code != 0) fresh.insert(code);
    }
    // Some codes already present, to exercise "written once".
    std::size_t k = 0;
    for (std::uint32_t code : expected) {
      if (k++ % 37 == static_cast<std::size_t>(batch % 37)) fresh.insert(code);
    }
    const std::vector<std::uint32_t> sorted(fresh.begin(), fresh.end());
    std::vector<std::uint32_t> absent;
    for (std::uint32_t code : sorted) {
      if (!expected.contains(code)) absent.push_back(code);
    }
    absent_only.merge_absent(absent);
    expected.insert(fresh.begin(), fresh.end());
    ASSERT_EQ(codes_of(absent_only), std::vector<std::uint32_t>(expected.begin(), expected.end()))
        << batch;
    ASSERT_EQ(absent_only.size_bytes(), encoded_bytes(absent_only).size()) << batch;
    const std::uint32_t last = expected.empty() ? 0 : *expected.rbegin();
    ASSERT_EQ(absent_only.last(), last) << batch;
    // The directory after merges that only shifted it: every code found,
    // and codes next to them not.
    for (std::uint32_t code : expected) {
      ASSERT_TRUE(absent_only.contains(code)) << batch;
      ASSERT_EQ(absent_only.contains(code + 1), expected.contains(code + 1)) << batch;
    }
  }
  const std::vector<std::uint32_t> want(expected.begin(), expected.end());
  const SparseList& list = absent_only;
  ASSERT_EQ(codes_of(list), want);
  EXPECT_EQ(list.entries(), want.size());
  EXPECT_EQ(list.last(), want.back());
  std::size_t bytes = 0;
  std::uint32_t previous = 0;
  for (std::uint32_t code : want) {
    bytes += encoded(code - previous).size();
    previous = code;
  }
  EXPECT_EQ(list.size_bytes(), bytes);
  const std::vector<std::uint8_t> encoding = encoded_bytes(list);
  ASSERT_EQ(encoding.size(), bytes);
  std::vector<std::uint32_t> decoded;
  std::uint32_t sum = 0;
  for (const std::uint8_t* pos = encoding.data(); pos != encoding.data() + encoding.size();) {
    decoded.push_back(sum += decode_leb128(pos));
  }
  EXPECT_EQ(decoded, want);
}

TEST(SparseList, ContainsExactlyItsCodes) {
  // Lists of every size around the directory's bucket counts (one bucket up
  // to 15 entries, then doubling), built in merges of up to 132 codes as a
  // sketch builds them. Members, their neighbours, the extremes and random
  // probes are checked against std::set; the short-code range is where the
  // buckets are, and codes of 2^26 and above share the last bucket.
  const struct {
    const char* name;
    std::size_t count;
    unsigned bits;  // codes drawn below 2^bits
  } cases[] = {
      {"empty", 0, 26},
      {"one code", 1, 26},
      {"one bucket, full", 15, 26},
      {"two buckets", 16, 26},
      {"many buckets", 5'000, 26},
      {"dense run of small codes", 2'000, 12},  // most buckets empty
      {"mostly long codes", 3'000, 32},         // most in the last bucket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::uint32_t> expected;
    std::uint64_t state = c.count * 7 + c.bits;
    auto draw = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::uint32_t>((state >> 32) >> (32 - c.bits));
    };
    SparseList list;
    while (expected.size() < c.count) {
      std::set<std::uint32_t> fresh;
      while (fresh.size() < 132 && expected.size() + fresh.size() < c.count) {
        const std::uint32_t code = draw();
        if (code != 0 && !expected.contains(code)) fresh.insert(code);
      }
      list.merge_absent(absent_from(list, std::vector<std::uint32_t>(fresh.begin(), fresh.end())));
      expected.insert(fresh.begin(), fresh.end());
    }
    ASSERT_EQ(list.entries(), c.count);
    std::vector<std::uint32_t> probes = {0, 1, 2, (1u << 26) - 1, 1u << 26, 0xFFFFFFFFu};
    for (std::uint32_t code : expected) {
      probes.push_back(code);
      probes.push_back(code - 1);
      probes.push_back(code + 1);
    }
    for (int i = 0; i < 20'000; ++i) probes.push_back(draw());
    for (std::uint32_t probe : probes) {
      ASSERT_EQ(list.contains(probe), expected.contains(probe)) << probe;
    }
  }
}

TEST(SparseList, ContainsAroundCrowdedBuckets) {
  // One bucket holding about as many codes as contains() compares at once,
  // or more, at the list's start, middle and end; every other bucket holds
  // eight. 134 to 160 codes make 16 buckets of 2^22 values. Each code, its
  // neighbours and a spread of absent values are looked up.
  const std::uint32_t bucket_width = 1u << 22;
  for (const std::uint32_t crowd : {14u, 15u, 16u, 17u, 40u}) {
    for (const std::uint32_t crowded_bucket : {0u, 7u, 15u}) {
      SCOPED_TRACE(testing::Message() << crowd << " codes in bucket " << crowded_bucket);
      std::set<std::uint32_t> expected;
      for (std::uint32_t b = 0; b < 16; ++b) {
        const std::uint32_t count = b == crowded_bucket ? crowd : 8;
        for (std::uint32_t i = 0; i < count; ++i) expected.insert(b * bucket_width + 1 + i * 3);
      }
      const SparseList list = list_of(std::vector<std::uint32_t>(expected.begin(), expected.end()));
      ASSERT_EQ(list.entries(), expected.size());
      for (const std::uint32_t code : expected) {
        ASSERT_TRUE(list.contains(code)) << code;
        ASSERT_EQ(list.contains(code - 1), expected.contains(code - 1)) << code - 1;
        ASSERT_EQ(list.contains(code + 1), expected.contains(code + 1)) << code + 1;
      }
      for (std::uint32_t probe = 0; probe < 17 * bucket_width; probe += bucket_width / 64) {
        ASSERT_EQ(list.contains(probe), expected.contains(probe)) << probe;
      }
    }
  }
}

TEST(SparseList, BelowFindsTheLargestListedCodeUnderAnAbsentOne) {
  // Lists short and long, with buckets of every crowding, a run of small
  // codes, and long codes in the last bucket: for each code, its
  // neighbours and random probes, contains() tells whether the list holds
  // the probe and, when not, below() the largest listed code under it (0
  // when none), as std::set does.
  const struct {
    const char* name;
    std::size_t count;
    unsigned bits;  // codes drawn below 2^bits
  } cases[] = {
      {"empty", 0, 26},
      {"one code", 1, 26},
      {"shorter than the window", 15, 26},
      {"as long as the window", 16, 26},
      {"many buckets", 5'000, 26},
      {"dense run of small codes", 2'000, 12},
      {"mostly long codes", 3'000, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t state = c.count * 11 + c.bits;
    auto draw = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::uint32_t>((state >> 32) >> (32 - c.bits));
    };
    std::set<std::uint32_t> expected;
    while (expected.size() < c.count) {
      const std::uint32_t code = draw();
      if (code != 0) expected.insert(code);
    }
    const SparseList list = list_of(std::vector<std::uint32_t>(expected.begin(), expected.end()));
    std::vector<std::uint32_t> probes = {1, 2, (1u << 26) - 1, 1u << 26, 0xFFFFFFFFu};
    for (const std::uint32_t code : expected) {
      probes.insert(probes.end(), {code, code - 1, code + 1});
    }
    for (int i = 0; i < 20'000; ++i) probes.push_back(draw() | 1u);
    for (const std::uint32_t probe : probes) {
      const auto at = expected.lower_bound(probe);
      const bool found = at != expected.end() && *at == probe;
      ASSERT_EQ(list.contains(probe), found) << probe;
      if (!found) {
        ASSERT_EQ(list.below(probe), at == expected.begin() ? 0u : *std::prev(at)) << probe;
      }
    }
  }
}

TEST(SparseList, ContainsTheLargestValues) {
  // 0xFFFFFFFF is above every sketch code, but the list holds any value.
  const SparseList with_top = list_of({5, 0xFFFFFFFEu, 0xFFFFFFFFu});
  EXPECT_TRUE(with_top.contains(0xFFFFFFFFu));
  EXPECT_TRUE(with_top.contains(0xFFFFFFFEu));
  EXPECT_FALSE(with_top.contains(0xFFFFFFFDu));
  const SparseList without_top = list_of({5, 0xFFFFFFFEu});
  EXPECT_FALSE(without_top.contains(0xFFFFFFFFu));
  EXPECT_FALSE(SparseList().contains(0xFFFFFFFFu));
}

TEST(SparseList, BytesAreDifferencesFromZero) {
  // 300 (two bytes), then +1 (one), then +2^28 (five).
  const SparseList list = list_of({300, 301, 301 + 268'435'456});
  EXPECT_EQ(list.size_bytes(), 2u + 1u + 5u);
  EXPECT_EQ(encoded_bytes(list),
            (std::vector<std::uint8_t>{0xAC, 0x02, 0x01, 0x80, 0x80, 0x80, 0x80, 0x01}));
  EXPECT_EQ(list.entries(), 3u);
}

}  // namespace
}  // namespace vorel::internal
