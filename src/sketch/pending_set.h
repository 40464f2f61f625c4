// pending_set: the small set of sparse codes added since the sparse list was
// last rebuilt (the tmp_set of "HyperLogLog in Practice", Heule, Nunkesser,
// Hall; EDBT 2013, section 5.3.1).
//
// Used by CardinalitySketch while sparse. It batches new codes (codes the
// sorted list does not hold yet) so that the list is rebuilt once per 132
// new codes rather than once per item. It
// holds at most 132 codes (the owner folds it at 132), in an open-addressing
// table with linear probing that starts unallocated and doubles from 8 slots
// up to 256, so a column with a handful of distinct values pays for a
// handful of slots.
//
// Slots hold the code itself, with 0 for "empty": no sparse code is 0.
// The slot of a code is the top bits of ((code XOR k0) * 2^64/phi) mod 2^64,
// k0 being the first word of the sketch's second key: Fibonacci hashing,
// which spreads runs of nearby codes evenly, salted so that which codes
// collide depends on a key nobody outside sees. (A fixed multiplier, not a
// keyed one: a small random multiplier would pile every code into slot 0.)
//
// Not thread-safe; the owning sketch is guarded by its column's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "sketch/thread_hash_key.h"

namespace vorel {
namespace internal {

// The owner folds once more than this many hundredths of its sparse limit
// are pending: 132 * 100 > 13,107 >= 131 * 100.
inline constexpr std::size_t kMaxPendingCodes = 132;

class PendingSet {
 public:
  PendingSet() = default;
  explicit PendingSet(HashKey key) : salt_(key.k0) {}

  std::size_t size() const { return size_; }

  // Adds `code` (non-zero); returns whether it was new. Precondition:
  // size() < kMaxPendingCodes.
  bool insert(std::uint32_t code) {
    if (4u * (size_ + 1u) > 3u * capacity()) grow();
    const std::uint32_t mask = capacity() - 1;
    for (std::uint32_t i = slot_of(code);; i = (i + 1) & mask) {
      if (slots_[i] == code) return false;
      if (slots_[i] == 0) {
        slots_[i] = code;
        ++size_;
        return true;
      }
    }
  }

  // Writes the codes, ascending, to `out` and empties the set; keeps the
  // table for the next batch. Returns the number written. Precondition:
  // out.size() >= size().
  std::size_t drain_sorted(std::span<std::uint32_t> out) {
    std::size_t n = 0;
    for (std::uint32_t i = 0; i < capacity(); ++i) {
      if (slots_[i] != 0) out[n++] = slots_[i];
    }
    if (slots_) std::memset(slots_.get(), 0, capacity() * sizeof(std::uint32_t));
    size_ = 0;
    std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  // Empties the set and gives its memory back.
  void release() {
    slots_.reset();
    log2_capacity_ = 0;
    size_ = 0;
  }

 private:
  static constexpr unsigned kFirstLog2Capacity = 3;
  static_assert(4 * kMaxPendingCodes <= 3 * (std::size_t{1} << 8),
                "the largest table (256 slots) stays at most 3/4 full");

  std::uint32_t capacity() const {
    return slots_ ? std::uint32_t{1} << log2_capacity_ : 0;
  }

  std::uint32_t slot_of(std::uint32_t code) const {
    return static_cast<std::uint32_t>(((code ^ salt_) * kFibonacciMultiplier) >>
                                      (64 - log2_capacity_));
  }

  void grow() {
    const std::uint32_t old_capacity = capacity();
    std::unique_ptr<std::uint32_t[]> old = std::move(slots_);
    log2_capacity_ = old ? log2_capacity_ + 1 : kFirstLog2Capacity;
    slots_ = std::make_unique<std::uint32_t[]>(std::size_t{1} << log2_capacity_);
    const std::uint32_t mask = capacity() - 1;
    for (std::uint32_t k = 0; k < old_capacity; ++k) {
      const std::uint32_t code = old[k];
      if (code == 0) continue;
      std::uint32_t i = slot_of(code);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = code;
    }
  }

  static constexpr std::uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15ULL;

  std::uint64_t salt_ = 0;
  std::unique_ptr<std::uint32_t[]> slots_;  // 2^log2_capacity_ slots, or null
  std::uint8_t log2_capacity_ = 0;
  std::uint8_t size_ = 0;
};

}  // namespace internal
}  // namespace vorel
