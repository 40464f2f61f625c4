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

// At a measured point the bias is the measured one. The expected figures are
// the data file's decimal text (hllpp_p14.tsv rows k + 2), not anything the
// implementation computes. Linear interpolation rounds at each step, so at a
// few points (173, 175, 179, 180 among these) the result is 1 or 2 units in
// the last place away from the figure; EXPECT_DOUBLE_EQ allows 4.
TEST(EmpiricalBias, TablePointsGiveTheirOwnBias) {
  const struct {
    std::size_t k;
    double raw;
    double bias;
  } cases[] = {
      {1, 12015.0046, 11605.0046},          {100, 41921.1998, 961.199800000002},
      {173, 70863.4266, 3.42660000000615},  {175, 71677.0306, -2.96940000000177},
      {179, 73314.5856, -3.4143999999942},  {180, 73714.9852, -13.0148000000045},
      {199, 81460.0448, -49.9551999999967},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    ASSERT_EQ(kRawEstimatePoints[c.k], c.raw);
    EXPECT_DOUBLE_EQ(empirical_bias(c.raw), c.bias);
  }
  // And every other point, against the table's own figure.
  for (std::size_t k = 1; k < kBiasPointCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_DOUBLE_EQ(empirical_bias(kRawEstimatePoints[k]), kBiasAtPoint[k]);
  }
}

// Between two points. Each raw estimate is the double nearest to the midpoint
// (R[k-1] + R[k]) / 2; each expected bias is the exact linear interpolation
// at that double, computed with Python's fractions.Fraction on the doubles
// of the data file and rounded once to the nearest double:
//   t = (x - R[k-1]) / (R[k] - R[k-1]),  B[k-1] + (B[k] - B[k-1]) * t
TEST(EmpiricalBias, BetweenPointsIsTheLinearInterpolation) {
  const struct {
    std::size_t k;
    double raw;
    double bias;
  } cases[] = {
      {1, 11916.2398, 11710.739800000001},           {100, 41731.0506, 976.0506000000021},
      {150, 61347.904200000004, 112.90420000000091}, {199, 81247.84419999999, -57.155800000000696},
      {200, 81668.2166, -46.28340000000025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    EXPECT_DOUBLE_EQ(empirical_bias(c.raw), c.bias);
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
      {"just above 5m unchanged", std::nextafter(81920.0, 1e9), std::nextafter(81920.0, 1e9)},
      {"far above", 94536.00774841549, 94536.00774841549},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bias_corrected(c.raw), c.estimate);
  }
}

TEST(Alpha, Value) { EXPECT_EQ(kAlpha, 0.7212525005219688); }

}  // namespace
}  // namespace vorel::internal
