/*
 * Feeds values into one column's record. count_value adds to the total, counts nulls, passes
 * numbers to observe_number, and returns a fingerprint for each non-null value. add_to_sketch then
 * gives that fingerprint to sketch_. Each locked method takes sketch_lock_ for one change of
 * sketch_ and then calls note_if_dense while it still holds the lock. Once dense_words_ is set,
 * add_to_sketch skips that lock and sends the fingerprint, with its item_hash, to
 * add_hashed_to_sketch.
 */
#include "profile/column_stats.h"

#include <mutex>
#include <type_traits>

namespace vorel {

void ColumnStats::observe_value(const RowValue& value, const ProfileKeys& keys) {
  if (const auto fingerprint = count_value(value, keys)) add_to_sketch(*fingerprint);
}

std::optional<std::uint64_t> ColumnStats::count_value(const RowValue& value,
                                                      const ProfileKeys& keys) {
  // Every value is counted here, null or not, so total_count minus null_count is the number of
  // fingerprints handed back.
  total_count_.fetch_add(1, std::memory_order_relaxed);
  return std::visit(
      [this, &keys](const auto& v) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NullValue>) {
          null_count_.fetch_add(1, std::memory_order_relaxed);
          // A null yields no fingerprint, so observe_value never sends it to the sketch.
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, double>) {
          observe_number(v);
          return number_fingerprint(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // The extremes take the nearest double (ties to even), exact up
          // to 2^53; the fingerprint tells apart integers it rounds alike.
          observe_number(static_cast<double>(v));
          return integer_fingerprint(keys, v);
        } else {
          // Hashed here, before any lock: the lock covers the insertion only.
          return text_fingerprint(keys, v);
        }
      },
      value);
}

void ColumnStats::add_to_sketch(std::uint64_t fingerprint) {
  // When dense_words_ is set, the item is hashed here before any lock is taken.
  if (dense_words_.load(std::memory_order_relaxed) != nullptr) {
    add_hashed_to_sketch(fingerprint, item_hash(fingerprint));
    return;
  }
  std::lock_guard<SketchLock> lock(sketch_lock_);
  sketch_.add_item(fingerprint);
  // note_if_dense runs under the same lock, after the change it may concern.
  note_if_dense();
}

void ColumnStats::merge_sketch(const CardinalitySketch& other) {
  std::lock_guard<SketchLock> lock(sketch_lock_);
  sketch_.merge(other);
  note_if_dense();
}

void ColumnStats::add_hashed_to_sketch_locked(std::uint64_t fingerprint, std::uint64_t hash) {
  std::lock_guard<SketchLock> lock(sketch_lock_);
  sketch_.add_item_hashed(fingerprint, hash);
  note_if_dense();
}

void ColumnStats::add_new_hash_to_sketch_locked(std::uint64_t hash) {
  std::lock_guard<SketchLock> lock(sketch_lock_);
  sketch_.add_new_hash(hash);
  note_if_dense();
}

bool ColumnStats::add_new_hashed_to_sketch(std::uint64_t fingerprint, std::uint64_t hash) {
  std::lock_guard<SketchLock> lock(sketch_lock_);
  const bool added = sketch_.add_new_item_hashed(fingerprint, hash);
  note_if_dense();
  return added;
}

void ColumnStats::expect_items(std::size_t count) {
  std::lock_guard<SketchLock> lock(sketch_lock_);
  sketch_.expect_items(count);
}

}  // namespace vorel
