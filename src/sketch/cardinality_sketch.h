// CardinalitySketch: the HyperLogLog++ distinct-count sketch of one column.
//
// HyperLogLog++ as in "HyperLogLog in Practice: Algorithmic Engineering of a
// State of The Art Cardinality Estimation Algorithm" (Heule, Nunkesser, Hall;
// EDBT 2013) at precision 14, sparse precision 25, over a keyed 64-bit
// SipHash-1-3 of each item. ColumnStats owns one per column, feeds it every
// non-null value's fingerprint with add_item, and asks for estimate at flush.
//
// Two representations, one at a time:
//   sparse  (from creation)  a pending set of up to 131 new codes plus a
//                            sorted, difference-encoded list of at most
//                            13,107 bytes with its bucket directory, and a
//                            memory of up to 256 recent items (sparse_code.h,
//                            pending_set.h, sparse_list.h, recent_items.h);
//   dense   (for good)       16,384 six-bit registers in 3,277 words
//                            (dense_registers.h).
// The switch happens in one place, fold_pending, when the rebuilt list
// outgrows 13,107 bytes, i.e. the size of the register array: sparse is kept
// exactly as long as it is the smaller. A new sketch allocates nothing;
// a dense add_item touches one word and allocates nothing.
//
// Pending holds only codes that are not yet in the list: a code the list
// already holds is dropped on arrival instead of being merged again. So the
// list is rebuilt once per 132 codes that are really new, not once per 132
// repeats of codes it has. What an estimate sees does not depend on when
// folds happen: after the fold that every estimate starts with, the list is
// the sorted union of all codes added, and the list only grows with that
// union, so it outgrows the limit exactly when the list of the union would.
//
// Not thread-safe: callers serialise every call (ColumnStats holds its
// sketch_lock around add_item and estimate). The hash keys are fixed after
// construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sketch/dense_registers.h"
#include "sketch/pending_set.h"
#include "sketch/recent_items.h"
#include "sketch/sip_hash.h"
#include "sketch/sparse_list.h"
#include "sketch/thread_hash_key.h"

namespace vorel {

class CardinalitySketch {
 public:
  static constexpr unsigned kPrecision = internal::kPrecision;            // p
  static constexpr std::uint64_t kRegisterCount = internal::kRegisterCount;  // m
  // Largest byte length of the sparse list; also sets when pending is
  // folded (more than kSparseLimit / 100 codes). 13,107 bytes is just below
  // the 13,108 of the dense array.
  static constexpr std::size_t kSparseLimit = 13'107;
  static_assert(kSparseLimit + 1 == internal::kWordCount * sizeof(std::uint32_t));
  static_assert(internal::kMaxPendingCodes * 100 > kSparseLimit &&
                (internal::kMaxPendingCodes - 1) * 100 <= kSparseLimit);

  // An empty sparse sketch. Takes two pairs from this thread's
  // thread_hash_key, in order: the item-hash key, then the pending-set key
  // (whose k0 salts the pending set and k1 the recent items).
  CardinalitySketch();
  // An empty sparse sketch with fixed keys; tests use it to pin the hash.
  CardinalitySketch(HashKey key, HashKey pending_key);

  // Adds one item (any 64-bit value). While sparse, its code joins pending
  // unless the list already holds it; the 132nd pending code folds pending
  // into the list, which may switch the sketch from sparse to dense; never
  // back. A sparse sketch first checks its memory of recent items: an item
  // added before changes nothing, so a remembered one is dropped unhashed.
  void add_item(std::uint64_t item) {
    if (registers_.is_allocated()) {
      registers_.raise(internal::dense_update_from_hash(sip_hash13_u64(key_, item)));
      return;
    }
    if (recent_.contains(item)) return;
    add_sparse(sip_hash13_u64(key_, item));
    if (!registers_.is_allocated()) {
      recent_.remember(item, sparse_.entries() + pending_.size());
    }
  }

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

  // The approximate number of distinct items added. Not a pure read: a
  // sparse sketch first folds its pending codes (even none), which may
  // switch it to dense. Calling it twice without adding gives the same value.
  double estimate();

  bool is_dense() const { return registers_.is_allocated(); }

  // Sparse-mode state (all 0 once dense).
  std::size_t pending_size() const { return pending_.size(); }
  std::uint64_t sparse_entries() const { return sparse_.entries(); }
  std::uint32_t sparse_last() const { return sparse_.last(); }
  std::size_t sparse_byte_size() const { return sparse_.size_bytes(); }
  // The codes of the sparse list, in list order (tests and diagnostics).
  std::vector<std::uint32_t> sparse_codes() const;

  // Dense-mode state. Precondition: is_dense(); j < 16,384.
  std::uint64_t zero_registers() const { return registers_.zero_registers(); }
  std::uint32_t register_value(std::uint32_t j) const { return registers_.get(j); }

 private:
  // Marks the step of the default constructor that draws the pending key.
  struct PendingKeyTag {};
  CardinalitySketch(HashKey key, PendingKeyTag);

  void add_sparse(std::uint64_t x);
  // Merges pending into the sparse list; densifies if the list outgrows
  // kSparseLimit bytes.
  void fold_pending();
  // Makes the registers from the sparse list and drops the sparse state.
  void densify();

  HashKey key_;                        // item-hash key; fixed after construction
  internal::PendingSet pending_;       // empty once dense
  internal::RecentItems recent_;       // empty once dense
  internal::SparseList sparse_;        // empty once dense
  internal::DenseRegisters registers_;  // absent while sparse
};

}  // namespace vorel
