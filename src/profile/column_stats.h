// ColumnStats: the accumulator of one column.
//
// Counts every value and every null, keeps the smallest and largest number,
// and feeds each non-null value's fingerprint to a CardinalitySketch.
//
// Thread safety: any number of threads may call observe_value at once.
//   total_count_, null_count_  atomic; relaxed increments (none is lost, and
//                              no other data is published through them).
//   min_bits_, max_bits_       atomic doubles held as bit patterns, changed
//                              only by compare-and-swap; relaxed for the same
//                              reason.
//   sketch_                    guarded by sketch_lock_, held for one
//                              insertion or one estimate at a time.
// Lock order: flush may hold a column-map shard's read lock while it takes
// sketch_lock_; observe passes never hold a shard lock here, so the order
// cannot be inverted.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "profile/fingerprint.h"
#include "profile/profile_keys.h"
#include "profile/row.h"
#include "profile/sketch_lock.h"
#include "sketch/cardinality_sketch.h"

namespace vorel {

class ColumnStats {
 public:
  // Empty counters, min +inf, max -inf, an empty sketch under `keys` (a
  // profile gives each column ProfileKeys::sketch_keys of its name).
  explicit ColumnStats(SketchKeys keys) : sketch_(keys) {}
  ColumnStats(HashKey key, HashKey pending_key) : ColumnStats(SketchKeys{key, pending_key}) {}

  ColumnStats(const ColumnStats&) = delete;
  ColumnStats& operator=(const ColumnStats&) = delete;

  // Applies one value: total_count always; null_count for nulls; extremes
  // for numbers; the fingerprint of every non-null value (under `keys`, the
  // profile's) into the sketch, under sketch_lock_. No error result;
  // exhausted memory ends the process.
  void observe_value(const RowValue& value, const ProfileKeys& keys);

  // A batch's share of the values at once (ColumnBatch): `total` values of
  // which `nulls` were null, one atomic add each; the batch's extremes (+inf
  // and -inf for none) by the same compare-and-swap rule as single values.
  // The batch's fingerprints go in through add_to_sketch.
  // Returns the total count before the add: 0 for a column that had no
  // values until now (unless another thread's add comes in between).
  std::uint64_t add_counts(std::uint64_t total, std::uint64_t nulls) {
    const std::uint64_t before = total_count_.fetch_add(total, std::memory_order_relaxed);
    if (nulls != 0) null_count_.fetch_add(nulls, std::memory_order_relaxed);
    return before;
  }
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

