// dense_registers: the 16,384 six-bit registers of a dense HyperLogLog sketch
// (precision 14), and where a 64-bit hash lands in them.
//
// Used by CardinalitySketch once it has left sparse mode. The array does not
// exist until allocate() is called, so a sketch that stays sparse pays only
// for a null pointer. Registers only rise: raise() keeps the larger rank,
// which is what makes adding an item twice, or applying sparse codes in any
// order, leave the same registers.
//
// Not thread-safe, except would_raise; the owning sketch is guarded by its
// column's lock.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorel {
namespace internal {

// Precision p and its register count m ("HyperLogLog in Practice",
// Heule, Nunkesser, Hall; EDBT 2013, section 3).
inline constexpr unsigned kPrecision = 14;
inline constexpr std::uint32_t kRegisterCount = std::uint32_t{1} << kPrecision;
// The largest rank: 64 - p hash bits below the index, plus one.
inline constexpr unsigned kMaxRank = 64 - kPrecision + 1;

// Dense registers: 16,384 six-bit registers, five per 32-bit word.
//
//   bit | 31 30 | 29..24 | 23..18 | 17..12 | 11..6  | 5..0   |
//       |  0  0 | 5w+4   | 5w+3   | 5w+2   | 5w+1   | 5w+0   |   (word w)
//
// Register j is in word j / 5 at shift 6 * (j % 5); bits 30-31 stay zero.
// Example: register 7 -> word 1, shift 12, mask 0x3F << 12 == 0x3F000.
// Why five per word: no register straddles two words, so get and set are one
// load, shift and mask, and the array is 13,108 bytes against 12,288 for a
// fully packed one.
inline constexpr unsigned kRegisterBits = 6;
inline constexpr unsigned kRegistersPerWord = 32 / kRegisterBits;
inline constexpr std::uint32_t kRegisterMask = (1u << kRegisterBits) - 1;
inline constexpr unsigned kWordCount = (kRegisterCount + kRegistersPerWord - 1) / kRegistersPerWord;
static_assert(kRegistersPerWord == 5, "the diagram above assumes five per word");
static_assert(kWordCount == 3277, "the last word holds registers 16380..16383");
static_assert(kMaxRank <= kRegisterMask, "every rank 1..51 fits in six bits");

// Where a hash goes in dense mode: register `index` (the top 14 bits) and
// `rank` (1 + leading zeros of the remaining 50 bits, at most 51).
struct RegisterUpdate {
  std::uint32_t index;
  std::uint32_t rank;
  friend bool operator==(const RegisterUpdate&, const RegisterUpdate&) = default;
};

constexpr RegisterUpdate dense_update_from_hash(std::uint64_t x) {
  // Bit 13 is set below the 50 shifted bits, so a zero remainder still gives
  // a finite rank (51) and countl_zero never sees 0.
  const std::uint64_t w = (x << kPrecision) | (std::uint64_t{1} << (kPrecision - 1));
  return {static_cast<std::uint32_t>(x >> (64 - kPrecision)),
          static_cast<std::uint32_t>(std::countl_zero(w)) + 1};
}
static_assert(dense_update_from_hash(0) == RegisterUpdate{0, 51});
static_assert(dense_update_from_hash(~std::uint64_t{0}) == RegisterUpdate{kRegisterCount - 1, 1});

constexpr unsigned register_word(std::uint32_t index) { return index / kRegistersPerWord; }
constexpr unsigned register_shift(std::uint32_t index) {
  return kRegisterBits * (index % kRegistersPerWord);
}
static_assert(register_word(7) == 1 && (kRegisterMask << register_shift(7)) == 0x3F000,
              "the worked example in the diagram");
static_assert(register_word(kRegisterCount - 1) == kWordCount - 1 &&
                  register_shift(kRegisterCount - 1) == 18,
              "register 16,383 is the fourth of the last word, bits 18..23");

// 2^-r for every six-bit value r (ranks only reach 51; the rest keep the
// lookup in bounds whatever a word holds). Each entry is exact in a double.
inline constexpr std::array<double, kRegisterMask + 1> kInversePowersOfTwo = [] {
  std::array<double, kRegisterMask + 1> t{};
  double v = 1.0;
  for (auto& e : t) {
    e = v;
    v /= 2.0;
  }
  return t;
}();

// The exact sum below counts terms 2^-r, r < 32, in units of 2^-31.
inline constexpr unsigned kExactRankLimit = 32;

// 2^(31 - r0) + 2^(31 - r1) for the two registers r0 (bits 0..5) and r1
// (bits 6..11) of a 12-bit index, both below 32 (entries for larger ranks
// are never read). 32 KB, read two entries per register word.
inline constexpr std::array<std::uint64_t, std::size_t{1} << (2 * kRegisterBits)> kUnitsOfRankPair =
    [] {
      std::array<std::uint64_t, std::size_t{1} << (2 * kRegisterBits)> t{};
      for (unsigned r0 = 0; r0 < kExactRankLimit; ++r0) {
        for (unsigned r1 = 0; r1 < kExactRankLimit; ++r1) {
          t[r0 | (r1 << kRegisterBits)] =
              (std::uint64_t{1} << (31 - r0)) + (std::uint64_t{1} << (31 - r1));
        }
      }
      return t;
    }();

// Over the kWordCount words of a register array, all five six-bit fields of
// each (the last word's unused one too): the sum of 2^(31 - r) for every
// field r, meaningful only while every field is below 32. `high` gets the
// OR of all words, which tells. Flush reads every register of every dense column through
// this, so it has two forms giving the same result: one with AVX2 (four
// words per step), used when the processor and the system allow it, and a
// portable one (two registers per table lookup). rank_units picks.
std::uint64_t rank_units(const std::uint32_t* words, std::uint32_t& high);
std::uint64_t rank_units_portable(const std::uint32_t* words, std::uint32_t& high);
// The AVX2 form where the processor has it; elsewhere the portable one.
std::uint64_t rank_units_avx2(const std::uint32_t* words, std::uint32_t& high);
bool rank_units_avx2_available();

class DenseRegisters {
 public:
  DenseRegisters() = default;

