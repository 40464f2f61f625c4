// sparse_list: the compressed sorted list of sparse codes of a sparse
// HyperLogLog sketch.
//
// Used by CardinalitySketch while sparse. The list holds distinct codes in
// strictly ascending order of their unsigned value (short and long codes
// interleave by value). Each code is stored as the unsigned LEB128 encoding of
// its difference from the previous code, the first taken from 0; differences
// are 32-bit. "HyperLogLog in Practice" (Heule, Nunkesser, Hall; EDBT 2013,
// section 5.3.2) describes this difference encoding.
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
// below 2^28 four, else five. There is no header, count or terminator in the
// bytes: the entry count and last code are kept beside them, so appending
// never decodes.
//
// Beside the bytes the list keeps a bucket directory for contains(). The
// short codes cover [0, 2^26); the directory cuts that range into 2^k equal
// buckets, 2^k being the largest power of two at most n / 8 (n: the old
// entries plus the codes merged in, which is the entry count when the codes
// are new, as a sketch's are), so a bucket holds about eight entries of
// uniformly spread codes. Codes of 2^26 and above (long codes, about one in
// 2,048) fall into the last bucket, as does any larger value. For each
// bucket it keeps the first entry whose code lies in that bucket or later:
// that code, and the byte offset just past it.
//
//   bucket   | 0           | 1 (empty)   | 2           | ...
//   entries  | e0 e1 .. e7 |             | e8 e9 ..    |
//   first    | e0          | e8          | e8          |
//
// A bucket with no entry at or after it holds the list's last code and the
// end of the bytes. A lookup goes straight to its code's bucket and decodes
// on from there until it meets a code at least as large: about four entries
// for a code that is present. The directory costs at most one byte per entry
// (8 bytes per 8 entries), against the one to five bytes of each entry
// itself; each merge fills it while it writes the new list, and it is freed
// with the list.
//
// Not thread-safe; the owning sketch is guarded by its column's lock.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vorel {
namespace internal {

inline constexpr std::size_t kMaxLeb128Bytes = 5;
static_assert(7 * kMaxLeb128Bytes >= 32 && 7 * (kMaxLeb128Bytes - 1) < 32,
              "a 32-bit difference never needs more than five bytes");

// Writes the LEB128 bytes of `value` at `out`; returns the byte count (1..5).
inline std::size_t encode_leb128(std::uint32_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// Reads one LEB128 value starting at `*pos`, advancing `*pos` past it.
// Precondition: a complete value lies within the bytes.
inline std::uint32_t decode_leb128(const std::uint8_t*& pos) {
  std::uint32_t value = 0;
  unsigned shift = 0;
  std::uint8_t byte;
  do {
    byte = *pos++;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  return value;
}

// Bytes readable after every encoded value in a SparseList's buffer: the
// list keeps this many zero bytes past its end so that decode_leb128_padded
// may load a whole word at any entry.
inline constexpr std::size_t kDecodePadding = 8;

// As decode_leb128, without a branch per byte: loads eight bytes at once,
// finds the first byte with a clear top bit, and gathers the 7-bit groups.
// Precondition: eight bytes are readable at `*pos`, and a complete value
// starts there.
inline std::uint32_t decode_leb128_padded(const std::uint8_t*& pos) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, pos, sizeof w);
  } else {
    for (unsigned i = 0; i < 8; ++i) w |= std::uint64_t{pos[i]} << (8 * i);
  }
  // Bit 8k+7 of `stops` is set where byte k ends a value; a valid value
  // ends within five bytes, so used_bits is 8..40.
  const std::uint64_t stops = ~w & 0x8080808080808080ULL;
  const unsigned used_bits = static_cast<unsigned>(std::countr_zero(stops)) + 1;
  pos += used_bits / 8;
  const std::uint64_t v = w & ((std::uint64_t{1} << used_bits) - 1);
  return static_cast<std::uint32_t>((v & 0x7F) | ((v >> 1) & 0x3F80) |
                                    ((v >> 2) & 0x1FC000) | ((v >> 3) & 0xFE00000) |
                                    ((v >> 4) & 0xF0000000));
}

