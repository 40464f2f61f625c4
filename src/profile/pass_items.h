// PassItems: the fingerprints one observe pass has already added to one
// column's sketch, so that a repeat skips the sketch lock, the hash and the
// sketch lookup.
//
// Used by the observe pass, one per column record it touches; it lives no
// longer than the pass. Skipping a remembered fingerprint is exact: the pass
// itself added it to that record's sketch earlier, a sketch never loses an
// item (flush takes the whole map, never empties a record), and adding an
// item a second time leaves a sketch, and so its estimate, as it was.
// Counters and extremes do not go through here; every value still counts.
//
// Direct-mapped: each slot holds one fingerprint, and a new one replaces
// whatever its slot held. Every slot always holds a fingerprint that was
// really added: the table is made on the first fingerprint and filled with
// it, so there is no blank pattern to mistake for a fingerprint (every
// 64-bit value is one; +0.0 is 0). So `remember` answering "seen" is always
// right; "new" only means "not remembered", and the caller adds it the long
// way. Columns repeat a few values most of the time (a carrier, an hour, a
// flag), and those repeats hit here with one load and one compare.
//
// The table starts at 16 slots and doubles (forgetting what it held, which
// only costs later repeats the long way) each time it has missed as many
// times as it has slots, up to 512 slots (4 KB): a column of a few values
// stays at a few cache lines, and a small batch pays for little, while a
// column of a few hundred values in a long batch still hits most of the
// time. The slot of a fingerprint is the top bits of
// (fingerprint * 2^64/phi) mod 2^64 (Fibonacci hashing): the top bits of a
// product depend on every bit of the fingerprint, so doubles that differ
// only in their high bits (small integers) still spread.
//
// Not thread-safe; belongs to the one thread running its pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorel {

class PassItems {
 public:
  static constexpr unsigned kFirstLog2Capacity = 4;
  static constexpr unsigned kLastLog2Capacity = 9;

  PassItems() = default;
  PassItems(PassItems&&) = default;
  PassItems& operator=(PassItems&&) = default;

  std::size_t capacity() const { return slots_ ? std::size_t{1} << log2_capacity_ : 0; }

  // False if `fingerprint` is remembered: this pass has already added it to
  // the column's sketch. Otherwise remembers it and returns true; the caller
  // must then add it (which cannot fail, so remembering first is safe). May
  // allocate or grow the table.
  bool remember(std::uint64_t fingerprint) {
    if (slots_) {
      std::uint64_t& slot = slots_[slot_of(fingerprint)];
      if (slot == fingerprint) return false;
      if (log2_capacity_ == kLastLog2Capacity || ++misses_ < capacity()) {
        slot = fingerprint;
        return true;
      }
    }
    grow(fingerprint);
    return true;
  }

 private:
  static constexpr std::uint64_t kFibonacciMultiplier = 0x9E3779B97F4A7C15ULL;

  // A new table, twice the old size (or the first), filled with
  // `fingerprint`, which the caller is about to add.
  void grow(std::uint64_t fingerprint) {
    log2_capacity_ = slots_ ? log2_capacity_ + 1 : kFirstLog2Capacity;
    misses_ = 0;
    const std::size_t count = std::size_t{1} << log2_capacity_;
    slots_ = std::make_unique_for_overwrite<std::uint64_t[]>(count);
    std::fill(slots_.get(), slots_.get() + count, fingerprint);
  }

  std::size_t slot_of(std::uint64_t fingerprint) const {
    return static_cast<std::size_t>((fingerprint * kFibonacciMultiplier) >>
                                    (64 - log2_capacity_));
  }

  std::unique_ptr<std::uint64_t[]> slots_;  // 2^log2_capacity_ slots, or null
  std::size_t misses_ = 0;                  // since the table was made
  unsigned log2_capacity_ = 0;
};

}  // namespace vorel
