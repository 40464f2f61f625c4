// sparse_list: the sorted list of sparse codes of a sparse HyperLogLog
// sketch.
//
// Used by CardinalitySketch while sparse. The list holds distinct codes in
// strictly ascending order of their unsigned value (short and long codes
// interleave by value). Its size is measured as the byte length of its
// difference encoding ("HyperLogLog in Practice", Heule, Nunkesser, Hall;
// EDBT 2013, section 5.3.2): each code as the unsigned LEB128 encoding of its
// difference from the previous code, the first taken from 0; differences are
// 32-bit. That length decides when the sketch turns dense, so it is kept
// exact (size_bytes).
//
// LEB128: seven bits per byte, least significant group first, the top bit set
// on every byte except the last of a value. A difference of 300 is
// 0b10'0101100 and is stored as AC 02:
//
//   300 = 0b 0000010 0101100
//   byte 0: 1 0101100 = 0xAC   (low seven bits, continuation bit set)
//   byte 1: 0 0000010 = 0x02   (the rest, last byte)
//
// Below 128 a difference takes one byte, below 2^14 two, below 2^21 three,
// below 2^28 four, else five.
//
// In memory the codes are kept as plain 32-bit words, not as their encoding:
// the sketch asks "is this code in the list?" for every item it has not just
// seen, and a list of words answers that with a few independent loads rather
// than a chain of dependent decodes; merging is a plain merge of two sorted
// runs. The price is memory: four bytes a code against about two and a half,
// some 22 KB of codes near the switch to dense instead of 13 KB (up to about
// 27 KB with the room merges grow the storage by).
//
// Beside the codes the list keeps a bucket directory for contains(). The
// short codes cover [0, 2^26); the directory cuts that range into 2^k equal
// buckets, 2^k being the largest power of two at most n / 8 (n: the codes
// in the list), so a bucket holds about eight codes of uniformly spread
// codes. Codes of 2^26 and above (long codes, about one in 2,048) fall into
// the last bucket. For each bucket it keeps the index of the first code in
// that bucket or later, and one more entry holding the code count, so that
// bucket b's codes are [first[b], first[b + 1]).
//
// Not thread-safe; the owning sketch is guarded by its column's lock.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vorel {
namespace internal {

inline constexpr std::size_t kMaxLeb128Bytes = 5;
static_assert(7 * kMaxLeb128Bytes >= 32 && 7 * (kMaxLeb128Bytes - 1) < 32,
              "a 32-bit difference never needs more than five bytes");

class SparseList {
 public:
  // Reads the codes back in order.
  class Reader {
   public:
    explicit Reader(const SparseList& list)
        : pos_(list.codes_.data()), end_(list.codes_.data() + list.entries_) {}
    bool done() const { return pos_ == end_; }
    // Precondition: !done().
    std::uint32_t next() { return *pos_++; }
    // The code next() will return. Precondition: !done().
    std::uint32_t peek() const { return *pos_; }

   private:
    const std::uint32_t* pos_;
    const std::uint32_t* end_;
  };

  // Codes per bucket of the directory, about (see the file comment).
  static constexpr std::uint64_t kEntriesPerBucket = 8;
  // contains() compares this many codes at once when the bucket fits in
  // them (nearly every bucket: they hold about eight).
  static constexpr std::size_t kScanWindow = 16;

  SparseList() = default;
  SparseList(SparseList&&) noexcept = default;
  SparseList& operator=(SparseList&&) noexcept = default;

  // Byte length of the list's difference encoding.
  std::size_t size_bytes() const { return size_bytes_; }
  std::uint64_t entries() const { return entries_; }
  // The largest code, 0 for an empty list; kept beside the codes, so asking
  // costs no load from them.
  std::uint32_t last() const { return last_; }

  // Whether `code` is in the list. Reads one directory bucket and the few
  // codes in it; allocates nothing.
  bool contains(std::uint32_t code) const {
    if (entries_ == 0) return false;
    const std::size_t bucket = bucket_of(code);
    const std::uint32_t begin = first_[bucket];
    const std::uint32_t end = first_[bucket + 1];
    if (end - begin <= kScanWindow && entries_ >= kScanWindow) {
      // A fixed window of codes that covers the bucket: the bucket's start,
      // moved back so the window ends within the list. A code of another
      // bucket never equals this one, so the codes around the bucket are
      // harmless to compare, and a fixed count of comparisons, four codes
      // at a time, has no loop exit to mispredict.
      const std::uint32_t* const window =
          codes_.data() + std::min<std::uint64_t>(begin, entries_ - kScanWindow);
      using Four = std::uint32_t __attribute__((vector_size(16)));
      Four found{};
      for (std::size_t i = 0; i < kScanWindow; i += 4) {
        Four four;
        std::memcpy(&four, window + i, sizeof four);
        found |= (four == code);
      }
      return (found[0] | found[1] | found[2] | found[3]) != 0;
    }
    bool found = false;
    for (const std::uint32_t* p = codes_.data() + begin; p != codes_.data() + end; ++p) {
      found |= (*p == code);
    }
    return found;
  }