class SparseList {
 public:
  // Reads the codes back in order, keeping a running 32-bit sum.
  class Reader {
   public:
    explicit Reader(const SparseList& list)
        : pos_(list.bytes_.get()), end_(list.bytes_.get() + list.size_bytes_) {}
    bool done() const { return pos_ == end_; }
    // Precondition: !done().
    std::uint32_t next() { return code_ += decode_leb128_padded(pos_); }

   private:
    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    std::uint32_t code_ = 0;
  };

  // Entries per bucket of the directory, about (see the file comment).
  static constexpr std::uint64_t kEntriesPerBucket = 8;

  std::size_t size_bytes() const { return size_bytes_; }
  std::uint64_t entries() const { return entries_; }
  std::uint32_t last() const { return last_; }

  // Whether `code` is in the list. Reads one directory bucket and the few
  // entries after it; allocates nothing.
  bool contains(std::uint32_t code) const {
    if (!buckets_) return false;
    const Bucket& bucket = buckets_[bucket_of(code)];
    std::uint32_t current = bucket.first_code;
    if (current >= code) return current == code;
    const std::uint8_t* pos = bytes_.get() + bucket.offset_after_first;
    const std::uint8_t* const end = bytes_.get() + size_bytes_;
    while (pos != end) {
      current += decode_leb128_padded(pos);
      if (current >= code) return current == code;
    }
    return false;
  }

  // Returns the list holding every code of `*this` and of `sorted_codes`
  // once, ascending: a plain sorted union. Codes that share a sparse index
  // but differ in rank stay separate entries. Precondition: sorted_codes is
  // strictly ascending.
  //
  // Only the old entry right after an inserted code gets a new difference;
  // every other old entry keeps its bytes, so runs of them are copied as
  // they stand and only decoded, never re-encoded.
  SparseList merged_with(std::span<const std::uint32_t> sorted_codes) const {
    SparseList out;
    // The exact worst case, so the walk below never reallocates.
    const std::size_t capacity = size_bytes_ + kMaxLeb128Bytes * sorted_codes.size();
    if (capacity == 0) return out;
    out.bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity + kDecodePadding);
    std::uint8_t* const out_begin = out.bytes_.get();
    std::uint8_t* write = out_begin;
    // The directory is filled during the walk, which sees every code of the
    // new list go by; sized for the most entries the new list can have.
    DirectoryFiller directory(out, entries_ + sorted_codes.size());
    std::uint32_t written_last = 0;  // last code written to `out`
    auto append = [&](std::uint32_t code) {
      write += encode_leb128(code - written_last, write);
      written_last = code;
      directory.add(code, write - out_begin);
    };

    const std::uint8_t* pos = bytes_.get();
    const std::uint8_t* const end = pos + size_bytes_;
    // The next old code, decoded but not yet written.
    bool have_old = pos != end;
    std::uint32_t old_code = have_old ? decode_leb128_padded(pos) : 0;
    std::uint64_t fresh_written = 0;

    for (const std::uint32_t code : sorted_codes) {
      if (have_old && old_code < code) {
        // Old codes below `code`: the first needs a new difference, the
        // rest are copied byte for byte.
        append(old_code);
        const std::uint8_t* run = pos;
        const std::ptrdiff_t run_offset = write - out_begin;  // where the run lands
        have_old = false;
        while (pos != end) {
          const std::uint8_t* entry = pos;
          const std::uint32_t next = written_last + decode_leb128_padded(pos);
          if (next >= code) {
            write = std::copy(run, entry, write);
            have_old = true;
            old_code = next;
            break;
          }
          written_last = next;
          directory.add(next, run_offset + (pos - run));
        }
        if (!have_old) write = std::copy(run, end, write);
      }
      if (have_old && old_code == code) continue;  // already in the list
      append(code);
      ++fresh_written;
    }
    if (have_old) {
      append(old_code);
      // The rest of the old list keeps its bytes; it is decoded only for
      // the directory.
      const std::uint8_t* const run = pos;
      const std::ptrdiff_t run_offset = write - out_begin;
      std::uint32_t code = old_code;
      while (pos != end) {
        code += decode_leb128_padded(pos);
        directory.add(code, run_offset + (pos - run));
      }
      write = std::copy(run, end, write);
      written_last = last_;
    }

