// recent_items: a small, lossy memory of items a sparse sketch has already
// taken, so that a repeat can skip the hash and the list lookup.
//
// Used by CardinalitySketch while sparse. Adding an item that was added
// before changes nothing (its code is already in pending or in the list),
// so a repeat may be dropped at the door. Real columns repeat a few values
// most of the time (a carrier code, an hour, the day being loaded), and
// this catches those repeats with one load and one compare.
//
// Direct-mapped: each slot holds one item, and a new item simply replaces
// whatever its slot held. Every slot always holds an item that really was
// added (a new table is filled with the item that is being added when it is
// made), so contains() answering true is always right; answering false only
// means "not remembered", and the caller then adds the item the long way.
//
// The table grows with the distinct codes of its sketch, from 8 slots to at
// least two per distinct code, up to 256 slots (2 KB), so a column of a
// handful of values pays for a handful of slots. The slot of an item is the top bits of
// ((item XOR salt) * 2^64/phi) mod 2^64 (Fibonacci hashing, as pending_set.h).
//
// Not thread-safe; the owning sketch is guarded by its column's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorel {
namespace internal {

class RecentItems {
 public:
  static constexpr unsigned kFirstLog2Capacity = 3;
  static constexpr unsigned kLastLog2Capacity = 8;

  RecentItems() = default;
  explicit RecentItems(std::uint64_t salt) : salt_(salt) {}

  std::size_t capacity() const { return slots_ ? std::size_t{1} << log2_capacity_ : 0; }

  // Whether `item` is remembered as added. True only for items that were
  // passed to remember().
  bool contains(std::uint64_t item) const {
    return slots_ && slots_[slot_of(item)] == item;
  }

  // Records that `item` has been added. `distinct` is the number of distinct
  // codes the sketch holds now: the table grows (forgetting what it held)
  // until it has at least two slots per distinct code, or 256.
  void remember(std::uint64_t item, std::uint64_t distinct) {
    if (!slots_ || (log2_capacity_ < kLastLog2Capacity &&
                    2 * distinct > (std::uint64_t{1} << log2_capacity_))) {
      log2_capacity_ = slots_ ? log2_capacity_ + 1 : kFirstLog2Capacity;
      const std::size_t count = std::size_t{1} << log2_capacity_;
      slots_ = std::make_unique_for_overwrite<std::uint64_t[]>(count);
      // Filled with an item that has been added, never with a blank that
      // could be mistaken for an item.
      std::fill(slots_.get(), slots_.get() + count, item);
      return;
    }
    slots_[slot_of(item)] = item;
  }

  // Forgets everything and gives the memory back.
  void release() {
    slots_.reset();
    log2_capacity_ = 0;
  }

 private:
  static constexpr std::uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15ULL;

  std::size_t slot_of(std::uint64_t item) const {
    return static_cast<std::size_t>(((item ^ salt_) * kFibonacciMultiplier) >>
                                    (64 - log2_capacity_));
  }

  std::uint64_t salt_ = 0;
  std::unique_ptr<std::uint64_t[]> slots_;  // 2^log2_capacity_ slots, or null
  std::uint8_t log2_capacity_ = 0;
};

}  // namespace internal
}  // namespace vorel