  // Adds one fingerprint to the sketch, under sketch_lock_.
  void add_to_sketch(std::uint64_t fingerprint);
  // Adds every item `other` was given to the sketch, under sketch_lock_
  // (CardinalitySketch::merge; `other` must have this sketch's item key).
  void merge_sketch(const CardinalitySketch& other);
  // The same, with the fingerprint's item hash (item_hash) computed by the
  // caller. The key of that hash never changes, so it needs no lock; a pass
  // feeding a dense sketch (takes_hashes) hashes its next fingerprint while
  // the current one waits for the lock, and sketch_lock_ covers only the
  // register update.
  //
  // Once the sketch is dense, a fingerprint whose register already holds
  // its rank or more is done without the lock: registers only rise, so
  // adding it could change nothing, now or later. Most fingerprints of a
  // column with far more distinct values than registers end there.
  void add_hashed_to_sketch(std::uint64_t fingerprint, std::uint64_t hash) {
    // acquire: pairs with the release in note_if_dense, so the registers
    // made before the sketch turned dense are seen.
    if (const std::uint32_t* words = dense_words_.load(std::memory_order_acquire);
        words != nullptr &&
        !internal::DenseRegisters::would_raise(words, internal::dense_update_from_hash(hash))) {
      return;
    }
    add_hashed_to_sketch_locked(fingerprint, hash);
  }
  // The same for a fingerprint taken to be new to the sketch, past its
  // memory of recent items (CardinalitySketch::add_new_item_hashed); one
  // value under the lock, like every insertion. Returns false if the
  // sparse sketch already held its code.
  bool add_new_hashed_to_sketch(std::uint64_t fingerprint, std::uint64_t hash);
  // The same for a fingerprint of which the caller kept the hash alone
  // (CardinalitySketch::add_new_hash). Once the sketch is dense, a hash whose
  // register already holds its rank is done without the lock, as in
  // add_hashed_to_sketch.
  void add_new_hash_to_sketch(std::uint64_t hash) {
    // acquire: as in add_hashed_to_sketch.
    if (const std::uint32_t* words = dense_words_.load(std::memory_order_acquire);
        words != nullptr &&
        !internal::DenseRegisters::would_raise(words, internal::dense_update_from_hash(hash))) {
      return;
    }
    add_new_hash_to_sketch_locked(hash);
  }
  // The register words of the sketch once it is dense, else null; may be
  // read with DenseRegisters::would_raise without the lock (see
  // add_hashed_to_sketch).
  const std::uint32_t* dense_words() const {
    // acquire: as in add_hashed_to_sketch.
    return dense_words_.load(std::memory_order_acquire);
  }
  // add_hashed_to_sketch past its test: always under the lock.
  void add_hashed_to_sketch_locked(std::uint64_t fingerprint, std::uint64_t hash);
  // add_new_hash_to_sketch's insertion, under sketch_lock_.
  void add_new_hash_to_sketch_locked(std::uint64_t hash);
  // The key of item_hash; fixed.
  const HashKey& item_key() const { return item_key_; }
  std::uint64_t item_hash(std::uint64_t fingerprint) const {
    return sip_hash13_u64(item_key_, fingerprint);
  }
  // Whether the sketch was dense at an insertion that has finished: every
  // fingerprint it takes is then hashed. A hint, read without the lock;
  // either insertion is right in either mode.
  bool takes_hashes() const { return dense_words_.load(std::memory_order_relaxed) != nullptr; }
  // Tells the sketch, under sketch_lock_, that about `count` fingerprints
  // follow (CardinalitySketch::expect_items). Adds none.
  void expect_items(std::size_t count);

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

  // Runs fn(sketch) with sketch_lock_ held and returns its result.
  template <class Fn>
  decltype(auto) with_sketch(Fn&& fn) {
    std::lock_guard<SketchLock> lock(sketch_lock_);
    return std::forward<Fn>(fn)(sketch_);
  }

 private:
  static constexpr std::uint64_t kPositiveInfinityBits = 0x7ff0000000000000ULL;
  static constexpr std::uint64_t kNegativeInfinityBits = 0xfff0000000000000ULL;
  static_assert(std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity()) ==
                    kPositiveInfinityBits,
                "extremes start at the IEEE-754 infinities");

  // Counts the value and updates the extremes; the fingerprint the sketch
  // takes, or nothing for a null.
  std::optional<std::uint64_t> count_value(const RowValue& value, const ProfileKeys& keys);
  void observe_number(double v) { observe_extremes(v, v); }
  // Publishes the register words once the sketch is dense (held:
  // sketch_lock_); stores once.
  void note_if_dense() {
    if (dense_words_.load(std::memory_order_relaxed) == nullptr && sketch_.is_dense()) {
      // release: the registers as they are now reach whoever loads the
      // words with acquire (add_hashed_to_sketch).
      dense_words_.store(sketch_.dense_words(), std::memory_order_release);
    }
  }

  std::atomic<std::uint64_t> total_count_{0};
  std::atomic<std::uint64_t> null_count_{0};
  std::atomic<std::uint64_t> min_bits_{kPositiveInfinityBits};
  std::atomic<std::uint64_t> max_bits_{kNegativeInfinityBits};
  SketchLock sketch_lock_;
  CardinalitySketch sketch_;                     // guarded by sketch_lock_
  const HashKey item_key_ = sketch_.item_key();  // the sketch's, fixed
  // The sketch's register words once it is dense, else null; set once. A
  // relaxed load of it is a hint: either insertion is right in either mode.
  std::atomic<const std::uint32_t*> dense_words_{nullptr};
};

}  // namespace vorel
