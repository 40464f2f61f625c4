#include "profile/fingerprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unordered_set>

namespace vorel {
namespace {

TEST(NumberFingerprint, DoubleBits) {
  EXPECT_EQ(number_fingerprint(static_cast<double>(std::int64_t{5})), 0x4014000000000000ULL);
  EXPECT_EQ(number_fingerprint(5.0), 0x4014000000000000ULL);
  EXPECT_NE(number_fingerprint(0.0), number_fingerprint(-0.0));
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
    EXPECT_NE(text_fingerprint(c.a), text_fingerprint(c.b));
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
      seen.insert(text_fingerprint(std::string_view(text, static_cast<std::size_t>(n))));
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
      EXPECT_TRUE(seen.insert(text_fingerprint(t)).second) << length << " " << last;
    }
  }
}

TEST(TextFingerprint, IsTheTextHashOfTheBytes) {
  // Keyed per process (text_hash_test.cpp): nobody outside can build texts
  // that count as one value.
  for (std::string_view text : {"", "x", "total_count", "a longer text of some forty bytes"}) {
    EXPECT_EQ(text_fingerprint(text), text_hash(text));
  }
}

}  // namespace
}  // namespace vorel
