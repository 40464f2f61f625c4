// CardinalitySketch: the HyperLogLog++ distinct-count sketch of one column.
//
// HyperLogLog++ as in "HyperLogLog in Practice: Algorithmic Engineering of a
// State of The Art Cardinality Estimation Algorithm" (Heule, Nunkesser, Hall;
// EDBT 2013) at precision 14, sparse precision 25, over a keyed 64-bit
// SipHash-1-3 of each item. ColumnStats owns one per column, feeds it the
// fingerprints of the column's non-null values with add_item (an observe
// pass leaves out repeats it remembers; a repeat would change nothing), and
// asks for estimate at flush.
//
// Two representations, one at a time:
//   sparse  (from creation)  a pending set of new codes plus a sorted list
//                            of 32-bit codes whose difference encoding is at
//                            most 13,107 bytes, with its bucket directory,
//                            and a memory of up to 256 recent items
//                            (sparse_code.h, pending_set.h, sparse_list.h,
//                            seen_items.h);
//   dense   (for good)       16,384 six-bit registers in 3,277 words
//                            (dense_registers.h).
// The switch happens in one place, fold_pending, when the encoding of the
// merged list outgrows 13,107 bytes, so would be at least as large as the
// 13,108 bytes of the register array. It is that encoded length, not the
// sketch's memory, that is kept below the registers: near the switch a
// sparse sketch holds some 5,500 codes at four bytes each (about 22 KB, in
// storage that grows by half when a merge needs more), the bucket directory
// (about 2 KB), up to 2 KB of recent items and a pending table of up to
// 4 KB: up to about 35 KB against the 13 KB of registers, all of it given
// back at the switch. A new sketch
// allocates nothing; a dense add_item touches one word and allocates
// nothing.
//
// Pending holds only codes that are not yet in the list: a code the list
// already holds is dropped on arrival instead of being merged again. Pending
// is folded into the list once it holds more than 131 codes, or more than
// one code per eight list entries when that is more: each fold rewrites the
// whole list, so a long list is rewritten less often, and the cost per new
// code stays about the same from a few hundred entries to the switch. What
// an estimate sees does not depend on when folds happen: it counts the list
// and the pending codes, which never overlap, so it counts the union of all
// codes added; it folds first when the pending codes could push the list
// past the limit (is_settled), and the list only grows with that union, so
// it outgrows the limit exactly when the list of the union would.
//
// The sketch's state is a function of the set of sparse codes of the items
// it was given, whatever their order, repeats and grouping: once pending is
// folded, it is sparse with exactly those codes while their list encodes in
// at most 13,107 bytes, and dense otherwise, each register holding the
// largest rank its codes decode to. (Adding a code to a list never shortens
// its encoding: the difference it splits needs at most as many bytes as the
// two it becomes. So a list outgrows the limit exactly when the list of all
// the codes would, whenever folds happen.) That is what makes merge exact:
// the union of two sketches is the sketch of the union of their items.
//
// Contents: after fold_pending, a sparse sketch is read out as its codes
// (sparse_codes) and a dense one as its 16,384 register values
// (register_values); from_sparse_codes and from_register_values rebuild the
// same sketch under the same keys.
//
// Not thread-safe: callers serialise every call (ColumnStats holds its
// sketch_lock around add_item, fold_pending and estimate). The hash keys are
// fixed after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/seen_items.h"
#include "base/sip_hash.h"
#include "base/thread_hash_key.h"
#include "sketch/dense_registers.h"
#include "sketch/pending_set.h"
#include "sketch/sparse_code.h"
#include "sketch/sparse_list.h"

namespace vorel {

// The keys of one sketch. `item` keys the item hash, which decides every
// code and register, so two sketches can be merged exactly when their item
// keys are equal. `salt` only spreads codes in the pending set (its k0) and
// items in the memory of recent items (its k1): it changes how fast the
// sketch works, never what it counts.
struct SketchKeys {
  HashKey item;
  HashKey salt;
  friend bool operator==(const SketchKeys&, const SketchKeys&) = default;
};

class CardinalitySketch {
 public:
  static constexpr unsigned kPrecision = internal::kPrecision;               // p
  static constexpr std::uint64_t kRegisterCount = internal::kRegisterCount;  // m
  // Largest encoded length of the sparse list, in bytes; also sets when
  // pending is folded (more than kSparseLimitBytes / 100 codes). 13,107
  // bytes is just below the 13,108 of the dense array.
  static constexpr std::size_t kSparseLimitBytes = 13'107;
  static_assert(kSparseLimitBytes + 1 == internal::kWordCount * sizeof(std::uint32_t));
  static_assert(internal::kFoldAtPendingCodes * 100 > kSparseLimitBytes &&
                (internal::kFoldAtPendingCodes - 1) * 100 <= kSparseLimitBytes);
  // The memory of recent items grows up to 2^8 slots (2 KB) while sparse.
  static constexpr unsigned kLastRecentLog2Capacity = 8;
  // List entries per pending code above which a long list folds later.
  static constexpr std::uint64_t kEntriesPerPendingCode = 8;

