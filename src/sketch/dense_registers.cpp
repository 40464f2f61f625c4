#include "sketch/dense_registers.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/cpu_features.h"
#include "sketch/register_words.h"

#ifdef VOREL_SIMD_FORMS
#include <immintrin.h>
#endif

namespace vorel {
namespace internal {

namespace {

// Registers of word w that are in use: five, four in the last word.
constexpr unsigned registers_in_word(unsigned w) {
  return w + 1 == kWordCount ? kRegisterCount - w * kRegistersPerWord : kRegistersPerWord;
}

}  // namespace

void DenseRegisters::raise_to(const DenseRegisters& other) {
  zero_register_count_ = kRegisterCount - raise_register_words(words_.get(), other.words_.get());
}

void DenseRegisters::assign_words(const std::uint32_t* words, std::uint32_t nonzero) {
  std::memcpy(words_.get(), words, kWordCount * sizeof(std::uint32_t));
  zero_register_count_ = kRegisterCount - nonzero;
}

void DenseRegisters::assign(const std::uint8_t* values) {
  std::uint32_t zeros = 0;
  for (unsigned w = 0; w < kWordCount; ++w) {
    std::uint32_t word = 0;
    for (unsigned k = 0; k < registers_in_word(w); ++k) {
      const std::uint32_t rank = values[w * kRegistersPerWord + k];
      zeros += rank == 0 ? 1 : 0;
      word |= rank << (kRegisterBits * k);
    }
    std::atomic_ref<std::uint32_t>(words_[w]).store(word, std::memory_order_relaxed);
  }
  zero_register_count_ = zeros;
}

std::uint64_t rank_units_portable(const std::uint32_t* words, std::uint32_t& high) {
  std::uint64_t units = 0;
  std::uint32_t any = 0;
  for (unsigned w = 0; w < kWordCount; ++w) {
    const std::uint32_t word = words[w];
    any |= word;
    units += kUnitsOfRankPair[word & 0xFFF] + kUnitsOfRankPair[(word >> 12) & 0xFFF] +
             (std::uint64_t{1} << 31 >> ((word >> 24) & kRegisterMask));
  }
  high = any;
  return units;
}

#ifdef VOREL_SIMD_FORMS

// Four words at a time, one register of each word per 64-bit lane: 2^31 >>
// rank by a variable shift, summed in 64-bit lanes.
[[gnu::target("avx2")]] std::uint64_t rank_units_avx2(const std::uint32_t* words,
                                                      std::uint32_t& high) {
  const __m256i mask = _mm256_set1_epi64x(kRegisterMask);
  const __m256i top = _mm256_set1_epi64x(std::int64_t{1} << 31);
  __m256i even = _mm256_setzero_si256();
  __m256i odd = _mm256_setzero_si256();
  __m128i any = _mm_setzero_si128();
  unsigned w = 0;
  for (; w + 4 <= kWordCount; w += 4) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + w));
    any = _mm_or_si128(any, packed);
    const __m256i x = _mm256_cvtepu32_epi64(packed);
    even = _mm256_add_epi64(even, _mm256_srlv_epi64(top, _mm256_and_si256(x, mask)));
    odd = _mm256_add_epi64(odd,
                           _mm256_srlv_epi64(top, _mm256_and_si256(_mm256_srli_epi64(x, 6), mask)));
    even = _mm256_add_epi64(
        even, _mm256_srlv_epi64(top, _mm256_and_si256(_mm256_srli_epi64(x, 12), mask)));
    odd = _mm256_add_epi64(
        odd, _mm256_srlv_epi64(top, _mm256_and_si256(_mm256_srli_epi64(x, 18), mask)));
    even = _mm256_add_epi64(
        even, _mm256_srlv_epi64(top, _mm256_and_si256(_mm256_srli_epi64(x, 24), mask)));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(even, odd));
  std::uint64_t units = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  alignas(16) std::uint32_t any_lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(any_lanes), any);
  std::uint32_t any_word = any_lanes[0] | any_lanes[1] | any_lanes[2] | any_lanes[3];
  for (; w < kWordCount; ++w) {
    std::uint32_t word = words[w];
    any_word |= word;
    for (unsigned k = 0; k < kRegistersPerWord; ++k, word >>= kRegisterBits) {
      units += std::uint64_t{1} << 31 >> (word & kRegisterMask);
    }
  }
  high = any_word;
  return units;
}

bool rank_units_avx2_available() { return cpu_runs_avx2(); }

#else

bool rank_units_avx2_available() { return false; }

std::uint64_t rank_units_avx2(const std::uint32_t* words, std::uint32_t& high) {
  return rank_units_portable(words, high);
}

#endif

std::uint64_t rank_units(const std::uint32_t* words, std::uint32_t& high) {
  // At flush the registers have usually left the caches since the column's
  // last insertion, and the processor's own prefetching stops at each 4 KB
  // page: asking for all 205 lines at once lets their loads overlap (about
  // a third off the sum of a cold array).
  constexpr unsigned kWordsPerLine = 64 / sizeof(std::uint32_t);
  for (unsigned w = 0; w < kWordCount; w += kWordsPerLine) __builtin_prefetch(words + w);
  return rank_units_avx2_available() ? rank_units_avx2(words, high)
                                     : rank_units_portable(words, high);
}

}  // namespace internal
}  // namespace vorel
