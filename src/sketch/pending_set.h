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

#include "base/probe_table.h"
#include "base/thread_hash_key.h"

namespace vorel {
namespace internal {

// The pending count at which add_item folds while the list is short: the
// 132nd new code folds (more than 13,107 / 100 codes are pending, 132 * 100 >
// 13,107 >= 131 * 100), so at most 131 wait between calls. A long list
// waits for more (cardinality_sketch.h); fold_pending takes any number.
inline constexpr std::size_t kFoldAtPendingCodes = 132;

class PendingSet {
 public:
  // Codes from which sort_codes sorts by bytes rather than by comparison.
  static constexpr std::size_t kRadixSortFrom = 128;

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
  // `scratch` is working memory, left in any state.
  std::size_t drain_sorted(std::vector<std::uint32_t>& out, std::vector<std::uint32_t>& scratch) {
    out.resize(table_.size() + 1);
    out.resize(table_.gather(out.data()));
    table_.clear();
    sort_codes(out, scratch);
    return out.size();
  }
  std::size_t drain_sorted(std::vector<std::uint32_t>& out) {
    std::vector<std::uint32_t> scratch;
    return drain_sorted(out, scratch);
  }

  // Writes the codes, ascending, to `out` (emptied first) and leaves the set
  // as it is.
  void copy_sorted(std::vector<std::uint32_t>& out) const {
    out.resize(table_.size() + 1);
    out.resize(table_.gather(out.data()));
    std::vector<std::uint32_t> scratch;
    sort_codes(out, scratch);
  }

  // Sorts `codes` ascending. From a few hundred codes on, by their four
  // bytes, least significant first: one pass counts every byte's values,
  // then four passes place the codes, and nothing is compared, where a
  // comparison sort's branches are as good as random.
  static void sort_codes(std::vector<std::uint32_t>& codes, std::vector<std::uint32_t>& scratch) {
    const std::size_t n = codes.size();
    if (n < kRadixSortFrom) {
      std::sort(codes.begin(), codes.end());
      return;
    }
    constexpr std::size_t kDigits = 256;
    scratch.resize(n + 4 * kDigits);
    std::uint32_t* from = codes.data();
    std::uint32_t* to = scratch.data();
    std::uint32_t* const count = scratch.data() + n;  // 4 x 256 counters
    std::fill(count, count + 4 * kDigits, 0u);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t code = from[i];
      ++count[code & 0xFF];
      ++count[kDigits + ((code >> 8) & 0xFF)];
      ++count[2 * kDigits + ((code >> 16) & 0xFF)];
      ++count[3 * kDigits + (code >> 24)];
    }
    for (unsigned byte = 0; byte < 4; ++byte) {
      std::uint32_t* const digit_count = count + byte * kDigits;
      std::uint32_t sum = 0;
      for (std::size_t d = 0; d < kDigits; ++d) {
        const std::uint32_t c = digit_count[d];
        digit_count[d] = sum;
        sum += c;
      }
      const unsigned shift = 8 * byte;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t code = from[i];
        to[digit_count[(code >> shift) & 0xFF]++] = code;
      }
      std::swap(from, to);
    }
    // Four passes: the sorted codes are back in `codes`.
  }

  // Empties the set and gives its memory back.
  void release() { table_.release(); }

  std::size_t memory_bytes() const { return table_.memory_bytes(); }
  // ProbeTable::prefetch_storage.
  void prefetch_storage() const { table_.prefetch_storage(); }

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