    std::memset(write, 0, kDecodePadding);
    out.size_bytes_ = static_cast<std::uint32_t>(write - out_begin);
    out.entries_ = entries_ + fresh_written;
    out.last_ = written_last;
    directory.finish(written_last, write - out_begin);
    return out;
  }

  // Replaces the list by its union with `sorted_codes` (as merged_with).
  void merge(std::span<const std::uint32_t> sorted_codes) { *this = merged_with(sorted_codes); }

  // Empties the list and gives its memory back.
  void release() { *this = SparseList(); }

  // Heap bytes held: the encoded bytes with their padding, and the directory.
  std::size_t memory_bytes() const {
    return (bytes_ ? size_bytes_ + kDecodePadding : 0) + bucket_count_ * sizeof(Bucket);
  }

 private:
  static constexpr unsigned kShortCodeBits = 26;

  // The first entry in the bucket or after it; for a bucket past the last
  // entry, the last entry (a lookup there decodes nothing: it starts at the
  // end of the bytes, and every code in the list is below the bucket).
  struct Bucket {
    std::uint32_t first_code;
    std::uint32_t offset_after_first;  // in bytes_
  };

  std::size_t bucket_of(std::uint32_t code) const {
    return std::min<std::size_t>(code >> bucket_shift_, bucket_count_ - 1);
  }

  // Fills a new list's directory from its codes, given in list order with
  // the offset just past each.
  class DirectoryFiller {
   public:
    // `max_entries` (at least 1) bounds the list's entries and sets the
    // bucket count: the largest power of two at most max_entries / 8, at
    // least one.
    DirectoryFiller(SparseList& list, std::uint64_t max_entries) : list_(list) {
      const std::uint64_t wanted = std::max<std::uint64_t>(max_entries / kEntriesPerBucket, 1);
      const unsigned log2_count = std::min<unsigned>(
          static_cast<unsigned>(std::bit_width(wanted)) - 1, kShortCodeBits);
      list.bucket_count_ = std::uint32_t{1} << log2_count;
      list.bucket_shift_ = static_cast<std::uint8_t>(kShortCodeBits - log2_count);
      list.buckets_ = std::make_unique_for_overwrite<Bucket[]>(list.bucket_count_);
    }

    // The next code of the list and the offset just past it.
    void add(std::uint32_t code, std::ptrdiff_t offset_after) {
      const std::size_t bucket = list_.bucket_of(code);
      for (; filled_ <= bucket; ++filled_) {
        list_.buckets_[filled_] = Bucket{code, static_cast<std::uint32_t>(offset_after)};
      }
    }

    // Buckets past the last code get the last code and the end.
    void finish(std::uint32_t last_code, std::ptrdiff_t size_bytes) {
      for (; filled_ < list_.bucket_count_; ++filled_) {
        list_.buckets_[filled_] = Bucket{last_code, static_cast<std::uint32_t>(size_bytes)};
      }
    }

   private:
    SparseList& list_;
    std::size_t filled_ = 0;  // buckets [0, filled_) are set
  };

  // size_bytes_ used, then kDecodePadding zero bytes; or null when empty.
  std::unique_ptr<std::uint8_t[]> bytes_;
  // bucket_count_ buckets; null when the list is empty.
  std::unique_ptr<Bucket[]> buckets_;
  std::uint32_t bucket_count_ = 0;
  std::uint8_t bucket_shift_ = 0;  // kShortCodeBits - log2(bucket_count_)
  std::uint32_t size_bytes_ = 0;
  std::uint32_t last_ = 0;     // last code in bytes_, 0 when empty
  std::uint64_t entries_ = 0;  // codes in bytes_
};

}  // namespace internal
}  // namespace vorel
