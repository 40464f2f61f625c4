#include "sketch/dense_registers.h"

#include <gtest/gtest.h>

#include <cstdint>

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

TEST(DenseUpdateFromHash, TopBitsIndexLeadingZerosRank) {
  const struct {
    std::uint64_t x;
    RegisterUpdate update;
  } cases[] = {
      {0, {0, 51}},                          // all 50 low bits zero: capped
      {1, {0, 50}},
      {std::uint64_t{1} << 49, {0, 1}},      // highest bit below the index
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
