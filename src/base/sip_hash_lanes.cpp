/*
 * Hashes arrays of 64-bit items with SipHash-1-3, giving each output the value sip_hash13_u64
 * would give that item alone. There are two shapes: "lanes" forms take one key pointer per item,
 * and "run" forms take one key for every item. A vector form hashes whole groups of four items in
 * the 64-bit lanes of a 256-bit register, clears the upper register halves, and then hands the 0
 * to 3 items left to the portable loop with pointers moved past the vector part. The dispatchers
 * choose the widest form the processor runs. Built without VOREL_SIMD_FORMS, every name forwards
 * to the portable loop.
 */
#include "base/sip_hash_lanes.h"

#include "base/cpu_features.h"

#ifdef VOREL_SIMD_FORMS
#include <immintrin.h>
#endif

namespace vorel {
namespace internal {

// keys[i] is the key of items[i] and out[i]; keys and items each need n entries, and out needs
// room for n.
void sip_hash13_u64_lanes_portable(const HashKey* const* keys, const std::uint64_t* items,
                                   std::uint64_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = sip_hash13_u64(*keys[i], items[i]);
}

// The scalar form of the run shape, and the tail of both vector run forms.
void sip_hash13_u64_run_portable(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                                 std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = sip_hash13_u64(key, items[i]);
}

#ifdef VOREL_SIMD_FORMS

// The rounds of sip_hash13_u64 on four lanes, spelled out once for both
// instruction sets: a macro rather than a function, because a function
// compiled for one of them cannot take the other's rotate inline. ROTL(x, r)
// is the one step the two do differently.
#define VOREL_SIP_HASH_FOUR(ROTL, K0, K1)                                                      \
  do {                                                                                         \
    const __m256i k0 = (K0);                                                                   \
    const __m256i k1 = (K1);                                                                   \
    __m256i v0 = _mm256_xor_si256(k0, _mm256_set1_epi64x(0x736f6d6570736575LL));               \
    __m256i v1 = _mm256_xor_si256(k1, _mm256_set1_epi64x(0x646f72616e646f6dLL));               \
    __m256i v2 = _mm256_xor_si256(k0, _mm256_set1_epi64x(0x6c7967656e657261LL));               \
    __m256i v3 = _mm256_xor_si256(k1, _mm256_set1_epi64x(0x7465646279746573LL));               \
    const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(items + i));         \
    const __m256i length = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{8} << 56)); \
    for (int step = 0; step < 5; ++step) {                                                     \
      /* rounds 0 and 1 compress the item and the length block, 2 to 4 finish */               \
      if (step == 0) v3 = _mm256_xor_si256(v3, m);                                             \
      if (step == 1) v3 = _mm256_xor_si256(v3, length);                                        \
      if (step == 2) v2 = _mm256_xor_si256(v2, _mm256_set1_epi64x(0xFF));                      \
      v0 = _mm256_add_epi64(v0, v1);                                                           \
      v1 = ROTL(v1, 13);                                                                       \
      v1 = _mm256_xor_si256(v1, v0);                                                           \
      v0 = _mm256_shuffle_epi32(v0, 0xB1); /* rotate by 32: swap each lane's halves */         \
      v2 = _mm256_add_epi64(v2, v3);                                                           \
      v3 = ROTL(v3, 16);                                                                       \
      v3 = _mm256_xor_si256(v3, v2);                                                           \
      v0 = _mm256_add_epi64(v0, v3);                                                           \
      v3 = ROTL(v3, 21);                                                                       \
      v3 = _mm256_xor_si256(v3, v0);                                                           \
      v2 = _mm256_add_epi64(v2, v1);                                                           \
      v1 = ROTL(v1, 17);                                                                       \
      v1 = _mm256_xor_si256(v1, v2);                                                           \
      v2 = _mm256_shuffle_epi32(v2, 0xB1);                                                     \
      if (step == 0) v0 = _mm256_xor_si256(v0, m);                                             \
      if (step == 1) v0 = _mm256_xor_si256(v0, length);                                        \
    }                                                                                          \
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),                                   \
                        _mm256_xor_si256(_mm256_xor_si256(v0, v1), _mm256_xor_si256(v2, v3))); \
  } while (false)

// The keys of items i to i + 3, each lane its own, or one key in every lane.
#define VOREL_KEYS_OF(word)                                                                 \
  _mm256_set_epi64x(                                                                        \
      static_cast<long long>(keys[i + 3]->word), static_cast<long long>(keys[i + 2]->word), \
      static_cast<long long>(keys[i + 1]->word), static_cast<long long>(keys[i]->word))
// One key broadcast to all four lanes, for the run forms; `key` and `i` are those of the enclosing
// function.
#define VOREL_KEY_OF(word) _mm256_set1_epi64x(static_cast<long long>(key.word))

// Clears the upper halves of the vector registers before scalar code runs
// again. Left dirty, they slow every later SSE instruction of the process
// (the interpreter's included) and can hold the core at a lower clock; the
// compiler leaves this out when the function ends in a jump to another.
#define VOREL_LEAVE_VECTORS() _mm256_zeroupper()

// AVX2 has no 64-bit rotate, so it is built from two shifts and an OR. The counts used (13, 16,
// 17, 21) lie in 1..63, so neither shift count reaches 64.
#define VOREL_ROTL_AVX2(x, r) \
  _mm256_or_si256(_mm256_slli_epi64((x), (r)), _mm256_srli_epi64((x), 64 - (r)))
// AVX-512VL adds a native 64-bit rotate on 256-bit registers, which saves two instructions per
// rotate.
#define VOREL_ROTL_AVX512(x, r) _mm256_rol_epi64((x), (r))

