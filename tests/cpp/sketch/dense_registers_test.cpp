#include "sketch/dense_registers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/simd_test_support.h"

namespace vorel::internal {
namespace {

TEST(DenseRegisters, EveryIndexSetsAndReadsBackAlone) {
  DenseRegisters regs;
  regs.allocate();
  ASSERT_EQ(regs.zero_register_count(), kRegisterCount);
  auto rank_of = [](std::uint32_t j) { return (j * 7) % kMaxRank + 1; };  // 1..51
  for (std::uint32_t j = 0; j < kRegisterCount; ++j) {
    SCOPED_TRACE(j);
    regs.raise({j, rank_of(j)});
    ASSERT_EQ(regs.get(j), rank_of(j));
    if (j > 0) {
      ASSERT_EQ(regs.get(j - 1), rank_of(j - 1));  // neighbour kept
    }
    if (j + 1 < kRegisterCount) {
      ASSERT_EQ(regs.get(j + 1), 0u);
    }
    ASSERT_EQ(regs.zero_register_count(), kRegisterCount - j - 1);
  }
}

TEST(DenseRegisters, RegistersOnlyRise) {
  const struct {
    std::uint32_t first, second, result;
  } cases[] = {
      {5, 3, 5},    // a lower rank leaves the register alone
      {5, 5, 5},    // so does an equal one
      {5, 51, 51},  // the largest rank uses all six bits
      {1, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    DenseRegisters regs;
    regs.allocate();
    regs.raise({16'383, c.first});  // the last word, which holds only four
    regs.raise({16'383, c.second});
    EXPECT_EQ(regs.get(16'383), c.result);
    EXPECT_EQ(regs.get(16'382), 0u);
    EXPECT_EQ(regs.zero_register_count(), kRegisterCount - 1);  // counted once
  }
}

TEST(DenseRegisters, InversePowerSum) {
  DenseRegisters regs;
  regs.allocate();
  EXPECT_EQ(regs.inverse_power_sum(), 16'384.0);  // every empty register adds 1
  regs.raise({0, 1});
  regs.raise({16'383, 51});
  EXPECT_EQ(regs.inverse_power_sum(), 16'382.0 + 0.5 + 0x1p-51);
}

TEST(DenseRegisters, InversePowerSumEqualsTheSequentialSum) {
  // The sum is computed in integers when every register is below 32 and
  // one term at a time otherwise; either way it must be the number the
  // sequential floating-point sum gives, bit for bit. Registers filled at
  // random with ranks up to a ceiling below, at and above 32, and in the
  // patterns at the edges (every register 31, every register 51, one high
  // register among low ones, the last register of the last word).
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (unsigned ceiling : {1u, 12u, 31u, 32u, 51u}) {
    for (unsigned fill : {1u, 50u, 100u}) {
      SCOPED_TRACE(testing::Message() << "ceiling " << ceiling << ", fill " << fill << "%");
      DenseRegisters regs;
      regs.allocate();
      for (std::uint32_t j = 0; j < kRegisterCount; ++j) {
        if (next() % 100 < fill) {
          regs.raise({j, static_cast<std::uint32_t>(1 + next() % ceiling)});
        }
      }
      EXPECT_EQ(regs.inverse_power_sum(), regs.sequential_inverse_power_sum());
    }
  }
  for (std::uint32_t rank : {31u, 51u}) {
    DenseRegisters regs;
    regs.allocate();
    for (std::uint32_t j = 0; j < kRegisterCount; ++j) regs.raise({j, rank});
    EXPECT_EQ(regs.inverse_power_sum(), regs.sequential_inverse_power_sum()) << rank;
  }
  for (std::uint32_t j : {0u, 5'000u, kRegisterCount - 1}) {
    DenseRegisters regs;
    regs.allocate();
    for (std::uint32_t i = 0; i < kRegisterCount; ++i) regs.raise({i, 1 + i % 20});
    regs.raise({j, 40});
    EXPECT_EQ(regs.inverse_power_sum(), regs.sequential_inverse_power_sum()) << j;
  }
}

TEST(DenseRegisters, RankUnitsFormsAgree) {
  // Whole arrays of raw words, every field drawn below a ceiling, the last
  // word's unused field set too. With a field of 32 or more the sum means
  // nothing (the caller sums in floating point then), so only `high`, which
  // tells that case apart, is compared for it.
  if (!rank_units_avx2_available()) GTEST_SKIP() << testing_support::form_missing("AVX2");
  std::uint64_t state = 0xD1B54A32D192ED03ULL;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::vector<std::uint32_t> words(kWordCount);
  for (unsigned ceiling : {1u, 2u, 20u, 32u, 33u, 64u}) {
    for (int round = 0; round < 4; ++round) {
      for (auto& word : words) {
        word = 0;
        for (unsigned k = 0; k < kRegistersPerWord; ++k) {
          word |= (next() % ceiling) << (kRegisterBits * k);
        }
      }
      if (round == 3) words.back() |= std::min(ceiling - 1, 31u) << 24;  // the unused field
      std::uint32_t high_portable = 0, high_avx2 = 0;
      const std::uint64_t avx2 = rank_units_avx2(words.data(), high_avx2);
      const std::uint64_t portable = rank_units_portable(words.data(), high_portable);
      EXPECT_EQ(high_avx2, high_portable);
      if (ceiling <= kExactRankLimit) {
        EXPECT_EQ(avx2, portable) << "ceiling " << ceiling << ", round " << round;
      }
    }
  }
}

TEST(DenseUpdateFromHash, TopBitsIndexLeadingZerosRank) {
  const struct {
    std::uint64_t x;
    RegisterUpdate update;
  } cases[] = {
      {0, {0, 51}},  // all 50 low bits zero: capped
      {1, {0, 50}},
      {std::uint64_t{1} << 49, {0, 1}},  // highest bit below the index
      {std::uint64_t{0x2A} << 50, {0x2A, 51}},
      {~std::uint64_t{0}, {16'383, 1}},
      {(std::uint64_t{16'383} << 50) | (std::uint64_t{1} << 39), {16'383, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(dense_update_from_hash(c.x), c.update);
  }
}

}  // namespace
}  // namespace vorel::internal
