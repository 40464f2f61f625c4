// fingerprint: the unsigned 64-bit item a non-null value gives its column's
// distinct-count sketch. The sketch hashes it again under its own random
// key, so a fingerprint only has to keep distinct values apart: two values
// with one fingerprint always count as one.
//
//   number (Int or Float)  the bit pattern of its double. Int 5 and Float
//                          5.0 are one value; +0.0 and -0.0 are two; ints
//                          that round to the same double are one.
//   text (Str)             text_fingerprint of its UTF-8 bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorel {

inline std::uint64_t number_fingerprint(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

namespace internal {

// The 128-bit product of a and b, folded to 64 bits by XOR of its halves.
// Unlike a 64-bit multiply it carries a difference in a's high bits into
// the low half too, so no input bit is lost at the next step.
inline std::uint64_t folded_multiply(std::uint64_t a, std::uint64_t b) {
  __extension__ using Wide = unsigned __int128;  // GCC and Clang on 64-bit hosts
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^
         static_cast<std::uint64_t>(product >> 64);
}

inline constexpr std::uint64_t kTextSeed = 0x243f6a8885a308d3ULL;  // pi
inline constexpr std::uint64_t kTextWordMultiplier = 0x9e3779b97f4a7c15ULL;
inline constexpr std::uint64_t kTextFinalMultiplier = 0xbf58476d1ce4e5b9ULL;

}  // namespace internal

// A 64-bit hash of the bytes, their length included. Why not the column
// map's fx_hash: FxHash spreads a difference only towards higher bits and
// rotates by five between words, so short structured texts collide in
// bulk ("u%08x" ids: 76,380 hashes for 100,000 texts) and NUL bytes at
// either end vanish ("a" and "a\0" hash alike). Every collision here would
// be an undercount. One pass over the bytes, one multiply per 8-byte word.
inline std::uint64_t text_fingerprint(std::string_view text) {
  using internal::folded_multiply;
  const char* p = text.data();
  std::size_t n = text.size();
  // The length goes in through its own multiply, so it cannot cancel
  // against the bytes of a first word.
  std::uint64_t h = folded_multiply(internal::kTextSeed ^ static_cast<std::uint64_t>(n),
                                    internal::kTextWordMultiplier);
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
      word = __builtin_bswap64(word);
    }
    h = folded_multiply(h ^ word, internal::kTextWordMultiplier);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    // The 1 to 7 bytes left, zero-padded; the length mixed in first tells
    // padding from real NUL bytes.
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) {
      word |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    }
    h = folded_multiply(h ^ word, internal::kTextWordMultiplier);
  }
  return folded_multiply(h, internal::kTextFinalMultiplier);
}

}  // namespace vorel
