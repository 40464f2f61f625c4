// ItemSet: an exact, bounded set of 64-bit items, for a memory of items
// already taken that holds a few thousand of them.
//
// Same rule as SeenItems: "an item remembered here was really added"; but
// where SeenItems keeps one item per slot and forgets whatever a newcomer
// lands on, this set keeps every item it took, up to kMaxItems. A column of
// a few thousand values fed for a long time then finds nearly every repeat
// here, where a lossy table of the same size misses a third of them.
//
// Open addressing with linear probing, at most half full: the table starts
// at 64 slots and doubles as it fills, up to 2^last_log2_capacity slots;
// a full set takes no new item but still answers for the ones it holds. A
// probe stops after kMaxProbes slots and answers "new" (only ever costing a
// repeat the long way), so no input makes a lookup long. The slot of an
// item is the top bits of ((item XOR salt) * 2^64/phi) mod 2^64, salted
// with a key nobody outside sees. Every 64-bit value is an item (+0.0 is
// 0), so the empty slot pattern, 0, is never stored: the item 0 is held by
// a flag of its own.
//
// Not thread-safe; its owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorel {
namespace internal {

class ItemSet {
 public:
  static constexpr unsigned kFirstLog2Capacity = 6;
  static constexpr std::size_t kMaxProbes = 32;

  ItemSet() = default;
  // At most 2^last_log2_capacity slots (half of them items), salted with
  // `salt`.
  ItemSet(unsigned last_log2_capacity, std::uint64_t salt)
      : salt_(salt), last_log2_capacity_(static_cast<std::uint8_t>(last_log2_capacity)) {}
  ItemSet(ItemSet&&) noexcept = default;
  ItemSet& operator=(ItemSet&&) noexcept = default;

  std::size_t capacity() const { return slots_ ? std::size_t{1} << log2_capacity_ : 0; }
  std::size_t size() const { return size_ + (has_zero_ ? 1 : 0); }
  std::size_t max_size() const { return std::size_t{1} << (last_log2_capacity_ - 1); }

  // Whether `item` is held.
  bool contains(std::uint64_t item) const {
    if (item == 0) return has_zero_;
    if (!slots_) return false;
    const std::size_t mask = capacity() - 1;
    std::size_t s = slot_of(item);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe, s = (s + 1) & mask) {
      const std::uint64_t held = slots_[s];
      if (held == item) return true;
      if (held == 0) return false;
    }
    return false;
  }

  // Asks the cache for the slot where a lookup of `item` starts.
  void prefetch(std::uint64_t item) const {
    if (slots_) __builtin_prefetch(&slots_[slot_of(item)]);
  }

  // False if `item` is held. Otherwise takes it if there is room and
  // returns true; the caller must then do the item's work. May allocate or
  // grow the table.
  bool remember(std::uint64_t item) {
    if (item == 0) {
      if (has_zero_) return false;
      has_zero_ = true;
      return true;
    }
    if (slots_) {
      const std::size_t mask = capacity() - 1;
      std::size_t s = slot_of(item);
      for (std::size_t probe = 0; probe < kMaxProbes; ++probe, s = (s + 1) & mask) {
        const std::uint64_t held = slots_[s];
        if (held == item) return false;
        if (held == 0) {
          if (2 * (size_ + 1) <= capacity()) {
            slots_[s] = item;
            ++size_;
          } else if (log2_capacity_ < last_log2_capacity_) {
            grow();
            insert_new(item);
          }
          return true;
        }
      }
      return true;  // a long run: left out
    }
    grow();
    insert_new(item);
    return true;
  }

  // Forgets everything and gives the memory back.
  void release() {
    slots_.reset();
    log2_capacity_ = 0;
    size_ = 0;
    has_zero_ = false;
  }

  std::size_t memory_bytes() const { return capacity() * sizeof(std::uint64_t); }

 private:
  // A table twice the old size (or the first), holding the old items.
  void grow() {
    const std::size_t old_count = capacity();
    std::unique_ptr<std::uint64_t[]> old = std::move(slots_);
    log2_capacity_ = old ? log2_capacity_ + 1 : kFirstLog2Capacity;
    slots_ = std::make_unique<std::uint64_t[]>(std::size_t{1} << log2_capacity_);  // zeroed
    size_ = 0;
    for (std::size_t i = 0; i < old_count; ++i) {
      if (old[i] != 0) insert_new(old[i]);
    }
  }

  // Places an item the set does not hold (not 0), if a short run has room.
  void insert_new(std::uint64_t item) {
    const std::size_t mask = capacity() - 1;
    std::size_t s = slot_of(item);
    for (std::size_t probe = 0; probe < kMaxProbes; ++probe, s = (s + 1) & mask) {
      if (slots_[s] == 0) {
        slots_[s] = item;
        ++size_;
        return;
      }
    }
  }

  std::size_t slot_of(std::uint64_t item) const {
    return static_cast<std::size_t>(((item ^ salt_) * 0x9E3779B97F4A7C15ULL) >>
                                    (64 - log2_capacity_));
  }

  std::unique_ptr<std::uint64_t[]> slots_;  // 2^log2_capacity_ slots, or null
  std::uint64_t salt_ = 0;
  std::uint32_t size_ = 0;  // items in slots_ (the item 0 not counted)
  std::uint8_t log2_capacity_ = 0;
  std::uint8_t last_log2_capacity_ = 13;
  bool has_zero_ = false;
};

}  // namespace internal
}  // namespace vorel
