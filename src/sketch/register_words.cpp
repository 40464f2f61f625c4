#include "sketch/register_words.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "base/cpu_features.h"

#ifdef VOREL_SIMD_FORMS
#include <immintrin.h>
#endif

namespace vorel {
namespace internal {
namespace {

constexpr std::uint32_t kWordBits = kRegistersPerWord * kRegisterBits;  // 30
constexpr std::uint32_t kWordMask = (std::uint32_t{1} << kWordBits) - 1;
// The last word holds registers 16,380..16,383: four fields, 24 bits.
constexpr unsigned kLastWordBits =
    (kRegisterCount - (kWordCount - 1) * kRegistersPerWord) * kRegisterBits;
static_assert(kLastWordBits == 24);
static_assert((kWordCount - 1) * kWordBits + kLastWordBits == 8 * kPackedRegisterBytes,
              "the words fill the packed bytes exactly");
// The first value no register may hold.
constexpr std::uint32_t kTooHighRanks = in_every_field(kMaxRank + 1);

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

void store_le32(std::uint32_t v, std::uint8_t* p) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

void pack_register_words(const std::uint32_t* words, std::uint8_t* packed) {
  // Up to 31 bits wait in `bits` before a word's 30 join them: never more
  // than 61. Four bytes leave at a time; 98,304 bits are 3,072 such groups,
  // so none is left at the end.
  std::uint64_t bits = 0;
  unsigned held = 0;
  for (unsigned w = 0; w < kWordCount; ++w) {
    bits |= std::uint64_t{words[w] & kWordMask} << held;
    held += w + 1 == kWordCount ? kLastWordBits : kWordBits;
    if (held >= 32) {
      store_le32(static_cast<std::uint32_t>(bits), packed);
      packed += 4;
      bits >>= 32;
      held -= 32;
    }
  }
}

void unpack_register_words(const std::uint8_t* packed, std::uint32_t* words) {
  // Words 2v and 2v + 1 are the 60 bits from bit 60v: one eight-byte load
  // from byte 60v / 8, shifted by 0 or 4. The last pair's load ends three
  // bytes before the end, where the last word's 24 bits lie.
  constexpr unsigned kPairs = kWordCount / 2;
  static_assert((60 * (kPairs - 1)) / 8 + 8 <= kPackedRegisterBytes, "no load runs past the end");
  for (unsigned v = 0; v < kPairs; ++v) {
    const std::uint64_t pair = load_le64(packed + (60 * v) / 8) >> ((60 * v) % 8);
    words[2 * v] = static_cast<std::uint32_t>(pair) & kWordMask;
    words[2 * v + 1] = static_cast<std::uint32_t>(pair >> kWordBits) & kWordMask;
  }
  const std::uint8_t* last = packed + kPackedRegisterBytes - kLastWordBits / 8;
  words[kWordCount - 1] =
      std::uint32_t{last[0]} | std::uint32_t{last[1]} << 8 | std::uint32_t{last[2]} << 16;
}

bool check_register_words(const std::uint32_t* words, std::uint32_t& nonzero) {
  std::uint32_t outside = words[kWordCount - 1] >> kLastWordBits;
  std::uint32_t too_high = 0;
  std::uint32_t count = 0;
  for (unsigned w = 0; w < kWordCount; ++w) {
    const std::uint32_t word = words[w];
    outside |= word & ~kWordMask;
    too_high |= fields_at_least(word, kTooHighRanks);
    count += nonzero_fields(word);
  }
  nonzero = count;
  return outside == 0 && too_high == 0;
}

namespace {

// Stores `word` at `into` if it differs, whole (see raise_register_words).
inline void store_if_changed(std::uint32_t& into, std::uint32_t word) {
  if (word != into) std::atomic_ref<std::uint32_t>(into).store(word, std::memory_order_relaxed);
}

}  // namespace

std::uint32_t raise_register_words_portable(std::uint32_t* into, const std::uint32_t* from) {
  std::uint32_t count = 0;
  for (unsigned w = 0; w < kWordCount; ++w) {
    const std::uint32_t word = field_max(into[w], from[w]);
    store_if_changed(into[w], word);
    count += nonzero_fields(word);
  }
  return count;
}

#ifdef VOREL_SIMD_FORMS

// field_max and nonzero_fields on eight words at once, as in the header.
[[gnu::target("avx2")]] std::uint32_t raise_register_words_avx2(std::uint32_t* into,
                                                                const std::uint32_t* from) {
  const __m256i high = _mm256_set1_epi32(static_cast<int>(kFieldHighBits));
  const __m256i low = _mm256_set1_epi32(static_cast<int>(kFieldLowBits));
  const __m256i sum_fields = _mm256_set1_epi32(static_cast<int>(in_every_field(1)));
  const __m256i six_bits = _mm256_set1_epi32(0x3F);
  __m256i counts = _mm256_setzero_si256();
  unsigned w = 0;
  for (; w + 8 <= kWordCount; w += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(into + w));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + w));
    const __m256i differ = _mm256_xor_si256(x, y);
    const __m256i low_at_least =
        _mm256_sub_epi32(_mm256_or_si256(x, high), _mm256_and_si256(y, low));
    // (x & ~y) | (~(x ^ y) & low_at_least), bit 5 of each field: x's field
    // is at least y's.
    const __m256i at_least = _mm256_and_si256(
        _mm256_or_si256(_mm256_andnot_si256(y, x), _mm256_andnot_si256(differ, low_at_least)),
        high);
    const __m256i keep_x =
        _mm256_or_si256(_mm256_sub_epi32(at_least, _mm256_srli_epi32(at_least, 5)), at_least);
    const __m256i word = _mm256_xor_si256(y, _mm256_and_si256(differ, keep_x));
    // Most words of a union change nothing; those that do are stored one by
    // one, each whole.
    const unsigned changed = ~static_cast<unsigned>(_mm256_movemask_ps(
                                 _mm256_castsi256_ps(_mm256_cmpeq_epi32(word, x)))) &
                             0xFFu;
    if (changed != 0) {
      alignas(32) std::uint32_t words[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(words), word);
      for (unsigned k = 0; k < 8; ++k) {
        if ((changed >> k) & 1u) {
          std::atomic_ref<std::uint32_t>(into[w + k]).store(words[k], std::memory_order_relaxed);
        }
      }
    }
    const __m256i flags = _mm256_srli_epi32(
        _mm256_and_si256(_mm256_or_si256(_mm256_add_epi32(_mm256_and_si256(word, low), low), word),
                         high),
        5);
    counts = _mm256_add_epi32(
        counts,
        _mm256_and_si256(_mm256_srli_epi32(_mm256_mullo_epi32(flags, sum_fields), 24), six_bits));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), counts);
  std::uint32_t count = 0;
  for (const std::uint32_t lane : lanes) count += lane;
  for (; w < kWordCount; ++w) {
    const std::uint32_t word = field_max(into[w], from[w]);
    store_if_changed(into[w], word);
    count += nonzero_fields(word);
  }
  return count;
}

bool raise_register_words_avx2_available() { return cpu_runs_avx2(); }

#else

std::uint32_t raise_register_words_avx2(std::uint32_t* into, const std::uint32_t* from) {
  return raise_register_words_portable(into, from);
}

bool raise_register_words_avx2_available() { return false; }

#endif

std::uint32_t raise_register_words(std::uint32_t* into, const std::uint32_t* from) {
  return raise_register_words_avx2_available() ? raise_register_words_avx2(into, from)
                                               : raise_register_words_portable(into, from);
}

}  // namespace internal
}  // namespace vorel
