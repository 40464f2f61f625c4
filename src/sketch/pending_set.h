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
  // Codes from which sort_codes sorts by digits rather than by comparison.
  static constexpr std::size_t kRadixSortFrom = 256;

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
    out.clear();
    table_.for_each([&out](std::uint32_t code) { out.push_back(code); });
    table_.clear();
    sort_codes(out, scratch);
    return out.size();
  }
  std::size_t drain_sorted(std::vector<std::uint32_t>& out) {
    std::vector<std::uint32_t> scratch;
    return drain_sorted(out, scratch);
  }

  // Sorts `codes` ascending. From a few hundred codes on, by their digits
  // (11, 11 and 10 bits, least significant first): three passes that
  // compare nothing, where a comparison sort's branches are as good as
  // random.
  static void sort_codes(std::vector<std::uint32_t>& codes, std::vector<std::uint32_t>& scratch) {
    const std::size_t n = codes.size();
    if (n < kRadixSortFrom) {
      std::sort(codes.begin(), codes.end());
      return;
    }
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    scratch.resize(n + kDigits);
    std::uint32_t* from = codes.data();
    std::uint32_t* to = scratch.data();
    std::uint32_t* const count = scratch.data() + n;
    for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
      std::fill(count, count + kDigits, 0u);
      for (std::size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & (kDigits - 1)];
      std::uint32_t sum = 0;
      for (std::size_t d = 0; d < kDigits; ++d) {
        const std::uint32_t c = count[d];
        count[d] = sum;
        sum += c;
      }
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t code = from[i];
        to[count[(code >> shift) & (kDigits - 1)]++] = code;
      }
      std::swap(from, to);
    }
    // Three passes: the sorted codes are in the scratch.
    std::copy(from, from + n, codes.data());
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
