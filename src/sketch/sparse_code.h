// sparse_code: the 32-bit code that stands for a hash while a sketch is
// sparse, and the register and rank a code decodes to.
//
// The hash encoding of "HyperLogLog in Practice" (Heule, Nunkesser, Hall;
// EDBT 2013, section 5.3.3) for p = 14 and sparse precision p' = 25. Codes
// are what the pending set and the sparse list hold; decoding one gives
// exactly the (index, rank) that dense insertion of the same hash gives, so
// converting a sparse sketch to dense loses nothing.
//
// Pure functions; safe from any thread.
#pragma once

#include <bit>
#include <cstdint>

#include "sketch/dense_registers.h"

namespace vorel {
namespace internal {

// Sparse precision p'. The 25-bit sparse index s is the top 25 bits of the
// hash: the 14-bit register index followed by t, the next 11 bits.
inline constexpr unsigned kSparsePrecision = 25;
inline constexpr unsigned kExtraBits = kSparsePrecision - kPrecision;  // 11
inline constexpr std::uint32_t kExtraMask = (1u << kExtraBits) - 1;

// The two code forms, told apart by bit 0:
//
//   short (t != 0):  | 31..26 | 25 ............ 1 | 0 |
//                    |   0    | s (25 bits)        | 0 |     code = s * 2
//
//   long  (t == 0):  | 31 ............ 7 | 6 ..... 1 | 0 |
//                    | s (25 bits)       | rho' 1..40 | 1 |  code = s * 128 + rho' * 2 + 1
//
// A short code needs no rank: t != 0 holds the leading bits of the rank, and
// the rank is the position of t's highest set bit (1..11). Only when t is 0
// does the rank reach past the sparse index, and the long form stores
// rho' = 1 + leading zeros of the 39 bits after s (1..40); the dense rank is
// then rho' + 11.
// Examples: x = 0 -> long 81 (s 0, rho' 40) -> register 0, rank 51;
//           x = 2^39 -> short 2 (s 1) -> register 0, rank 11;
//           x = 2^64 - 1 -> short 67,108,862 -> register 16,383, rank 1.
// Code 0 never occurs (s = 0 means t = 0, hence a long code, which is odd),
// so 0 can mark an empty slot.
constexpr std::uint32_t sparse_code_from_hash(std::uint64_t x) {
  const auto s = static_cast<std::uint32_t>(x >> (64 - kSparsePrecision));
  if ((s & kExtraMask) != 0) return s << 1;
  // Bit 24 set below the 39 shifted bits caps rho' at 40.
  const std::uint64_t w = (x << kSparsePrecision) | (std::uint64_t{1} << 24);
  const auto rho = static_cast<std::uint32_t>(std::countl_zero(w)) + 1;
  return (s << 7) | (rho << 1) | 1u;
}

// Whether `code` is a value sparse_code_from_hash gives for some hash: a
// short code below 2^26 with t != 0, or a long code with t == 0 and rho'
// from 1 to 40.
constexpr bool is_sparse_code(std::uint32_t code) {
  if ((code & 1u) == 0) return code < (1u << 26) && ((code >> 1) & kExtraMask) != 0;
  const std::uint32_t rho = (code >> 1) & 63u;
  return ((code >> 7) & kExtraMask) == 0 && rho >= 1 && rho <= 64 - kSparsePrecision + 1;
}

constexpr RegisterUpdate decode_sparse_code(std::uint32_t code) {
  if ((code & 1u) != 0) {
    return {code >> (7 + kExtraBits), ((code >> 1) & 63u) + kExtraBits};
  }
  // code << 20 leaves t's 11 bits at the top of the word; t != 0.
  return {code >> (1 + kExtraBits), static_cast<std::uint32_t>(std::countl_zero(code << 20)) + 1};
}

static_assert(sparse_code_from_hash(0) == 81 && decode_sparse_code(81) == RegisterUpdate{0, 51},
              "x = 0: long form with rho' 40, the largest rank");
static_assert(sparse_code_from_hash(1) == 79 && decode_sparse_code(79) == RegisterUpdate{0, 50},
              "x = 1: the lowest hash bit is still within rho'");
static_assert(sparse_code_from_hash(std::uint64_t{1} << 39) == 2 &&
                  decode_sparse_code(2) == RegisterUpdate{0, 11},
              "x = 2^39: lowest bit of t set, the smallest short code");
static_assert(sparse_code_from_hash(~std::uint64_t{0}) == 67'108'862 &&
                  decode_sparse_code(67'108'862) == RegisterUpdate{16'383, 1},
              "x = 2^64 - 1: the largest short code");
static_assert(is_sparse_code(81) && is_sparse_code(79) && is_sparse_code(2) &&
                  is_sparse_code(67'108'862) && !is_sparse_code(0) && !is_sparse_code(1) &&
                  !is_sparse_code(83) && !is_sparse_code(4096) && !is_sparse_code(1u << 26),
              "the forms drawn above, and values of neither");
static_assert(decode_sparse_code(sparse_code_from_hash(0x0123456789abcdefULL)) ==
                  dense_update_from_hash(0x0123456789abcdefULL),
              "decoding agrees with dense insertion");

}  // namespace internal
}  // namespace vorel