  bool is_allocated() const { return words_ != nullptr; }

  // Makes the array, all registers 0. Precondition: !is_allocated().
  void allocate() {
    words_ = std::make_unique<std::uint32_t[]>(kWordCount);  // zeroed
    zero_register_count_ = kRegisterCount;
  }

  // Register j's value, 0 (never reached) or 1..51. Precondition: allocated,
  // j < 16,384.
  std::uint32_t get(std::uint32_t j) const {
    return (words_[register_word(j)] >> register_shift(j)) & kRegisterMask;
  }

  // Raises register u.index to u.rank if that is larger; touches one word.
  // The word is stored whole and atomically (a plain store on the usual
  // processors), so would_raise may read it from another thread meanwhile.
  void raise(RegisterUpdate u) {
    std::uint32_t& word = words_[register_word(u.index)];
    const unsigned shift = register_shift(u.index);
    const std::uint32_t current = (word >> shift) & kRegisterMask;
    // Registers only grow. Keeping the larger rank is what makes adding an
    // item twice, or folding codes in any order, leave the same sketch.
    if (u.rank > current) {
      zero_register_count_ -= (current == 0);
      std::atomic_ref<std::uint32_t>(word).store(
          (word & ~(kRegisterMask << shift)) | (u.rank << shift), std::memory_order_relaxed);
    }
  }

  // Raises every register to its value in `other` (an allocated array of
  // the same layout) where that is larger: the registers of the union of the
  // two sketches' items. Five registers at a time (register_words.h); each
  // word is stored whole and atomically, as in raise. Precondition:
  // allocated.
  void raise_to(const DenseRegisters& other);

  // Sets register j to values[j] for every j. Precondition: allocated, 16,384
  // values, each at most kMaxRank.
  void assign(const std::uint8_t* values);
  // Sets the register words to `words` (kWordCount), of which `nonzero`
  // registers are not 0. Precondition: allocated and not yet shared with
  // another thread; check_register_words(words) holds and gave `nonzero`.
  void assign_words(const std::uint32_t* words, std::uint32_t nonzero);

  // The array, or null before allocate(). Its address never changes after.
  const std::uint32_t* words() const { return words_.get(); }

  // Whether raise(u) could change the registers at `words` (an allocated
  // array), read without the owner's lock while the owner may be raising
  // another register of the same word. Registers only rise, so once this
  // says no, raise(u) stays a no-op for good; a yes is only a hint.
  static bool would_raise(const std::uint32_t* words, RegisterUpdate u) {
    // relaxed: nothing else is read through this word; a stale value is
    // only lower and sends the caller to the locked raise.
    const std::uint32_t word =
        std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(words[register_word(u.index)]))
            .load(std::memory_order_relaxed);
    return u.rank > ((word >> register_shift(u.index)) & kRegisterMask);
  }

  // Heap bytes held.
  std::size_t memory_bytes() const { return words_ ? kWordCount * sizeof(std::uint32_t) : 0; }

  // V: how many registers are 0.
  std::uint32_t zero_register_count() const { return zero_register_count_; }

  // The sum over j = 0..16,383, in that order, of 2^-M[j], accumulated one
  // term at a time from 0.0. The order is fixed because it could decide the
  // last bits of the raw estimate.
  //
  // It rarely does: while every register is below 32, every term is a
  // multiple of 2^-31 and every partial sum lies below 2^15 (16,384 terms of
  // at most 1), so each partial sum is a multiple of 2^-31 that needs at
  // most 46 significant bits and is exact in a double. The sequential sum
  // is then the exact sum, which is computed here in integers counting 2^-31
  // units, two registers per table entry, without the chain of dependent
  // floating-point additions. A register of 32 or more (a hash with 31
  // leading zero bits below the index, about one chance in 2^30 per item)
  // falls back to the sequential sum.
  double inverse_power_sum() const {
    // Bit 5 of each of a word's five registers: set only for ranks >= 32.
    constexpr std::uint32_t kHighRankBits = 0x20820820;
    static_assert(kExactRankLimit == 1u << (kRegisterBits - 1));
    std::uint32_t high = 0;
    std::uint64_t units = rank_units(words_.get(), high);
    if ((high & kHighRankBits) != 0) return sequential_inverse_power_sum();
    // The last word's unused fifth register reads as 0 and counted 2^31.
    constexpr unsigned kUnusedRegisters = kWordCount * kRegistersPerWord - kRegisterCount;
    units -= kUnusedRegisters * (std::uint64_t{1} << 31);
    return static_cast<double>(units) * 0x1p-31;
  }

  // The same sum, one floating-point term at a time.
  double sequential_inverse_power_sum() const {
    double sum = 0.0;
    for (unsigned w = 0; w < kWordCount; ++w) {
      std::uint32_t word = words_[w];
      const unsigned in_word =
          (w + 1 == kWordCount) ? kRegisterCount - w * kRegistersPerWord : kRegistersPerWord;
      for (unsigned k = 0; k < in_word; ++k, word >>= kRegisterBits) {
        sum += kInversePowersOfTwo[word & kRegisterMask];
      }
    }
    return sum;
  }

 private:
  std::unique_ptr<std::uint32_t[]> words_;  // kWordCount words, or null
  std::uint32_t zero_register_count_ = 0;   // meaningful once allocated
};

}  // namespace internal
}  // namespace vorel
