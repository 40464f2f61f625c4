// CardinalitySketch: the HyperLogLog++ distinct-count sketch of one column.
//
// HyperLogLog++ as in "HyperLogLog in Practice: Algorithmic Engineering of a
// State of The Art Cardinality Estimation Algorithm" (Heule, Nunkesser, Hall;
// EDBT 2013) at precision 14, sparse precision 25, over a keyed 64-bit
// SipHash-1-3 of each item. Every column's SharedSketch (the store's) and
// ColumnSummary (a call's own) holds one; all of them are fed through one
// insertion API, add_items (a run of items), and read with estimate.
//
// Two representations, one at a time:
//   sparse  (from creation)  a pending set of new codes plus a sorted list
//                            of 32-bit codes whose difference encoding is at
//                            most 13,107 bytes, with its bucket directory
//                            (sparse_code.h, pending_set.h, sparse_list.h);
//   dense   (for good)       16,384 six-bit registers in 3,277 words
//                            (dense_registers.h).
// The switch happens when the encoding of the list outgrows 13,107 bytes, so
// would be at least as large as the 13,108 bytes of the register array. It
// is that encoded length, not the sketch's memory, that is kept below the
// registers: near the switch a sparse sketch holds some 5,500 codes at four
// bytes each (about 22 KB, in storage that grows by half when a merge needs
// more), the bucket directory (about 2 KB) and a pending table (32 KB for
// the some 3,300 codes that may wait before the list's first fold, about
// 16 KB for those after it): up to about 45 KB against the 13 KB of
// registers, all of it given back at the switch. A new sketch allocates
// nothing; a dense insertion touches one word and allocates nothing.
//
// An item alone (add_item, a short run, SharedSketch::add_each) costs a
// look into the list and a probe of pending, nothing more: its code waits
// in pending until the list could outgrow the limit. The bound that decides
// this is kept as the codes arrive: a code adds to the list's encoding at
// most the LEB128 length of its difference from the listed code below it
// (the difference it splits gets no longer, and codes landing between the
// same two listed codes each add at most theirs), and a second look into
// the list's window, already in the cache from the one that tells whether
// the code is listed, finds that code. (A block's codes that wait count
// five bytes each, the most any code adds.) So a sketch whose list stays
// far from the limit is never folded by insertion, and one near it is
// folded a few times, where folding every 132 new codes would sort them
// and rewrite the whole list each time.
//
// Insertion of a run (add_items): the items are hashed several at once,
// then, while sparse, taken a block at a time in the order of their codes.
// A block's codes are sorted; repeats within it and codes the list already
// holds are dropped (a code in the list would only be merged into it
// again). What is left waits in pending, unless pending would then hold
// more than 131 codes, or more than one code per eight list entries when
// that is more, or the list is short beside the block (at most four entries
// per new code), or the bound above could pass the limit: then pending and
// the block go into the list together, in one merge from the back. Each
// merge rewrites the list, so a long list is rewritten less often; sorted
// codes are placed by a merge step each. What an estimate sees does not
// depend on when merges happen: it counts the list and the pending codes,
// which never overlap, so it counts the union of all codes added; the
// bound keeps the list of that union within the limit whenever the sketch
// is sparse (is_settled), and the list only grows with that union, so it
// outgrows the limit exactly when the list of the union would.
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
// Not thread-safe: callers serialise every call (SharedSketch holds its lock
// around each), except item_hashes and item_key, which read only the hash
// key, fixed after construction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/sip_hash.h"
#include "base/thread_hash_key.h"
#include "sketch/dense_registers.h"
#include "sketch/pending_set.h"
#include "sketch/sparse_code.h"
#include "sketch/sparse_list.h"

namespace vorel {

// The keys of one sketch. `item` keys the item hash, which decides every
// code and register, so two sketches can be merged exactly when their item
// keys are equal. `salt` only spreads codes in the pending set (its k0): it
// changes how fast the sketch works, never what it counts.
struct SketchKeys {
  HashKey item;
  HashKey salt;
  friend bool operator==(const SketchKeys&, const SketchKeys&) = default;
};

class CardinalitySketch {
 public:
  static constexpr unsigned kPrecision = internal::kPrecision;               // p
  static constexpr std::uint64_t kRegisterCount = internal::kRegisterCount;  // m
  // Largest encoded length of the sparse list, in bytes; also sets how
  // many of a block's codes may wait in pending while the list is short
  // (kSparseLimitBytes / 100). 13,107 bytes is just below the 13,108 of the
  // dense array.
  static constexpr std::size_t kSparseLimitBytes = 13'107;
  static_assert(kSparseLimitBytes + 1 == internal::kWordCount * sizeof(std::uint32_t));
  static_assert(internal::kFoldAtPendingCodes * 100 > kSparseLimitBytes &&
                (internal::kFoldAtPendingCodes - 1) * 100 <= kSparseLimitBytes);
  // Items of a run whose codes are sorted and merged together: a block's
  // codes take 16 KB of the thread's scratch.
  static constexpr std::size_t kSortedBlockItems = 4096;
  // Runs shorter than this go into pending one item at a time: sorting
  // saves nothing on a few codes.
  static constexpr std::size_t kSortedBlockFrom = 24;
  // List entries per pending code above which a long list lets a block's
  // codes wait in pending longer.
  static constexpr std::uint64_t kEntriesPerPendingCode = 8;
  // Bytes of pending table a fold keeps for the next codes (1,024 slots).
  static constexpr std::size_t kKeptPendingBytes = 4096;
  // A sorted block's new codes go straight into a list of at most this
  // many entries per code: moving the list costs less then than probing
  // pending with each code and sorting it again at the fold.
  static constexpr std::uint64_t kListEntriesPerMergedCode = 4;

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

