// estimator: the HyperLogLog++ cardinality estimate at precision 14, from a
// sparse entry count or from dense registers.
//
// The estimation procedure of "HyperLogLog in Practice" (Heule, Nunkesser,
// Hall; EDBT 2013, figure 6) with two deliberate differences: sparse linear
// counting uses m' = 2^24 buckets rather than 2^25, and the bias at a raw
// estimate is interpolated linearly between the two neighbouring table
// points rather than averaged over the nearest six. Every operation's order
// is fixed, because the results are compared bit for bit.
//
// Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "sketch/bias_tables.h"
#include "sketch/dense_registers.h"

namespace vorel {
namespace internal {

inline constexpr std::uint64_t kSparseBuckets = std::uint64_t{1} << 24;  // m'
// alpha_m for m >= 128 (Flajolet et al., "HyperLogLog: the analysis of a
// near-optimal cardinality estimation algorithm", 2007).
inline constexpr double kAlpha = 0.7213 / (1.079 / kRegisterCount + 1.0);
// Threshold(14): below it dense linear counting beats the corrected raw
// estimate (the paper's empirical thresholds).
inline constexpr double kLinearCountingThreshold = 11500.0;
// The bias is corrected only up to 5m, where the table ends.
inline constexpr double kBiasCorrectionLimit = 5.0 * kRegisterCount;
static_assert(kBiasCorrectionLimit == 81920.0);

// LinearCounting(m', m' - n): m' * ln(m' / (m' - n)), 0.0 for n = 0.
// Precondition: n < m'.
inline double sparse_linear_count(std::uint64_t entries) {
  const auto buckets = static_cast<double>(kSparseBuckets);
  const auto empty = static_cast<double>(kSparseBuckets - entries);
  return std::log(buckets / empty) * buckets;
}

// The bias of a raw estimate E: B[0] at or below R[0], B[200] at or above
// R[200], else interpolated on the segment R[i-1] < E <= R[i].
inline double empirical_bias(double raw_estimate) {
  const auto& r = kRawEstimatePoints;
  const auto& b = kBiasAtPoint;
  if (raw_estimate <= r.front()) return b.front();
  if (raw_estimate >= r.back()) return b.back();
  const std::size_t i =
      static_cast<std::size_t>(std::lower_bound(r.begin(), r.end(), raw_estimate) - r.begin());
  const double t = (raw_estimate - r[i - 1]) / (r[i] - r[i - 1]);
  return (b[i] - b[i - 1]) * t + b[i - 1];
}

// The raw estimate corrected by its bias up to 5m, unchanged above.
inline double bias_corrected(double raw_estimate) {
  return raw_estimate <= kBiasCorrectionLimit ? raw_estimate - empirical_bias(raw_estimate)
                                              : raw_estimate;
}

// alpha * m^2 / S, multiplying before dividing.
inline double raw_estimate(double inverse_power_sum) {
  constexpr auto m_squared = static_cast<double>(std::uint64_t{kRegisterCount} * kRegisterCount);
  return m_squared * kAlpha / inverse_power_sum;
}

// Linear counting while at most 11,500 (V >= 8,121), else the bias-corrected
// raw estimate. Precondition: registers allocated.
inline double dense_estimate(const DenseRegisters& registers) {
  const std::uint32_t zeros = registers.zero_register_count();
  if (zeros > 0) {
    const auto m = static_cast<double>(kRegisterCount);
    const double linear = std::log(m / static_cast<double>(zeros)) * m;
    if (linear <= kLinearCountingThreshold) return linear;
  }
  return bias_corrected(raw_estimate(registers.inverse_power_sum()));
}

}  // namespace internal
}  // namespace vorel
