#include "base/crc32.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/cpu_features.h"

#ifdef VOREL_SIMD_FORMS
#include <immintrin.h>
#endif

namespace vorel {
namespace internal {
namespace {

// The reflected polynomial: bit i stands for x^(31 - i).
constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u;

// kTables[0][b]: the CRC register after shifting the byte b through it;
// kTables[k][b]: the same for b followed by k zero bytes. So eight bytes are
// eight independent lookups whose results XOR together.
constexpr auto kTables = [] {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1u) != 0 ? kReflectedPolynomial : 0u);
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < t.size(); ++k) {
    for (std::uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}();
static_assert(kTables[0][1] == 0x77073096u && kTables[0][255] == 0x2D02EF8Du,
              "the first table is zlib's");

// The register after `bytes`, from `reg` (the CRC's register, inverted).
std::uint32_t table_register(const std::uint8_t* p, std::size_t n, std::uint32_t reg) {
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    w ^= reg;
    reg = kTables[7][w & 0xFF] ^ kTables[6][(w >> 8) & 0xFF] ^ kTables[5][(w >> 16) & 0xFF] ^
          kTables[4][(w >> 24) & 0xFF] ^ kTables[3][(w >> 32) & 0xFF] ^
          kTables[2][(w >> 40) & 0xFF] ^ kTables[1][(w >> 48) & 0xFF] ^ kTables[0][w >> 56];
  }
  for (; n > 0; ++p, --n) reg = (reg >> 8) ^ kTables[0][(reg ^ *p) & 0xFF];
  return reg;
}

#ifdef VOREL_SIMD_FORMS

// Folding needs at least four blocks of 16 bytes to start.
constexpr std::size_t kFoldingMinimumBytes = 64;

[[gnu::target("pclmul,sse4.1")]] inline __m128i load16(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Carries the 128 bits of `x` forward over a distance `k` holds the
// constants of (x^(d+32) and x^(d-32) mod P, reflected) and adds `next`.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold16(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The register after `n` bytes (n >= 64, a multiple of 16) from `reg`. Four
// lanes of 16 bytes fold 64 bytes ahead at a time, then into one lane, which
// folds the remaining blocks; 128 bits reduce to 64, then to 32 by Barrett
// reduction. Constants: the reflected-domain ones of the folding paper for
// P = 0x104C11DB7, named as there (k1..k5, P' = floor(x^64 / P)).
[[gnu::target("pclmul,sse4.1")]] std::uint32_t folding_register(const std::uint8_t* p,
                                                                std::size_t n, std::uint32_t reg) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);     // fold by 512 bits
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);     // fold by 128 bits
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);                  // 64 bits to 32
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);  // P' and P
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i x1 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = load16(p + 16);
  __m128i x3 = load16(p + 32);
  __m128i x4 = load16(p + 48);
  for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
    x1 = fold16(x1, k1k2, load16(p));
    x2 = fold16(x2, k1k2, load16(p + 16));
    x3 = fold16(x3, k1k2, load16(p + 32));
    x4 = fold16(x4, k1k2, load16(p + 48));
  }
  x1 = fold16(x1, k3k4, x2);
  x1 = fold16(x1, k3k4, x3);
  x1 = fold16(x1, k3k4, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = fold16(x1, k3k4, load16(p));

  __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

#endif

}  // namespace

std::uint32_t crc32_tables(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return ~table_register(bytes.data(), bytes.size(), ~crc);
}

#ifdef VOREL_SIMD_FORMS

std::uint32_t crc32_folding(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  if (!crc32_folding_available() || bytes.size() < kFoldingMinimumBytes) {
    return crc32_tables(bytes, crc);
  }
  const std::size_t folded = bytes.size() & ~std::size_t{15};
  const std::uint32_t reg = folding_register(bytes.data(), folded, ~crc);
  return ~table_register(bytes.data() + folded, bytes.size() - folded, reg);
}

bool crc32_folding_available() { return cpu_runs_pclmul(); }

#else

std::uint32_t crc32_folding(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return crc32_tables(bytes, crc);
}

bool crc32_folding_available() { return false; }

#endif

}  // namespace internal

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  return internal::crc32_folding(bytes, crc);
}

}  // namespace vorel