  // The largest code in the list below `code`, 0 when none (the first
  // difference is taken from 0). Precondition: !contains(code). Reads what
  // contains() reads: its window starts at or before the bucket and ends at
  // or after it, so the codes in it below `code` (its own bucket's and any
  // of the buckets before) count its place in the whole list.
  std::uint32_t below(std::uint32_t code) const {
    if (code > last_ || entries_ == 0) return last_;
    const std::size_t bucket = bucket_of(code);
    const std::uint32_t begin = first_[bucket];
    const std::uint32_t end = first_[bucket + 1];
    const std::uint32_t* const codes = codes_.data();
    std::uint64_t place = begin;  // of the first code above `code`
    if (end - begin <= kScanWindow && entries_ >= kScanWindow) {
      const std::uint64_t start = std::min<std::uint64_t>(begin, entries_ - kScanWindow);
      using Four = std::uint32_t __attribute__((vector_size(16)));
      using Mask = std::int32_t __attribute__((vector_size(16)));  // a comparison's lanes
      Mask lower{};
      for (std::size_t i = 0; i < kScanWindow; i += 4) {
        Four four;
        std::memcpy(&four, codes + start + i, sizeof four);
        lower += (four < code);
      }
      // Each true lane is all ones, -1 as a count.
      place = start + static_cast<std::uint64_t>(-(lower[0] + lower[1] + lower[2] + lower[3]));
    } else {
      // A crowded bucket (or a short list), without a branch on any code.
      for (const std::uint32_t* p = codes + begin; p != codes + end; ++p) {
        place += *p < code ? 1 : 0;
      }
    }
    return place > 0 ? codes[place - 1] : 0;
  }

  // LEB128 bytes of a difference: 1 to 5, by its bit width (a table rather
  // than a division by seven: the merge and every new code ask).
  static std::size_t encoded_length(std::uint32_t difference) {
    static constexpr std::array<std::uint8_t, 33> kBytesOfWidth = [] {
      std::array<std::uint8_t, 33> bytes{};
      for (unsigned bits = 0; bits <= 32; ++bits) {
        bytes[bits] = static_cast<std::uint8_t>(bits == 0 ? 1 : (bits + 6) / 7);
      }
      return bytes;
    }();
    return kBytesOfWidth[static_cast<unsigned>(std::bit_width(difference))];
  }

  // Adds `sorted_codes` (strictly ascending), of which none is in the list
  // yet (the sketch drops listed codes first), merging from the back into
  // the list's own storage, which grows by half when it must: no new list
  // per merge. The merged length is known at once, so the codes move in one
  // pass from the back, without a test for equal codes.
  // The encoded size and the directory are then brought up to date from the
  // new codes alone, not from the whole list. `scratch` is working memory,
  // left in any state.
  void merge_absent(std::span<const std::uint32_t> sorted_codes,
                    std::vector<std::uint32_t>& scratch) {
    if (sorted_codes.empty()) return;
    const std::size_t k = sorted_codes.size();
    const std::size_t merged = entries_ + k;
    if (merged > codes_.capacity()) {
      codes_.reserve(std::max(merged, codes_.capacity() + codes_.capacity() / 2));
    }
    codes_.resize(merged);
    scratch.resize(k);
    std::uint32_t* const base = codes_.data();
    std::uint32_t* const position = scratch.data();  // of each new code in the merged list
    const std::uint32_t* const fresh = sorted_codes.data();
    std::ptrdiff_t a = static_cast<std::ptrdiff_t>(entries_) - 1;
    std::ptrdiff_t b = static_cast<std::ptrdiff_t>(k) - 1;
    std::ptrdiff_t w = static_cast<std::ptrdiff_t>(merged) - 1;
    // Without branches on the codes: a merge step's direction is as good as
    // random to the processor. position[b] is written at every step and
    // holds the right value from the step that places code b on.
    while (a >= 0 && b >= 0) {
      const std::uint32_t old_code = base[a];
      const std::uint32_t code = fresh[b];
      const bool take_old = old_code > code;
      position[b] = static_cast<std::uint32_t>(w);
      base[w--] = take_old ? old_code : code;
      a -= take_old ? 1 : 0;
      b -= take_old ? 0 : 1;
    }
    // The list's codes below every new code are already in place.
    for (; b >= 0; --b, --w) {
      position[b] = static_cast<std::uint32_t>(w);
      base[w] = fresh[b];
    }
    const std::uint64_t old_entries = entries_;
    entries_ = merged;
    last_ = base[merged - 1];
    if (!first_ || old_entries == 0 ||
        log2_bucket_count(entries_) != log2_bucket_count(old_entries)) {
      finish();  // the directory is made anew, and the size with it
      return;
    }
    add_to_size(position, k);
    update_directory(fresh, k);
  }
  void merge_absent(std::span<const std::uint32_t> sorted_codes) {
    std::vector<std::uint32_t> scratch;
    merge_absent(sorted_codes, scratch);
  }

