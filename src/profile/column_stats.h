// ColumnStats: the accumulator of one column.
//
// Counts every value and every null, keeps the smallest and largest number,
// and holds the column's SharedSketch, which takes the fingerprint of every
// non-null value.
//
// Thread safety: any number of threads may update one record at once.
//   total_count_, null_count_  atomic; relaxed increments (none is lost, and
//                              no other data is published through them).
//   min_bits_, max_bits_       atomic doubles held as bit patterns, changed
//                              only by compare-and-swap; relaxed for the same
//                              reason.
//   sketch_                    a SharedSketch: safe for concurrent use, with
//                              its own lock.
// Lock order: flush may hold a column-map shard's read lock while it takes
// the sketch's lock; observe passes never hold a shard lock here, so the
// order cannot be inverted.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>

#include "sketch/shared_sketch.h"

namespace vorel {

class ColumnStats {
 public:
  // Empty counters, min +inf, max -inf, an empty sketch under `keys` (a
  // profile gives each column ProfileKeys::sketch_keys of its name).
  explicit ColumnStats(SketchKeys keys) : sketch_(keys) {}

  ColumnStats(const ColumnStats&) = delete;
  ColumnStats& operator=(const ColumnStats&) = delete;

  // `total` more values, of which `nulls` were null: one atomic add each.
  // Returns the total count before the add: 0 for a column that had no
  // values until now (unless another thread's add comes in between).
  std::uint64_t add_counts(std::uint64_t total, std::uint64_t nulls) {
    const std::uint64_t before = total_count_.fetch_add(total, std::memory_order_relaxed);
    if (nulls != 0) null_count_.fetch_add(nulls, std::memory_order_relaxed);
    return before;
  }
  // Numbers whose smallest is `min_val` and largest `max_val` (+inf and -inf
  // for none), by compare-and-swap.
  void observe_extremes(double min_val, double max_val) {
    // Strict comparisons: a value equal to the stored extreme never
    // replaces it, so of +0.0 and -0.0 the first to arrive stays. A failed
    // exchange reloads the newer extreme and tests again. The starting
    // infinities never pass a strict test, so "no number" changes nothing.
    std::uint64_t seen = min_bits_.load(std::memory_order_relaxed);
    while (std::bit_cast<double>(seen) > min_val &&
           !min_bits_.compare_exchange_weak(seen, std::bit_cast<std::uint64_t>(min_val),
                                            std::memory_order_relaxed)) {
    }
    seen = max_bits_.load(std::memory_order_relaxed);
    while (max_val > std::bit_cast<double>(seen) &&
           !max_bits_.compare_exchange_weak(seen, std::bit_cast<std::uint64_t>(max_val),
                                            std::memory_order_relaxed)) {
    }
  }

  // The column's sketch: fingerprints go in with SharedSketch::add_items or
  // add_each, a call-local sketch with merge.
  SharedSketch& sketch() { return sketch_; }
  const SharedSketch& sketch() const { return sketch_; }

  // Asks the cache for the record's lines, to be written: a pass that is
  // about to take a record it has not touched for a while calls it some
  // work ahead. Changes nothing.
  void prefetch() const {
    const char* const bytes = reinterpret_cast<const char*>(this);
    for (std::size_t offset = 0; offset < sizeof(ColumnStats); offset += 64) {
      __builtin_prefetch(bytes + offset, 1);
    }
  }

  // Asks the cache for what freeing the record reads besides the record
  // itself. Not under sketch_lock: for a record no other thread can reach.
  void prefetch_storage() const { sketch_.prefetch_storage(); }

  std::uint64_t total_count() const { return total_count_.load(std::memory_order_relaxed); }
  std::uint64_t null_count() const { return null_count_.load(std::memory_order_relaxed); }
  // +inf until a number below +inf arrives.
  double min_val() const {
    return std::bit_cast<double>(min_bits_.load(std::memory_order_relaxed));
  }
  // -inf until a number above -inf arrives.
  double max_val() const {
    return std::bit_cast<double>(max_bits_.load(std::memory_order_relaxed));
  }

 private:
  static constexpr std::uint64_t kPositiveInfinityBits = 0x7ff0000000000000ULL;
  static constexpr std::uint64_t kNegativeInfinityBits = 0xfff0000000000000ULL;
  static_assert(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity()) ==
                    kPositiveInfinityBits,
                "extremes start at the IEEE-754 infinities");

  std::atomic<std::uint64_t> total_count_{0};
  std::atomic<std::uint64_t> null_count_{0};
  std::atomic<std::uint64_t> min_bits_{kPositiveInfinityBits};
  std::atomic<std::uint64_t> max_bits_{kNegativeInfinityBits};
  SharedSketch sketch_;
};

}  // namespace vorel
