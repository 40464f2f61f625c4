// ItemSet: an exact, bounded set of 64-bit items, for a memory of items
// already taken that holds a few thousand of them.
//
// Same rule as SeenItems: "an item remembered here was really added"; but
// where SeenItems keeps one item per slot and forgets whatever a newcomer
// lands on, this set keeps every item it took, up to max_size(). A column of
// a few thousand values fed for a long time then finds nearly every repeat
// here, where a lossy table of the same size misses a third of them.
//
// A ProbeTable of items, kept at most half full: the table starts at 64
// slots and doubles as it fills, up to 2^last_log2_capacity slots; a full
// set takes no new item but still answers for the ones it holds. The slot
// of an item comes from item XOR a salt nobody outside sees, so no input
// makes a lookup long. Every 64-bit value is an item (+0.0 is 0), so the
// empty slot pattern, 0, is never stored: the item 0 is held by a flag of
// its own.
//
// Not thread-safe; its owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/probe_table.h"

namespace vorel {
namespace internal {

class ItemSet {
 public:
  static constexpr unsigned kFirstLog2Capacity = 6;

  ItemSet() = default;
  // At most 2^last_log2_capacity slots (half of them items), salted with
  // `salt`.
  ItemSet(unsigned last_log2_capacity, std::uint64_t salt)
      : table_(Traits{salt}), last_log2_capacity_(static_cast<std::uint8_t>(last_log2_capacity)) {}
  ItemSet(ItemSet&&) noexcept = default;
  ItemSet& operator=(ItemSet&&) noexcept = default;

  std::size_t capacity() const { return table_.capacity(); }
  std::size_t size() const { return table_.size() + (has_zero_ ? 1 : 0); }
  std::size_t max_size() const { return std::size_t{1} << (last_log2_capacity_ - 1); }

  // Whether the set holds kGrownItems items (RepeatFilter judges it from
  // then on): enough for a column of a few thousand values to show its
  // repeats, few enough that a column of distinct values is soon dropped.
  static constexpr std::size_t kGrownItems = 256;
  bool is_grown() const { return size() >= kGrownItems; }

  // Whether `item` is held.
  bool contains(std::uint64_t item) {
    if (item == 0) return has_zero_;
    return table_.find(hash_of(item), [item](std::uint64_t held) { return held == item; }) !=
           nullptr;
  }

  // Asks the cache for the slot where a lookup of `item` starts.
  void prefetch(std::uint64_t item) const { table_.prefetch(hash_of(item)); }

  // False if `item` is held. Otherwise takes it if there is room and
  // returns true; the caller must then do the item's work. May allocate or
  // grow the table.
  bool remember(std::uint64_t item) {
    if (item == 0) {
      if (has_zero_) return false;
      has_zero_ = true;
      return true;
    }
    const std::uint64_t hash = hash_of(item);
    const auto same = [item](std::uint64_t held) { return held == item; };
    if (2 * (table_.size() + 1) > table_.capacity()) {
      // One more would leave the table more than half full.
      if (table_.capacity() >= (std::size_t{1} << last_log2_capacity_)) {
        return table_.find(hash, same) == nullptr;  // full: takes nothing new
      }
      const std::size_t next =
          table_.capacity() == 0 ? std::size_t{1} << kFirstLog2Capacity : 2 * table_.capacity();
      table_.reserve(3 * next / 4);  // exactly `next` slots
    }
    return table_.insert_if_absent(hash, item, same);
  }

  // Forgets everything and gives the memory back.
  void release() {
    table_.release();
    has_zero_ = false;
  }

  std::size_t memory_bytes() const { return table_.memory_bytes(); }

 private:
  struct Traits {
    std::uint64_t salt = 0;
    static bool is_empty(std::uint64_t item) { return item == 0; }
    std::uint64_t hash_of(std::uint64_t item) const { return item ^ salt; }
  };

  std::uint64_t hash_of(std::uint64_t item) const { return table_.traits().hash_of(item); }

  ProbeTable<std::uint64_t, Traits> table_;
  std::uint8_t last_log2_capacity_ = 13;
  bool has_zero_ = false;
};

}  // namespace internal
}  // namespace vorel
