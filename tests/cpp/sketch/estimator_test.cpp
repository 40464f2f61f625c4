#include "sketch/estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vorel::internal {
namespace {

// Expected values below were computed independently in Python from the
// published table (same operations, same order).

TEST(SparseLinearCount, Values) {
  const struct {
    std::uint64_t entries;
    double estimate;
  } cases[] = {
      {0, 0.0},
      {1, 1.00000002980232},
      {2, 2.0000001192092705},
      {1'000, 1000.02980350768},
      {4'095, 4095.499837224685},
      {4'096, 4096.500081395098},  // rounds up to 4,097 at flush
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    EXPECT_EQ(sparse_linear_count(c.entries), c.estimate);
  }
}

TEST(EmpiricalBias, TableAndInterpolation) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double raw;
    double bias;
  } cases[] = {
      {"zero", 0.0, 11816.475},
      {"below R[0]", 11000.0, 11816.475},
      {"at R[0]", 11817.475, 11816.475},
      {"at R[1]: t = 1", 12015.0046, 11605.0046},
      {"at R[2]", 12215.3792, 11395.3792},
      {"midway R[0]..R[1]", 11916.2398, 11710.739800000001},
      {"at R[100]", kRawEstimatePoints[100], 961.199800000002},
      {"at R[199]", 81460.0448, -49.9551999999967},
      {"at R[200]", 81876.3884, -42.6116000000038},
      {"above R[200]", 81900.0, -42.6116000000038},
      {"far above", inf, -42.6116000000038},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(empirical_bias(c.raw), c.bias);
  }
}

TEST(EmpiricalBias, TablePointsGiveTheirOwnBias) {
  for (std::size_t k = 1; k < kBiasPointCount; ++k) {
    SCOPED_TRACE(k);
    const double expected =
        (kBiasAtPoint[k] - kBiasAtPoint[k - 1]) * 1.0 + kBiasAtPoint[k - 1];
    EXPECT_EQ(empirical_bias(kRawEstimatePoints[k]), expected);
  }
}

TEST(BiasCorrected, UpToFiveM) {
  const struct {
    const char* name;
    double raw;
    double estimate;
  } cases[] = {
      {"between R[200] and 5m", 81900.0, 81942.6116},
      {"exactly 5m is corrected", 81920.0, 81962.6116},
      {"just above 5m unchanged", std::nextafter(81920.0, 1e9),
       std::nextafter(81920.0, 1e9)},
      {"far above", 94536.00774841549, 94536.00774841549},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bias_corrected(c.raw), c.estimate);
  }
}

TEST(Alpha, Value) {
  EXPECT_EQ(kAlpha, 0.7212525005219688);
}

}  // namespace
}  // namespace vorel::internal
