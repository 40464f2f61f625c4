// seen_items: a small, lossy memory of 64-bit items already taken, so that a
// repeat can skip the work its first arrival did.
//
// The lossy memory of two RepeatFilters (repeat_filter.h), one rule: "an
// item remembered here was really passed on".
//   ColumnBatch: a fingerprint a call has already gathered for a column is
//     not gathered again, so the sketch sees it once per call.
//   ColumnIndex: a fingerprint a one-record call gave a column's sketch is
//     not given again while the index stays bound to that sketch's map.
// Real columns repeat a few values most of the time (a carrier code, an
// hour, the day being loaded), and this catches those repeats with one load
// and one compare.
//
// Direct-mapped: each slot holds one item, and a new item replaces whatever
// its slot held. Every slot always holds an item that really was remembered
// (a new table is filled with the item being remembered when it is made), so
// there is no blank pattern to mistake for an item (every 64-bit value is
// one; +0.0 is 0). `remember` answering "seen" is always right; "new" only
// means "not remembered", and the caller does the work the long way.
//
// The table starts at 8 slots and doubles, forgetting what it held (which
// only costs later repeats the long way), each time it has missed as many
// times as it has slots, up to the owner's limit: a column of a few values
// stays at a few cache lines, while a column of a few hundred values still
// hits most of the time. The slot of an item is the top bits of
// ((item XOR salt) * 2^64/phi) mod 2^64 (Fibonacci hashing), salted with a
// key nobody outside sees.
//
// Not thread-safe; each owner serialises access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorel {
namespace internal {

class SeenItems {
 public:
  static constexpr unsigned kFirstLog2Capacity = 3;

  SeenItems() = default;
  // At most 2^last_log2_capacity slots, salted with `salt`; the first table
  // made has 2^first_log2_capacity slots (at least kFirstLog2Capacity, at
  // most the last).
  SeenItems(unsigned last_log2_capacity, std::uint64_t salt,
            unsigned first_log2_capacity = kFirstLog2Capacity)
      : salt_(salt),
        last_log2_capacity_(static_cast<std::uint8_t>(last_log2_capacity)),
        first_log2_capacity_(static_cast<std::uint8_t>(
            std::clamp(first_log2_capacity, kFirstLog2Capacity, last_log2_capacity))) {}
  SeenItems(SeenItems&&) noexcept = default;
  SeenItems& operator=(SeenItems&&) noexcept = default;

  std::size_t capacity() const { return slots_ ? std::size_t{1} << log2_capacity_ : 0; }
  // log2 of capacity(); 0 while there is no table.
  unsigned log2_capacity() const { return slots_ ? log2_capacity_ : 0; }

  // Whether the table has reached its owner's limit (RepeatFilter judges
  // it from then on).
  bool is_grown() const { return slots_ && log2_capacity_ >= last_log2_capacity_; }

  // Whether `item` is remembered.
  bool contains(std::uint64_t item) const { return slots_ && slots_[slot_of(item)] == item; }

  // False if `item` is remembered. Otherwise remembers it and returns true;
  // the caller must then do the item's work. May allocate or grow the table.
  bool remember(std::uint64_t item) {
    if (slots_) {
      std::uint64_t& slot = slots_[slot_of(item)];
      if (slot == item) return false;
      if (log2_capacity_ >= last_log2_capacity_ || ++misses_ < capacity()) {
        slot = item;
        return true;
      }
    }
    grow(item);
    return true;
  }

  // Forgets everything and gives the memory back.
  void release() {
    slots_.reset();
    log2_capacity_ = 0;
    misses_ = 0;
  }

  std::size_t memory_bytes() const { return capacity() * sizeof(std::uint64_t); }

 private:
  // A new table, twice the old size (or the first), filled with `item`.
  void grow(std::uint64_t item) {
    log2_capacity_ = slots_ ? log2_capacity_ + 1 : first_log2_capacity_;
    misses_ = 0;
    const std::size_t count = std::size_t{1} << log2_capacity_;
    slots_ = std::make_unique_for_overwrite<std::uint64_t[]>(count);
    std::fill(slots_.get(), slots_.get() + count, item);
  }

  std::size_t slot_of(std::uint64_t item) const {
    return static_cast<std::size_t>(((item ^ salt_) * 0x9E3779B97F4A7C15ULL) >>
                                    (64 - log2_capacity_));
  }

  std::unique_ptr<std::uint64_t[]> slots_;  // 2^log2_capacity_ slots, or null
  std::uint64_t salt_ = 0;
  std::uint32_t misses_ = 0;  // since the table was made
  std::uint8_t log2_capacity_ = 0;
  std::uint8_t last_log2_capacity_ = 9;
  std::uint8_t first_log2_capacity_ = kFirstLog2Capacity;
};

}  // namespace internal
}  // namespace vorel