  // An empty sparse sketch under `keys`; allocates nothing.
  explicit CardinalitySketch(SketchKeys keys);
  // The same with the item key and the salt key given apart.
  CardinalitySketch(HashKey key, HashKey pending_key)
      : CardinalitySketch(SketchKeys{key, pending_key}) {}

  CardinalitySketch(CardinalitySketch&&) noexcept = default;
  CardinalitySketch& operator=(CardinalitySketch&&) noexcept = default;

  // Rebuilds a sparse sketch from the codes sparse_codes() gave after a
  // fold: the same sketch as the one read out, when `keys` are its keys.
  // Nothing, for codes that no sketch holds: not strictly ascending, a value
  // that is no sparse code, or a list that encodes in more than
  // kSparseLimitBytes bytes (such a sketch would be dense).
  static std::optional<CardinalitySketch> from_sparse_codes(SketchKeys keys,
                                                            std::span<const std::uint32_t> codes);
  // Rebuilds a dense sketch from the 16,384 values register_values() gave.
  // Nothing, for another count of values or a value above the largest rank
  // (51).
  static std::optional<CardinalitySketch> from_register_values(
      SketchKeys keys, std::span<const std::uint8_t> values);
  // The same from the kWordCount register words, laid out as dense_words()
  // gives them. Nothing, for another count of words, a register above the
  // largest rank, or a bit set outside the registers.
  static std::optional<CardinalitySketch> from_register_words(SketchKeys keys,
                                                              std::span<const std::uint32_t> words);

  // Adds one item (any 64-bit value). While sparse, its code joins pending
  // unless the list already holds it; a full pending set (see the file
  // comment) is folded into the list, which may switch the sketch from
  // sparse to dense; never back. A sparse sketch first checks its memory of
  // recent items: an item added before changes nothing, so a remembered one
  // is dropped unhashed.
  void add_item(std::uint64_t item) {
    if (registers_.is_allocated()) {
      registers_.raise(internal::dense_update_from_hash(sip_hash13_u64(key_, item)));
      return;
    }
    if (!recent_.remember(item)) return;
    add_sparse(sip_hash13_u64(key_, item));
  }

  // add_item for an item whose hash, SipHash-1-3 under item_key(), the
  // caller computed already: exactly the effect of add_item(item). The key
  // never changes, so the hash can be computed outside the lock that
  // serialises the sketch. A sparse sketch that remembers the item drops it.
  void add_item_hashed(std::uint64_t item, std::uint64_t x) {
    if (registers_.is_allocated()) {
      registers_.raise(internal::dense_update_from_hash(x));
      return;
    }
    if (!recent_.remember(item)) return;
    add_sparse(x);
  }
  // add_item_hashed for an item the caller takes to be new to the sketch
  // (the run of a column that had no values before the call): the memory of
  // recent items is neither searched nor filled, so a run of new items makes
  // no tables there, and a repeat only costs its hash. What the sketch
  // counts is exactly as after add_item_hashed(item, x): the memory only
  // ever drops items that change nothing. Returns false if the item's code
  // was already listed or pending while sparse (a repeat, or another item
  // with the same code); always true once dense.
  bool add_new_item_hashed(std::uint64_t item, std::uint64_t x) {
    static_cast<void>(item);
    return add_new_hash(x);
  }
  // add_new_item_hashed for a caller that kept the hash `x` alone.
  bool add_new_hash(std::uint64_t x) {
    if (registers_.is_allocated()) {
      registers_.raise(internal::dense_update_from_hash(x));
      return true;
    }
    return add_sparse(x);
  }
  // Adds `count` items at `items`: the same sketch as add_item on each, in
  // any order. Their hashes are made a block at a time, several at once.
  void add_items(const std::uint64_t* items, std::size_t count);

  // Adds every item `other` was given: afterwards this is exactly the sketch
  // that adding those items here would have made (same codes or registers,
  // same estimate; see the file comment), in either mode, which may switch
  // this sketch to dense. `other` is not changed. Throws
  // std::invalid_argument unless both have the same item key.
  void merge(const CardinalitySketch& other);

  // The item-hash key; fixed after construction.
  HashKey item_key() const { return key_; }
  SketchKeys keys() const { return SketchKeys{key_, salt_}; }

  // Adds an item whose hash is already `x`; add_item has exactly the effect
  // of add_hash(SipHash-1-3 of the item). Public so tests can place codes
  // and registers without inverting the hash; production code calls
  // add_item.
  void add_hash(std::uint64_t x) {
    if (registers_.is_allocated()) {
      registers_.raise(internal::dense_update_from_hash(x));
    } else {
      add_sparse(x);
    }
  }

