// sketch_bench: time per CardinalitySketch operation.
//
// Reports nanoseconds per item added while sparse and while dense, through
// add_items in runs of several lengths (the way the observe routes feed a
// sketch: a whole column of a call, a columnar pass's block, one record's
// value), a new item alone both on a sketch of its own and through
// SharedSketch::add_each (the way one-record calls feed the store's
// sketches, lock included), and per estimate on a sparse and on a dense
// sketch. A plain
// std::chrono loop: the figures are for comparing builds on one machine by
// hand, not for CI.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "sketch/cardinality_sketch.h"
#include "sketch/shared_sketch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps a value alive so the optimiser cannot drop the work that made it.
volatile double sink_double;

double ns_since(Clock::time_point start, std::uint64_t operations) {
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(operations);
}

constexpr vorel::SketchKeys kKeys{{0x0123456789abcdefULL, 0xfedcba9876543210ULL}, {42, 43}};
constexpr int kRepeats = 30;  // best of, to shed the noise of a shared machine

// Items of a column: distinct 64-bit values spread like fingerprints.
std::vector<std::uint64_t> column_items(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> items(count);
  for (std::uint64_t i = 0; i < count; ++i) items[i] = (first + i) * 0x9E3779B97F4A7C15ULL;
  return items;
}

// Sparse adds of new items: many fresh sketches, each fed `distinct`
// distinct items (it stays sparse) in runs of `run` items.
double sparse_add_ns(std::uint64_t distinct, std::size_t run) {
  constexpr int kSketches = 40;
  const std::vector<std::uint64_t> items = column_items(0, distinct);
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    for (int s = 0; s < kSketches; ++s) {
      vorel::CardinalitySketch sketch(kKeys);
      for (std::size_t i = 0; i < items.size(); i += run) {
        sketch.add_items(items.data() + i, std::min(run, items.size() - i));
      }
      if (sketch.is_dense()) std::puts("unexpected: sketch went dense");
    }
    best = std::min(best, ns_since(start, distinct * kSketches));
  }
  return best;
}

// Sparse insertion of a new item, alone: fresh sketches, each given
// `distinct` distinct items (it stays sparse) one call per item, through
// add_item, or through SharedSketch::add_each as a one-record call gives a
// column's value (its hash, the lock and the insertion).
double sparse_alone_ns(std::uint64_t distinct, bool shared) {
  constexpr int kSketches = 40;
  const std::vector<std::uint64_t> items = column_items(0, distinct);
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    for (int s = 0; s < kSketches; ++s) {
      if (shared) {
        vorel::SharedSketch sketch(kKeys);
        for (const std::uint64_t item : items) {
          const vorel::SharedSketch::Item one{&sketch, item};
          vorel::SharedSketch::add_each(&one, 1);
        }
        if (sketch.is_dense_hint()) std::puts("unexpected: sketch went dense");
      } else {
        vorel::CardinalitySketch sketch(kKeys);
        for (const std::uint64_t item : items) sketch.add_item(item);
        if (sketch.is_dense()) std::puts("unexpected: sketch went dense");
      }
    }
    best = std::min(best, ns_since(start, distinct * kSketches));
  }
  return best;
}

// A mid-cardinality column fed again and again: `distinct` items in runs of
// `run`, every one already in the sketch (the sorted list).
double sparse_repeat_add_ns(std::uint64_t distinct, std::size_t run) {
  constexpr std::uint64_t kItems = 200'000;
  const std::vector<std::uint64_t> items = column_items(0, distinct);
  vorel::CardinalitySketch sketch(kKeys);
  sketch.add_items(items.data(), items.size());
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    std::uint64_t done = 0;
    while (done < kItems) {
      for (std::size_t i = 0; i < items.size(); i += run) {
        const std::size_t n = std::min(run, items.size() - i);
        sketch.add_items(items.data() + i, n);
        done += n;
      }
    }
    best = std::min(best, ns_since(start, done));
  }
  if (sketch.is_dense()) std::puts("unexpected: sketch went dense");
  return best;
}

double dense_add_ns(std::size_t run) {
  vorel::CardinalitySketch sketch(kKeys);
  const std::vector<std::uint64_t> warm = column_items(0, 20'000);
  sketch.add_items(warm.data(), warm.size());
  if (!sketch.is_dense()) std::puts("unexpected: sketch still sparse");
  const std::vector<std::uint64_t> items = column_items(20'000, 200'000);
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < items.size(); i += run) {
      sketch.add_items(items.data() + i, std::min(run, items.size() - i));
    }
    best = std::min(best, ns_since(start, items.size()));
  }
  sink_double = sketch.estimate();
  return best;
}

double estimate_ns(std::uint64_t distinct, bool expect_dense) {
  vorel::CardinalitySketch sketch(kKeys);
  const std::vector<std::uint64_t> items = column_items(0, distinct);
  sketch.add_items(items.data(), items.size());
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
  std::puts("add_items, sparse, new items (ns per item):");
  for (const std::uint64_t distinct : {1'000, 3'000, 5'000}) {
    std::printf("  %5llu distinct, runs of    1: %6.2f   64: %6.2f   1024: %6.2f   whole: %6.2f\n",
                static_cast<unsigned long long>(distinct), sparse_add_ns(distinct, 1),
                sparse_add_ns(distinct, 64), sparse_add_ns(distinct, 1024),
                sparse_add_ns(distinct, distinct));
  }
  std::puts("sparse insertion of a new item, alone (ns per item):");
  for (const std::uint64_t distinct : {1'000, 3'000, 5'000}) {
    std::printf("  %5llu distinct, add_item: %6.2f   SharedSketch::add_each: %6.2f\n",
                static_cast<unsigned long long>(distinct), sparse_alone_ns(distinct, false),
                sparse_alone_ns(distinct, true));
  }
  std::puts("add_items, sparse, items already held (ns per item):");
  for (const std::uint64_t distinct : {1'000, 3'000, 5'000}) {
    std::printf("  %5llu distinct, runs of    1: %6.2f   64: %6.2f   1024: %6.2f\n",
                static_cast<unsigned long long>(distinct), sparse_repeat_add_ns(distinct, 1),
                sparse_repeat_add_ns(distinct, 64), sparse_repeat_add_ns(distinct, 1024));
  }
  std::printf("add_items, dense, runs of 1: %6.2f   1024: %6.2f ns per item\n", dense_add_ns(1),
              dense_add_ns(1024));
  std::printf("estimate, sparse (1,000 codes, folded): %8.0f ns\n", estimate_ns(1'000, false));
  std::printf("estimate, sparse (4,000 codes, folded): %8.0f ns\n", estimate_ns(4'000, false));
  std::printf("estimate, dense:                        %8.0f ns\n", estimate_ns(100'000, true));
  return 0;
}