  // Adds `count` items at `items` (any 64-bit values): afterwards the
  // sketch is the one that adding them one by one, in any order, would
  // leave. Their hashes are made several at once (sip_hash_lanes). While
  // sparse, a run is taken a block at a time in the order of its codes: a
  // block's codes are sorted, repeats and codes the list holds dropped, and
  // the rest wait in pending, or, when pending would hold too many, go into
  // the list with pending in one merge from the back. A run of new items
  // then costs about a hash, a sort step and a merge step each, where one
  // item at a time costs a probe of pending and a share of a fold. May
  // switch the sketch from sparse to dense; never back.
  void add_items(const std::uint64_t* items, std::size_t count);
  // add_items of one item.
  void add_item(std::uint64_t item) { add_items(&item, 1); }
  // add_items for items whose hashes (SipHash-1-3 under item_key(), see
  // item_hashes) are `hashes`: add_items is item_hashes, then this. For a
  // caller that hashes without holding the lock that serialises the sketch
  // (SharedSketch), or places chosen hashes (tests).
  void add_hashes(const std::uint64_t* hashes, std::size_t count);
  // The item hashes of `count` items into `hashes`. Reads only the item
  // key, which never changes: safe beside any other call.
  void item_hashes(const std::uint64_t* items, std::uint64_t* hashes, std::size_t count) const;

  // Adds every item `other` was given: afterwards this is exactly the sketch
  // that adding those items here would have made (same codes or registers,
  // same estimate; see the file comment), in either mode, which may switch
  // this sketch to dense. `other` is not changed. Throws
  // std::invalid_argument unless both have the same item key.
  void merge(const CardinalitySketch& other);

  // The item-hash key; fixed after construction.
  HashKey item_key() const { return key_; }
  SketchKeys keys() const { return SketchKeys{key_, salt_}; }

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
  // pending codes that cannot push the list past kSparseLimitBytes. A
  // pending code is never in the list, so the folded list would hold exactly
  // sparse_entries() + pending_size() codes; and the pending codes together
  // add at most pending_bound_ bytes to its encoding (see add_sparse).
  // Every insertion folds before it would leave this false.
  bool is_settled() const {
    return registers_.is_allocated() || sparse_.size_bytes() + pending_bound_ <= kSparseLimitBytes;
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
  // Puts `code`, which the list does not hold, into pending unless it is
  // there, and adds its share to pending_bound_; `below` is the list's
  // largest code below it (SparseList::below). Folds when the list could
  // then outgrow kSparseLimitBytes. Returns whether the code was new.
  bool add_pending(std::uint32_t code, std::uint32_t below) {
    if (!pending_.insert(code)) return false;
    pending_bound_ += internal::SparseList::encoded_length(code - below);
    if (sparse_.size_bytes() + pending_bound_ > kSparseLimitBytes) fold_pending();
    return true;
  }
  // The most pending codes that wait for a fold: one more folds.
  std::size_t pending_limit() const {
    return std::max<std::size_t>(
        internal::kFoldAtPendingCodes - 1,
        static_cast<std::size_t>(sparse_.entries() / kEntriesPerPendingCode));
  }
  // Whether `fresh` new codes wait in pending rather than go into the list
  // now: pending stays within its limit, and the list is long beside them.
  bool pending_waits_for(std::size_t fresh) const {
    return pending_.size() + fresh <= pending_limit() &&
           sparse_.entries() > kListEntriesPerMergedCode * fresh;
  }
  // Makes the registers from the sparse list and drops the sparse state.
  void densify();

  // Puts the `count` codes at `codes` (none in the list; repeats allowed)
  // into pending and returns true when they may wait there: pending stays
  // within its limit for a block (pending_waits_for), and their share of
  // pending_bound_, counted as kMaxLeb128Bytes each, cannot push the list
  // past kSparseLimitBytes. Otherwise returns false and changes nothing.
  bool wait_in_pending(const std::uint32_t* codes, std::size_t count);
  // After a fold empties pending: gives back a table that lone insertions
  // grew past kKeptPendingBytes, so a sketch near the switch does not keep
  // one beside its list.
  void release_large_pending();

  // add_hashes for a block of kSortedBlockFrom to kSortedBlockItems hashes
  // of a sparse sketch, in the order of their codes.
  void add_sparse_block(const std::uint64_t* hashes, std::size_t count);
  // Every code `this` holds (list and pending), ascending. Precondition:
  // sparse.
  std::vector<std::uint32_t> all_codes() const;

  HashKey key_;                   // item-hash key; fixed after construction
  HashKey salt_;                  // pending salt; fixed
  internal::PendingSet pending_;  // empty once dense
  internal::SparseList sparse_;   // empty once dense
  // At least what folding pending would add to the list's encoded size:
  // the sum, over the pending codes, of the LEB128 length of each code's
  // difference from the list's largest code below it (add_pending).
  std::size_t pending_bound_ = 0;
  internal::DenseRegisters registers_;  // absent while sparse
};

// Inline: it is most of a sparse insertion, taken once per new item.
inline bool CardinalitySketch::add_sparse(std::uint64_t x) {
  const std::uint32_t code = internal::sparse_code_from_hash(x);
  // A code already in the list would only be merged into it again; leaving
  // it out of pending keeps folds for codes that are new. The list after
  // every fold is the same union of codes either way (and so are its size,
  // the moment it outgrows the limit, and the registers), so no estimate
  // changes.
  // The list is ascending: a code above its last is not in it, which spares
  // codes that arrive in ascending order the lookup. A listed code, the
  // usual case for a column's later values, costs only contains().
  if (code <= sparse_.last() && sparse_.contains(code)) return false;
  return add_pending(code, sparse_.below(code));
}

}  // namespace vorel