  // A hint that about `count` items are on their way: while sparse, the
  // pending set makes room now for as many codes as could wait at once, so
  // it does not grow on the way. Changes no estimate.
  void expect_items(std::size_t count) {
    if (registers_.is_allocated()) return;
    pending_.reserve(std::min(pending_.size() + count, pending_limit() + 1));
  }

  // The approximate number of distinct items added. Folds pending first
  // unless the sketch is settled (which may switch it to dense). Calling it
  // twice without adding gives the same value.
  double estimate() {
    if (!is_settled()) fold_pending();
    return settled_estimate();
  }

  // Merges the pending codes into the sparse list (a dense sketch has none);
  // switches to dense if the list outgrows kSparseLimitBytes bytes.
  void fold_pending();

  // Whether the estimate can be read without a fold: dense, or sparse with
  // too few pending codes to push the list past kSparseLimitBytes. A pending code
  // is never in the list, so the folded list would hold exactly
  // sparse_entries() + pending_size() codes; and a code merged into the list
  // adds at most five bytes to its encoding (its own difference; the one it
  // splits only shrinks).
  bool is_settled() const {
    return registers_.is_allocated() ||
           sparse_.size_bytes() + internal::kMaxLeb128Bytes * pending_.size() <= kSparseLimitBytes;
  }

  // The estimate of a settled sketch, as estimate() would give it. A pure
  // read. Precondition: is_settled().
  double settled_estimate() const;

  bool is_dense() const { return registers_.is_allocated(); }
  // The dense register words (DenseRegisters::would_raise), or null while
  // sparse. Fixed once dense: the sketch never goes back.
  const std::uint32_t* dense_words() const { return registers_.words(); }

  // Sparse-mode state (all 0 once dense).
  std::size_t pending_size() const { return pending_.size(); }
  std::uint64_t sparse_entries() const { return sparse_.entries(); }
  std::uint32_t sparse_last() const { return sparse_.last(); }
  std::size_t sparse_byte_size() const { return sparse_.size_bytes(); }
  // Heap bytes held by the whole sketch, in either mode.
  std::size_t memory_bytes() const;
  // Asks the cache for the pending set's storage ahead of freeing the
  // sketch (ProbeTable::prefetch_storage). Changes nothing.
  void prefetch_storage() const { pending_.prefetch_storage(); }
  // The codes of the sparse list, ascending. After fold_pending these are
  // all the codes of a sparse sketch; pending codes are left out.
  std::vector<std::uint32_t> sparse_codes() const;
  // The 16,384 register values, register 0 first. Precondition: is_dense().
  std::vector<std::uint8_t> register_values() const;

  // Dense-mode state: how many registers are 0, and register j's value.
  // Precondition: is_dense(); j < 16,384.
  std::uint64_t zero_register_count() const { return registers_.zero_register_count(); }
  std::uint32_t register_value(std::uint32_t j) const { return registers_.get(j); }

 private:
  // Returns whether the code was new (neither listed nor pending).
  bool add_sparse(std::uint64_t x);
  // The most pending codes that wait for a fold: one more folds.
  std::size_t pending_limit() const {
    return std::max<std::size_t>(
        internal::kFoldAtPendingCodes - 1,
        static_cast<std::size_t>(sparse_.entries() / kEntriesPerPendingCode));
  }
  // Makes the registers from the sparse list and drops the sparse state.
  void densify();

  // Adds items whose hashes are `hashes`, as add_hash on each.
  void add_hashes(const std::uint64_t* hashes, std::size_t count);
  // Every code `this` holds (list and pending), ascending. Precondition:
  // sparse.
  std::vector<std::uint32_t> all_codes() const;

  HashKey key_;                         // item-hash key; fixed after construction
  HashKey salt_;                        // pending and recent salts; fixed
  internal::PendingSet pending_;        // empty once dense
  internal::SeenItems recent_;          // empty once dense
  internal::SparseList sparse_;         // empty once dense
  internal::DenseRegisters registers_;  // absent while sparse
};

// Inline: it is most of a sparse insertion, taken once per new item.
inline bool CardinalitySketch::add_sparse(std::uint64_t x) {
  const std::uint32_t code = internal::sparse_code_from_hash(x);
  // A code already in the list would only be merged into it again; leaving
  // it out of pending keeps folds for codes that are new. The list after
  // every fold is the same union of codes either way (and so are its size,
  // the moment it outgrows the limit as seen by an estimate, and the
  // registers), so no estimate changes. The list is ascending: a code above
  // its last is not in it, which spares codes that arrive in ascending order
  // (a new column's run, see ProfileStore) the lookup.
  if (code <= sparse_.last() && sparse_.contains(code)) return false;
  if (!pending_.insert(code)) return false;
  if (pending_.size() > pending_limit()) fold_pending();
  return true;
}

}  // namespace vorel