  // Empties the list and gives its memory back.
  void release() { *this = SparseList(); }

  // Heap bytes held: the codes' storage and the directory.
  std::size_t memory_bytes() const {
    return codes_.capacity() * sizeof(std::uint32_t) +
           (first_ ? (bucket_count_ + 1) * sizeof(std::uint32_t) : 0);
  }

 private:
  static constexpr unsigned kShortCodeBits = 26;

  std::size_t bucket_of(std::uint32_t code) const {
    return std::min<std::size_t>(code >> bucket_shift_, bucket_count_ - 1);
  }

  // Adds to size_bytes_ what the `k` new codes at the ascending merged
  // positions `position` change in the encoding: each run of new codes
  // between two old neighbours (the first code's lower neighbour being 0)
  // replaces the old pair's difference by the differences along the run.
  void add_to_size(const std::uint32_t* position, std::size_t k) {
    const std::uint32_t* const m = codes_.data();
    std::int64_t delta = 0;
    std::uint32_t run_lower = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const std::uint32_t w = position[j];
      const std::uint32_t lower = w > 0 ? m[w - 1] : 0;
      if (j == 0 || position[j - 1] != w - 1) run_lower = lower;  // a run starts
      delta += static_cast<std::int64_t>(encoded_length(m[w] - lower));
      const bool run_ends_below_old = w + 1 < entries_ && (j + 1 == k || position[j + 1] != w + 1);
      if (run_ends_below_old) {
        const std::uint32_t upper = m[w + 1];
        delta += static_cast<std::int64_t>(encoded_length(upper - m[w])) -
                 static_cast<std::int64_t>(encoded_length(upper - run_lower));
      }
    }
    size_bytes_ = static_cast<std::size_t>(static_cast<std::int64_t>(size_bytes_) + delta);
  }

  // Shifts the directory for the `k` new codes `fresh` (ascending) just
  // merged into the list: each bucket's first index moves up by the new
  // codes of the buckets before it. Precondition: the bucket count is the
  // one the list's new length asks for.
  void update_directory(const std::uint32_t* fresh, std::size_t k) {
    std::uint32_t* const first = first_.get();
    std::size_t j = 0;
    for (std::size_t bucket = 0; bucket <= bucket_count_; ++bucket) {
      while (j < k && bucket_of(fresh[j]) < bucket) ++j;
      first[bucket] += static_cast<std::uint32_t>(j);
    }
  }

  static unsigned log2_bucket_count(std::uint64_t entries) {
    const std::uint64_t wanted = std::max<std::uint64_t>(entries / kEntriesPerBucket, 1);
    return std::min<unsigned>(static_cast<unsigned>(std::bit_width(wanted)) - 1, kShortCodeBits);
  }

  // Recomputes the encoded size and the directory after the codes changed.
  // One pass over the codes for both.
  void finish() {
    last_ = entries_ == 0 ? 0 : codes_[entries_ - 1];
    const unsigned log2_count = log2_bucket_count(entries_);
    if (bucket_count_ != (std::uint32_t{1} << log2_count) || !first_) {
      bucket_count_ = std::uint32_t{1} << log2_count;
      first_ = std::make_unique_for_overwrite<std::uint32_t[]>(bucket_count_ + 1);
    }
    bucket_shift_ = static_cast<std::uint8_t>(kShortCodeBits - log2_count);
    std::size_t bytes = 0;
    std::uint32_t previous = 0;
    std::size_t bucket = 0;
    const std::uint32_t* const codes = codes_.data();
    std::uint32_t* const first = first_.get();
    for (std::uint64_t i = 0; i < entries_; ++i) {
      const std::uint32_t code = codes[i];
      bytes += encoded_length(code - previous);
      previous = code;
      const std::size_t b = bucket_of(code);
      for (; bucket <= b; ++bucket) first[bucket] = static_cast<std::uint32_t>(i);
    }
    for (; bucket <= bucket_count_; ++bucket) first[bucket] = static_cast<std::uint32_t>(entries_);
    size_bytes_ = bytes;
  }

  std::vector<std::uint32_t> codes_;        // entries_ used
  std::unique_ptr<std::uint32_t[]> first_;  // bucket_count_ + 1 entries; or null
  std::uint64_t entries_ = 0;
  std::uint32_t last_ = 0;  // codes_[entries_ - 1], or 0
  std::size_t size_bytes_ = 0;
  std::uint32_t bucket_count_ = 0;
  std::uint8_t bucket_shift_ = 0;  // kShortCodeBits - log2(bucket_count_)
};

}  // namespace internal
}  // namespace vorel
