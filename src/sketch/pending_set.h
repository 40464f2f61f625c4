// pending_set: the set of sparse codes added since the sparse list was last
// rebuilt (the tmp_set of "HyperLogLog in Practice", Heule, Nunkesser, Hall;
// EDBT 2013, section 5.3.1).
//
// Used by CardinalitySketch while sparse. It batches new codes (codes the
// sorted list does not hold yet) so that the list is rebuilt once per batch
// of new codes rather than once per item; the sketch decides how large a
// batch grows before it folds (see cardinality_sketch.h).
//
// A ProbeTable of codes, 0 marking an empty slot (no sparse code is 0). The
// slot of a code comes from code XOR k0, k0 being the first word of the
// sketch's second key, so which codes share a probe run depends on a key
// nobody outside sees.
//
// Not thread-safe; the owning sketch is guarded by its column's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sketch/probe_table.h"
#include "sketch/thread_hash_key.h"

namespace vorel {
namespace internal {

// The pending count at which add_item folds while the list is short: the
// 132nd new code folds (more than 13,107 / 100 codes are pending, 132 * 100 >
// 13,107 >= 131 * 100), so at most 131 wait between calls. A long list
// waits for more (cardinality_sketch.h); fold_pending takes any number.
inline constexpr std::size_t kFoldAtPendingCodes = 132;

class PendingSet {
 public:
  PendingSet() = default;
  explicit PendingSet(HashKey key) : table_(CodeTraits{key.k0}) {}

  std::size_t size() const { return table_.size(); }

  // Adds `code` (non-zero); returns whether it was new.
  bool insert(std::uint32_t code) {
    return table_.insert_if_absent(table_.traits().hash_of(code), code,
                                   [code](std::uint32_t slot) { return slot == code; });
  }

  // Room for `count` codes without growing on the way.
  void reserve(std::size_t count) { table_.reserve(count); }

  // Appends the codes, ascending, to `out` (emptied first) and empties the
  // set; keeps the table for the next batch. Returns the number written.
  std::size_t drain_sorted(std::vector<std::uint32_t>& out) {
    out.clear();
    table_.for_each([&out](std::uint32_t code) { out.push_back(code); });
    table_.clear();
    std::sort(out.begin(), out.end());
    return out.size();
  }

  // Empties the set and gives its memory back.
  void release() { table_.release(); }

  std::size_t memory_bytes() const { return table_.memory_bytes(); }

 private:
  struct CodeTraits {
    std::uint64_t salt = 0;
    static bool is_empty(std::uint32_t code) { return code == 0; }
    std::uint64_t hash_of(std::uint32_t code) const { return code ^ salt; }
  };

  ProbeTable<std::uint32_t, CodeTraits> table_;
};

}  // namespace internal
}  // namespace vorel
