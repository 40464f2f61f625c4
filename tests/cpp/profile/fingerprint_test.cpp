#include "profile/fingerprint.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <limits>
#include <string>
#include <unordered_set>

#include "profile/profile_test_support.h"

namespace vorel {
namespace {

using testing_support::test_keys;

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k2To63 = std::uint64_t{1} << 63;

TEST(NumberFingerprint, DoubleBits) {
  EXPECT_EQ(number_fingerprint(static_cast<double>(std::int64_t{5})), 0x4014000000000000ULL);
  EXPECT_EQ(number_fingerprint(5.0), 0x4014000000000000ULL);
  EXPECT_NE(number_fingerprint(0.0), number_fingerprint(-0.0));
}

TEST(DoubleHolds, ExactlyTheIntegersOfAtMost53SignificantBits) {
  const struct {
    std::int64_t value;
    bool held;
  } signed_cases[] = {
      {0, true},
      {-1, true},
      {(std::int64_t{1} << 53), true},
      {(std::int64_t{1} << 53) + 1, false},  // the first integer a double rounds
      {(std::int64_t{1} << 53) + 2, true},
      {-(std::int64_t{1} << 53) - 1, false},
      {std::int64_t{1000000000000000000}, true},  // 10^18 = 2^18 * 5^18, 42 bits
      {std::int64_t{1000000000000000001}, false},
      {kInt64Max, false},  // rounds up to 2^63
      {kInt64Min, true},   // -2^63 itself
      {kInt64Min + 1, false},
      {std::int64_t{0x7FFFFFFFFFFFFC00}, true},  // the largest double below 2^63
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(double_holds(c.value), c.held);
    // The oracle: the value survives the round trip through its double.
    if (c.value != kInt64Max) {
      EXPECT_EQ(static_cast<std::int64_t>(static_cast<double>(c.value)) == c.value, c.held);
    }
  }
  const struct {
    std::uint64_t value;
    bool held;
  } unsigned_cases[] = {
      {k2To63, true},
      {k2To63 + 1, false},
      {k2To63 + 2048, true},  // one step of the doubles at 2^63
      {k2To63 + 1024, false},
      {kUint64Max, false},        // rounds up to 2^64
      {kUint64Max - 2047, true},  // the largest double below 2^64
      {std::uint64_t{1} << 62, true},
  };
  for (const auto& c : unsigned_cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(double_holds(c.value), c.held);
  }
}

TEST(IntegerFingerprint, ADoubleHeldIntegerIsItsNumber) {
  // 5 and 5.0, 2^60 and 2.0^60, -2^63 and its double: one value each.
  for (const std::int64_t v : {std::int64_t{5}, std::int64_t{-7}, std::int64_t{1} << 60, kInt64Min,
                               std::int64_t{1000000000000000000}}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(integer_fingerprint(test_keys(), v), number_fingerprint(static_cast<double>(v)));
    EXPECT_EQ(unsigned_fingerprint(test_keys(), static_cast<std::uint64_t>(v)) ==
                  number_fingerprint(static_cast<double>(v)),
              v >= 0);
  }
  EXPECT_EQ(unsigned_fingerprint(test_keys(), k2To63), number_fingerprint(0x1p63));
  EXPECT_EQ(unsigned_fingerprint(test_keys(), kUint64Max - 2047),
            number_fingerprint(static_cast<double>(kUint64Max - 2047)));
}

TEST(IntegerFingerprint, IntegersADoubleRoundsAlikeStayApart) {
  // Around 2^53, 10^18, 2^63 and 2^64, signed and unsigned: every integer
  // its own fingerprint, each a NaN pattern (so never a number's), and an
  // unsigned value below 2^63 the same as the signed one.
  std::unordered_set<std::uint64_t> seen;
  std::size_t count = 0;
  const auto check = [&](std::uint64_t fingerprint, bool held) {
    ++count;
    EXPECT_TRUE(seen.insert(fingerprint).second);
    EXPECT_EQ(internal::is_nan_pattern(fingerprint), !held);
  };
  for (std::int64_t i = -3000; i <= 3000; ++i) {
    for (const std::int64_t base :
         {std::int64_t{1} << 53, -(std::int64_t{1} << 53), std::int64_t{1000000000000000000}}) {
      const std::int64_t v = base + i;
      check(integer_fingerprint(test_keys(), v), double_holds(v));
      EXPECT_EQ(unsigned_fingerprint(test_keys(), static_cast<std::uint64_t>(v)) ==
                    integer_fingerprint(test_keys(), v),
                v >= 0);
    }
  }
  for (std::uint64_t i = 0; i < 3000; ++i) {
    check(integer_fingerprint(test_keys(), kInt64Max - static_cast<std::int64_t>(i)),
          double_holds(kInt64Max - static_cast<std::int64_t>(i)));
    check(integer_fingerprint(test_keys(), kInt64Min + static_cast<std::int64_t>(i)),
          double_holds(kInt64Min + static_cast<std::int64_t>(i)));
    check(unsigned_fingerprint(test_keys(), k2To63 + i), double_holds(k2To63 + i));
    check(unsigned_fingerprint(test_keys(), kUint64Max - i), double_holds(kUint64Max - i));
  }
  EXPECT_EQ(seen.size(), count);
}

TEST(IntegerFingerprint, SignedAndUnsignedOfOnePatternDiffer) {
  // -1 and 2^64 - 1 share a 64-bit pattern; the flag in the hashed bytes
  // tells them apart (a double holds -1, so check an odd large pair).
  const std::int64_t negative = kInt64Min + 1;  // pattern 2^63 + 1
  EXPECT_NE(integer_fingerprint(test_keys(), negative),
            unsigned_fingerprint(test_keys(), k2To63 + 1));
  // The hash is SipHash-1-3 of nine bytes under the integer key, forced
  // into the NaN patterns.
  std::string bytes(9, '\0');
  const std::uint64_t pattern = k2To63 + 1;
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(pattern >> (8 * i));
  for (const bool high : {false, true}) {
    bytes[8] = high ? 1 : 0;
    const std::uint64_t h = sip_hash13_bytes(test_keys().integer_key(), bytes);
    std::uint64_t want = h | internal::kExponentBits;
    if ((want & internal::kMantissaBits) == 0) want |= 1;
    EXPECT_EQ(high ? unsigned_fingerprint(test_keys(), pattern)
                   : integer_fingerprint(test_keys(), static_cast<std::int64_t>(pattern)),
              want);
  }
}

TEST(IntegerFingerprint, KeyedByTheProfile) {
  const ProfileKeys other = ProfileKeys::from_root(HashKey{1, 2});
  const std::int64_t v = (std::int64_t{1} << 53) + 1;
  EXPECT_NE(integer_fingerprint(test_keys(), v), integer_fingerprint(other, v));
  EXPECT_EQ(integer_fingerprint(other, v),
            integer_fingerprint(ProfileKeys::from_root(HashKey{1, 2}), v));
}

TEST(TextFingerprint, TextsThatDifferOnlyInNulBytesDiffer) {
  using namespace std::string_literals;
  const struct {
    std::string a, b;
  } cases[] = {
      {""s, "\0"s},
      {"a"s, "a\0"s},
      {"ab"s, "ab\0\0"s},
      {"a"s, "\0\0\0\0a"s},
      {"\0"s, "\0\0"s},
      {"12345678"s, "12345678\0"s},
      {"\0\0\0\0\0\0\0\0"s, ""s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
    EXPECT_NE(text_fingerprint(test_keys(), c.a), text_fingerprint(test_keys(), c.b));
  }
}

TEST(TextFingerprint, StructuredIdsDoNotCollide) {
  // Short ids that differ in a few characters are the common case, and the
  // one where a weak hash loses values.
  const char* const formats[] = {"u%08x", "user_%06d", "%d", "%016x", "k%04d-%04d"};
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    std::unordered_set<std::uint64_t> seen;
    constexpr int kCount = 300000;
    char text[64];
    for (int i = 0; i < kCount; ++i) {
      const int n = std::snprintf(text, sizeof text, format, i, i / 7);
      seen.insert(
          text_fingerprint(test_keys(), std::string_view(text, static_cast<std::size_t>(n))));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  }
}

TEST(TextFingerprint, EveryTailLengthCounts) {
  // Texts of length 0..24 that differ only in their last byte.
  std::unordered_set<std::uint64_t> seen;
  std::string text;
  for (std::size_t length = 0; length <= 24; ++length) {
    for (int last = 0; last < 256 && (length > 0 || last == 0); ++last) {
      std::string t(length, 'x');
      if (length > 0) t.back() = static_cast<char>(last);
      EXPECT_TRUE(seen.insert(text_fingerprint(test_keys(), t)).second) << length << " " << last;
    }
  }
}

TEST(TextFingerprint, IsTheKeyedHashOfTheBytesOutsideTheNanPatterns) {
  // SipHash-1-3 under the profile's text key; the one hash in 2^11 that is
  // a NaN pattern (a big integer's share) loses bit 62.
  int moved = 0;
  char text[32];
  for (int i = 0; i < 20000; ++i) {
    const int n = std::snprintf(text, sizeof text, "t%d", i);
    const std::string_view t(text, static_cast<std::size_t>(n));
    const std::uint64_t h = sip_hash13_bytes(test_keys().text_key(), t);
    const std::uint64_t fingerprint = text_fingerprint(test_keys(), t);
    EXPECT_FALSE(internal::is_nan_pattern(fingerprint));
    if (internal::is_nan_pattern(h)) {
      ++moved;
      EXPECT_EQ(fingerprint, h & ~(std::uint64_t{1} << 62));
    } else {
      EXPECT_EQ(fingerprint, h);
    }
  }
  EXPECT_GT(moved, 0);  // about ten expected
  EXPECT_NE(text_fingerprint(test_keys(), "x"),
            text_fingerprint(ProfileKeys::from_root(HashKey{1, 2}), "x"));
}

}  // namespace
}  // namespace vorel