// Processes items i to i + 3 per pass. Items are loaded and results are stored without alignment,
// so neither array needs 32-byte alignment.
[[gnu::target("avx2")]] void sip_hash13_u64_lanes_avx2(const HashKey* const* keys,
                                                       const std::uint64_t* items,
                                                       std::uint64_t* out, std::size_t n) {
  std::size_t i = 0;
  // Only whole groups of four enter the loop. For example, with n = 10 the passes start at i = 0
  // and 4, then 8 + 4 > 10 ends the loop, leaving items 8 and 9.
  for (; i + 4 <= n; i += 4) {
    VOREL_SIP_HASH_FOUR(VOREL_ROTL_AVX2, VOREL_KEYS_OF(k0), VOREL_KEYS_OF(k1));
  }
  // The function ends in a call to the portable loop that may become a jump, so the clear is
  // written out here. It also runs when n < 4, where it has nothing to undo.
  VOREL_LEAVE_VECTORS();
  // Hashes the 0 to 3 items the vector loop left. Continuing the example above, this call gets
  // keys + 8, items + 8, out + 8 and a count of 2.
  sip_hash13_u64_lanes_portable(keys + i, items + i, out + i, n - i);
}

// Uses the same lanes and steps as the AVX2 form, with only the rotate differing. It needs
// AVX-512F and VL, yet touches only 256-bit registers.
[[gnu::target("avx512f,avx512vl")]] void sip_hash13_u64_lanes_avx512(const HashKey* const* keys,
                                                                     const std::uint64_t* items,
                                                                     std::uint64_t* out,
                                                                     std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    VOREL_SIP_HASH_FOUR(VOREL_ROTL_AVX512, VOREL_KEYS_OF(k0), VOREL_KEYS_OF(k1));
  }
  VOREL_LEAVE_VECTORS();
  sip_hash13_u64_lanes_portable(keys + i, items + i, out + i, n - i);
}

// Both key words are broadcast once per group of four, so every lane hashes under the same key.
[[gnu::target("avx2")]] void sip_hash13_u64_run_avx2(HashKey key, const std::uint64_t* items,
                                                     std::uint64_t* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    VOREL_SIP_HASH_FOUR(VOREL_ROTL_AVX2, VOREL_KEY_OF(k0), VOREL_KEY_OF(k1));
  }
  VOREL_LEAVE_VECTORS();
  sip_hash13_u64_run_portable(key, items + i, out + i, n - i);
}

// Combines the single-key run with the native rotate; its tail is handled as in the other forms.
[[gnu::target("avx512f,avx512vl")]] void sip_hash13_u64_run_avx512(HashKey key,
                                                                   const std::uint64_t* items,
                                                                   std::uint64_t* out,
                                                                   std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    VOREL_SIP_HASH_FOUR(VOREL_ROTL_AVX512, VOREL_KEY_OF(k0), VOREL_KEY_OF(k1));
  }
  VOREL_LEAVE_VECTORS();
  sip_hash13_u64_run_portable(key, items + i, out + i, n - i);
}

#undef VOREL_LEAVE_VECTORS
#undef VOREL_ROTL_AVX512
#undef VOREL_ROTL_AVX2
#undef VOREL_KEY_OF
#undef VOREL_KEYS_OF
#undef VOREL_SIP_HASH_FOUR

void sip_hash13_u64_lanes(const HashKey* const* keys, const std::uint64_t* items,
                          std::uint64_t* out, std::size_t n) {
  // A function-local static, so the form is chosen on the first call only and C++ runs that
  // initialisation once even when first calls race. AVX-512VL is tried before AVX2, and the
  // portable loop is the fallback.
  static const auto form = cpu_runs_avx512vl() ? sip_hash13_u64_lanes_avx512
                           : cpu_runs_avx2()   ? sip_hash13_u64_lanes_avx2
                                               : sip_hash13_u64_lanes_portable;
  // Every later call goes straight through the chosen pointer, without checking the processor
  // again.
  form(keys, items, out, n);
}

void sip_hash13_u64_run(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                        std::size_t n) {
  // Makes the same once-only choice for the single-key shape, in the same order of preference.
  static const auto form = cpu_runs_avx512vl() ? sip_hash13_u64_run_avx512
                           : cpu_runs_avx2()   ? sip_hash13_u64_run_avx2
                                               : sip_hash13_u64_run_portable;
  form(key, items, out, n);
}

#else

// The named vector forms still exist in this build and forward to the portable loop, so any caller
// that names one links and gets the same hashes.
void sip_hash13_u64_run_avx2(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                             std::size_t n) {
  sip_hash13_u64_run_portable(key, items, out, n);
}

void sip_hash13_u64_run_avx512(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                               std::size_t n) {
  sip_hash13_u64_run_portable(key, items, out, n);
}

// Without vector forms there is nothing to choose, so the dispatcher calls the portable loop
// directly.
void sip_hash13_u64_run(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                        std::size_t n) {
  sip_hash13_u64_run_portable(key, items, out, n);
}

void sip_hash13_u64_lanes_avx2(const HashKey* const* keys, const std::uint64_t* items,
                               std::uint64_t* out, std::size_t n) {
  sip_hash13_u64_lanes_portable(keys, items, out, n);
}

void sip_hash13_u64_lanes_avx512(const HashKey* const* keys, const std::uint64_t* items,
                                 std::uint64_t* out, std::size_t n) {
  sip_hash13_u64_lanes_portable(keys, items, out, n);
}

// Matches the vector build's result for every input, because each vector form gives per-item
// sip_hash13_u64 values.
void sip_hash13_u64_lanes(const HashKey* const* keys, const std::uint64_t* items,
                          std::uint64_t* out, std::size_t n) {
  sip_hash13_u64_lanes_portable(keys, items, out, n);
}

#endif

}  // namespace internal
}  // namespace vorel
