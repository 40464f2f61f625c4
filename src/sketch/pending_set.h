// pending_set: the set of sparse codes added since the sparse list was last
// rebuilt (the tmp_set of "HyperLogLog in Practice", Heule, Nunkesser, Hall;
// EDBT 2013, section 5.3.1).
//
// Used by CardinalitySketch while sparse. It batches new codes (codes the
// sorted list does not hold yet) so that the list is rebuilt once per batch
// of new codes rather than once per item; the sketch decides how large a
// batch grows before it folds (see cardinality_sketch.h): codes that arrive
// alone wait until the list could outgrow its limit, which may be
// thousands of them.
//
// A ProbeTable of codes, 0 marking an empty slot (no sparse code is 0). The
// slot of a code comes from code XOR k0, k0 being the first word of the
// sketch's second key, so which codes share a probe run depends on a key
// nobody outside sees.
//
// Not thread-safe; the owning sketch is guarded by its column's lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/probe_table.h"
#include "base/thread_hash_key.h"

namespace vorel {
namespace internal {

// The pending count up to which a sorted block's new codes may wait in
// pending while the list is short (more than 13,107 / 100 codes fold:
// 132 * 100 > 13,107 >= 131 * 100). A long list lets more wait, and codes
// that arrive alone wait on another rule (cardinality_sketch.h);
// fold_pending takes any number.
inline constexpr std::size_t kFoldAtPendingCodes = 132;

class PendingSet {
 public:
  // Codes from which sort_codes sorts by buckets rather than by comparison.
  static constexpr std::size_t kBucketSortFrom = 64;
  // Codes in one bucket from which sort_codes sorts by comparison.
  static constexpr std::uint32_t kBucketCodesMost = 16;

  PendingSet() = default;
  explicit PendingSet(HashKey key) : table_(CodeTraits{key.k0}) {}

  std::size_t size() const { return table_.size(); }

  // Adds `code` (non-zero); returns whether it was new. Keeps the table at
  // most half full (the table itself allows three quarters): codes that
  // arrive alone can make pending thousands of codes long, and a probe
  // that misses, the usual case, walks about 2.5 slots at half full
  // against 8.5 at three quarters.
  bool insert(std::uint32_t code) {
    if (2 * (table_.size() + 1) > table_.capacity()) grow();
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

  // Sorts `codes` ascending. From kBucketSortFrom codes on, by one counting
  // pass over their top bits: the short codes' range, [0, 2^26), is cut
  // into about half as many equal buckets as there are codes (codes of 2^26
  // and above go to the last), the codes are placed bucket by bucket, and
  // one pass of insertion sort puts each bucket's few codes in order. Nearly
  // nothing is compared, where a comparison sort's branches are as good as
  // random. Codes that crowd a bucket (a block of repeats of a few codes)
  // are sorted by comparison instead. `scratch` is working memory, left in
  // any state.
  static void sort_codes(std::vector<std::uint32_t>& codes, std::vector<std::uint32_t>& scratch) {
    const std::size_t n = codes.size();
    if (n < kBucketSortFrom) {
      std::sort(codes.begin(), codes.end());
      return;
    }
    constexpr unsigned kShortCodeBits = 26;
    const unsigned log2_buckets =
        std::min<unsigned>(static_cast<unsigned>(std::bit_width(n)) - 1, kShortCodeBits);
    const std::size_t buckets = std::size_t{1} << log2_buckets;
    const unsigned shift = kShortCodeBits - log2_buckets;
    const auto bucket_of = [&](std::uint32_t code) {
      return std::min<std::size_t>(code >> shift, buckets - 1);
    };
    scratch.resize(n + buckets + 1);
    std::uint32_t* const start = scratch.data() + n;  // buckets + 1 counters
    std::fill(start, start + buckets + 1, 0u);
    const std::uint32_t* const from = codes.data();
    for (std::size_t i = 0; i < n; ++i) ++start[bucket_of(from[i]) + 1];
    std::uint32_t crowded = 0;
    for (std::size_t b = 1; b <= buckets; ++b) {
      crowded |= start[b] > kBucketCodesMost ? 1 : 0;
      start[b] += start[b - 1];
    }
    if (crowded != 0) {
      std::sort(codes.begin(), codes.end());
      return;
    }
    std::uint32_t* const placed = scratch.data();
    for (std::size_t i = 0; i < n; ++i) placed[start[bucket_of(from[i])]++] = from[i];
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t code = placed[i];
      std::size_t j = i;
      for (; j > 0 && placed[j - 1] > code; --j) placed[j] = placed[j - 1];
      placed[j] = code;
    }
    codes.swap(scratch);
    codes.resize(n);
  }

  // Empties the set and gives its memory back.
  void release() { table_.release(); }

  // Doubles the table (to at most half full with one more code). The codes
  // are gathered first, without a branch per slot, then placed anew: moving
  // them slot by slot would branch on every slot, taken or not, as good as
  // at random.
  [[gnu::noinline]] void grow() {
    const std::size_t count = table_.size();
    if (count == 0) {  // the first code: nothing to move
      table_.reserve(1);
      return;
    }
    std::vector<std::uint32_t> codes(count + 1);
    codes.resize(table_.gather(codes.data()));
    table_.release();
    table_.reserve(3 * (count + 1) / 2 + 1);
    for (const std::uint32_t code : codes) table_.insert(table_.traits().hash_of(code), code);
  }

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
