#include "sketch/pending_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sketch/sparse_code.h"

namespace vorel::internal {
namespace {

TEST(PendingSet, KeepsDistinctCodesAndDrainsSorted) {
  const HashKey keys[] = {{0, 0}, {1, 2}, {0xDEADBEEFCAFEF00DULL, ~std::uint64_t{0}}};
  for (const HashKey& key : keys) {
    SCOPED_TRACE(testing::Message() << key.k0 << "," << key.k1);
    PendingSet set(key);
    EXPECT_EQ(set.size(), 0u);
    // Descending input, each code offered twice, up to the full 132.
    for (std::uint32_t i = kFoldAtPendingCodes; i >= 1; --i) {
      const std::uint32_t code = i * 0x01000001u;  // spread over the word
      EXPECT_TRUE(set.insert(code));
      EXPECT_FALSE(set.insert(code));
    }
    EXPECT_EQ(set.size(), kFoldAtPendingCodes);
    std::vector<std::uint32_t> out;
    ASSERT_EQ(set.drain_sorted(out), kFoldAtPendingCodes);
    for (std::uint32_t i = 0; i < kFoldAtPendingCodes; ++i) {
      EXPECT_EQ(out[i], (i + 1) * 0x01000001u);
    }
    EXPECT_EQ(set.size(), 0u);
    // Usable again after draining; an old code is new again.
    EXPECT_TRUE(set.insert(0x01000001u));
    EXPECT_EQ(set.drain_sorted(out), 1u);
  }
}

TEST(PendingSet, SortsCodesOfEveryWidthAtEverySize) {
  // Below and above the size from which the sort goes by buckets; codes of
  // 1 to 32 bits (most of them crowd the first buckets, so the sort falls
  // back to comparisons), sparse codes as hashes spread them, a few codes
  // repeated, and the extremes of the word.
  const struct {
    const char* label;
    std::uint32_t (*code)(std::uint64_t state, std::size_t i);
  } kinds[] = {
      {"every width",
       [](std::uint64_t state, std::size_t i) -> std::uint32_t {
         const unsigned bits = 1 + static_cast<unsigned>((state >> 20) % 32);
         return i == 0   ? 0xFFFFFFFFu
                : i == 1 ? 1u
                         : static_cast<std::uint32_t>(state >> 32) >> (32 - bits);
       }},
      {"sparse codes",
       [](std::uint64_t state, std::size_t) { return sparse_code_from_hash(state); }},
      {"a few codes repeated",
       [](std::uint64_t state, std::size_t) {
         return sparse_code_from_hash(((state >> 40) % 3) * 0x9E3779B97F4A7C15ULL);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.label);
    for (const std::size_t n :
         {std::size_t{2}, PendingSet::kBucketSortFrom - 1, PendingSet::kBucketSortFrom,
          std::size_t{1000}, std::size_t{5000}}) {
      SCOPED_TRACE(n);
      std::vector<std::uint32_t> codes;
      std::uint64_t state = n;
      for (std::size_t i = 0; codes.size() < n; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        codes.push_back(kind.code(state, i));
      }
      std::vector<std::uint32_t> want = codes;
      std::sort(want.begin(), want.end());
      std::vector<std::uint32_t> scratch;
      PendingSet::sort_codes(codes, scratch);
      EXPECT_EQ(codes, want);
    }
  }
}

TEST(PendingSet, EmptySetDrainsNothing) {
  PendingSet set({3, 4});
  std::vector<std::uint32_t> out;
  EXPECT_EQ(set.drain_sorted(out), 0u);
  set.release();
  EXPECT_TRUE(set.insert(7));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace vorel::internal
