// sketch_bench: time per CardinalitySketch operation.
//
// Reports nanoseconds per add_item while sparse and while dense, and per
// estimate on a sparse and on a dense sketch. A plain std::chrono loop: the
// figures are for comparing builds on one machine by hand, not for CI.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sketch/cardinality_sketch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a value alive so the optimiser cannot drop the work that made it.
volatile double sink_double;

double ns_since(Clock::time_point start, std::uint64_t operations) {
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(operations);
}

constexpr vorel::HashKey kKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
constexpr vorel::HashKey kPendingKey{42, 43};
constexpr int kRepeats = 5;  // best of, to shed scheduler noise

// Sparse adds: many fresh sketches, each fed 3,000 distinct items (it stays
// sparse, folding its pending codes whenever more than 131, or more than one
// per eight listed codes, wait).
double sparse_add_ns() {
  constexpr std::uint64_t kItems = 3'000;
  constexpr int kSketches = 200;
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    std::uint64_t item = 0;
    const auto start = Clock::now();
    for (int s = 0; s < kSketches; ++s) {
      vorel::CardinalitySketch sketch(kKey, kPendingKey);
      for (std::uint64_t i = 0; i < kItems; ++i) sketch.add_item(item++);
      if (sketch.is_dense()) std::puts("unexpected: sketch went dense");
    }
    best = std::min(best, ns_since(start, kItems * kSketches));
  }
  return best;
}

// A low-cardinality column: 1,000 distinct items over and over. Pending holds
// only codes the list does not yet hold, so once the first pass is folded no
// repeat enters pending and the list is never rebuilt again: this times the
// path of an item already seen (the memory of recent items, too small for the
// cycle to stay in it, then the hash and the lookup in the list).
double sparse_repeat_add_ns() {
  constexpr std::uint64_t kItems = 2'000'000;
  vorel::CardinalitySketch sketch(kKey, kPendingKey);
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < kItems; ++i) sketch.add_item(i % 1'000);
    best = std::min(best, ns_since(start, kItems));
  }
  if (sketch.is_dense()) std::puts("unexpected: sketch went dense");
  return best;
}

double dense_add_ns() {
  vorel::CardinalitySketch sketch(kKey, kPendingKey);
  std::uint64_t item = 0;
  while (!sketch.is_dense()) sketch.add_item(item++);
  constexpr std::uint64_t kItems = 10'000'000;
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < kItems; ++i) sketch.add_item(item++);
    best = std::min(best, ns_since(start, kItems));
  }
  sink_double = sketch.estimate();
  return best;
}

double estimate_ns(std::uint64_t distinct, bool expect_dense) {
  vorel::CardinalitySketch sketch(kKey, kPendingKey);
  for (std::uint64_t i = 0; i < distinct; ++i) sketch.add_item(i);
  sketch.estimate();
  if (sketch.is_dense() != expect_dense) std::puts("unexpected mode");
  constexpr std::uint64_t kCalls = 2'000;
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    double total = 0;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < kCalls; ++i) total += sketch.estimate();
    best = std::min(best, ns_since(start, kCalls));
    sink_double = total;
  }
  return best;
}

}  // namespace

int main() {
  std::printf("add_item, sparse (3,000 distinct per sketch): %8.2f ns\n", sparse_add_ns());
  std::printf("add_item, sparse (1,000 distinct, repeated):    %8.2f ns\n", sparse_repeat_add_ns());
  std::printf("add_item, dense:                              %8.2f ns\n", dense_add_ns());
  std::printf("estimate, sparse (1,000 codes, folded):       %8.0f ns\n",
              estimate_ns(1'000, false));
  std::printf("estimate, sparse (4,000 codes, folded):       %8.0f ns\n",
              estimate_ns(4'000, false));
  std::printf("estimate, dense:                              %8.0f ns\n",
              estimate_ns(100'000, true));
  return 0;
}
