// probe_table: the core's one open-addressing hash table.
//
// A power-of-two array of slots with linear probing, kept at most 3/4 full so
// that probes stay short and an empty slot always ends one. The table never
// hashes anything itself: the caller hands in the hash of what it looks for,
// and `Traits` tells the table how to recognise an empty slot and how to get
// the hash of a stored slot back when the table grows. Users:
//   PendingSet      sparse codes of a sketch (hashed as code XOR a salt)
//   ColumnIndex     column names (keyed by text_hash)
//   KeyDirectory    Python key objects (keyed by the interpreter's own hash)
//   ItemSet         a column's fingerprints known to its sketch (item XOR a salt)
//
// Traits must provide
//   static bool is_empty(const Slot&);          a value-initialised Slot is empty
//   std::uint64_t hash_of(const Slot&) const;   the hash the slot was placed by
// Slots are moved, never destroyed one by one; Slot must be trivially
// copyable. Starts unallocated.
//
// Not thread-safe; each user serialises access to its table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vorel {
namespace internal {

template <class Slot, class Traits>
class ProbeTable {
  static_assert(std::is_trivially_copyable_v<Slot>);

 public:
  ProbeTable() = default;
  explicit ProbeTable(Traits traits) : traits_(std::move(traits)) {}
  ProbeTable(ProbeTable&&) noexcept = default;
  ProbeTable& operator=(ProbeTable&&) noexcept = default;

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return slots_ ? std::size_t{1} << log2_capacity_ : 0; }
  const Traits& traits() const { return traits_; }

  // The slot holding an entry for which `matches(slot)` is true, or null.
  // The probe starts at the slot of `hash` and stops at the first empty one.
  template <class Match>
  Slot* find(std::uint64_t hash, Match&& matches) {
    if (!slots_) return nullptr;
    const std::size_t mask = capacity() - 1;
    for (std::size_t i = slot_of(hash);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (Traits::is_empty(slot)) return nullptr;
      if (matches(slot)) return &slot;
    }
  }

  // Asks the cache for the slot where a probe for `hash` starts.
  void prefetch(std::uint64_t hash) const {
    if (slots_) __builtin_prefetch(&slots_[slot_of(hash)]);
  }

  // One probe for "find, else store": the slot for which `matches(slot)` is
  // true and false, or else `slot` (not empty) stored under `hash` and true.
  // Grows first when a store would leave the table more than 3/4 full.
  template <class Match>
  bool insert_if_absent(std::uint64_t hash, const Slot& slot, Match&& matches) {
    if (4 * (size_ + 1) > 3 * capacity()) grow();
    const std::size_t mask = capacity() - 1;
    for (std::size_t i = slot_of(hash);; i = (i + 1) & mask) {
      Slot& here = slots_[i];
      if (Traits::is_empty(here)) {
        here = slot;
        ++size_;
        return true;
      }
      if (matches(here)) return false;
    }
  }

  // Stores `slot` (not empty; its key not yet in the table) under `hash`,
  // growing the table first when it would be more than 3/4 full.
  Slot& insert(std::uint64_t hash, const Slot& slot) {
    if (4 * (size_ + 1) > 3 * capacity()) grow();
    ++size_;
    return place(hash, slot);
  }

  // Grows the table now, if needed, so that `count` entries fit without
  // growing later.
  void reserve(std::size_t count) {
    if (4 * count <= 3 * capacity()) return;
    // The capacity the doublings would reach, made in one step.
    unsigned log2_capacity = slots_ ? log2_capacity_ + 1 : kFirstLog2Capacity;
    while (4 * count > 3 * (std::size_t{1} << log2_capacity)) ++log2_capacity;
    grow_to(log2_capacity);
  }

  // Calls visit(slot) for every stored slot, in slot order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < capacity(); ++i) {
      if (!Traits::is_empty(slots_[i])) visit(slots_[i]);
    }
  }

  // Copies every stored slot, in slot order, to `out`, which has room for
  // size() + 1 slots (the one past the last may be written), and returns
  // size(). Without a branch per slot: in a table about half full, whether
  // a slot is taken is as good as random to the processor.
  std::size_t gather(Slot* out) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < capacity(); ++i) {
      out[n] = slots_[i];
      n += Traits::is_empty(slots_[i]) ? 0 : 1;
    }
    return n;
  }

  // Empties the table; keeps its storage.
  void clear() {
    for (std::size_t i = 0; i < capacity(); ++i) slots_[i] = Slot{};
    size_ = 0;
  }

  // Empties the table and gives its storage back.
  void release() {
    slots_.reset();
    log2_capacity_ = 0;
    size_ = 0;
  }

  // Heap bytes held.
  std::size_t memory_bytes() const { return capacity() * sizeof(Slot); }

  // Asks the cache for the start of the storage and the bytes just before
  // it (where an allocator keeps its note of the block), ahead of freeing
  // it. Changes nothing.
  void prefetch_storage() const {
    if (!slots_) return;
    const char* const start = reinterpret_cast<const char*>(slots_.get());
    __builtin_prefetch(start - 1);
    __builtin_prefetch(start);
  }

 private:
  static constexpr unsigned kFirstLog2Capacity = 3;

  std::size_t slot_of(std::uint64_t hash) const {
    // The top bits of the hash times 2^64/phi (Fibonacci hashing): they
    // depend on every bit of the hash, so hashes that differ only in their
    // high bits (or low bits) still spread.
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> (64 - log2_capacity_));
  }

  Slot& place(std::uint64_t hash, const Slot& slot) {
    const std::size_t mask = capacity() - 1;
    std::size_t i = slot_of(hash);
    while (!Traits::is_empty(slots_[i])) i = (i + 1) & mask;
    slots_[i] = slot;
    return slots_[i];
  }

  void grow() { grow_to(slots_ ? log2_capacity_ + 1 : kFirstLog2Capacity); }

  // Moves the entries into a new table of 2^log2_capacity slots (larger).
  void grow_to(unsigned log2_capacity) {
    const std::size_t old_capacity = capacity();
    std::unique_ptr<Slot[]> old = std::move(slots_);
    log2_capacity_ = log2_capacity;
    slots_ =
        std::make_unique<Slot[]>(std::size_t{1} << log2_capacity_);  // value-initialised: empty
    for (std::size_t k = 0; k < old_capacity; ++k) {
      if (!Traits::is_empty(old[k])) place(traits_.hash_of(old[k]), old[k]);
    }
  }

  [[no_unique_address]] Traits traits_{};
  std::unique_ptr<Slot[]> slots_;  // 2^log2_capacity_ slots, or null
  std::size_t size_ = 0;
  unsigned log2_capacity_ = 0;
};

}  // namespace internal
}  // namespace vorel
