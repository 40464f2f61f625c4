// register_words: operations on a whole array of dense registers, five
// registers of a word at a time, and the packed form a saved profile keeps
// them in.
//
// The union of two dense sketches is the register-wise maximum of their
// 16,384 registers, and a register array read from outside must be checked
// before it is trusted. Both touch every register, so both work on whole
// words: each of a word's five six-bit fields is compared, masked and
// counted at once with plain integer operations (SIMD within a register),
// with an AVX2 form doing eight words per step where the processor has it.
// Used by DenseRegisters (raise_to, assign_words) and by the saved profile's
// writer and reader (report/state_format.h).
//
// Pure functions over caller-owned arrays; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sketch/dense_registers.h"

namespace vorel {
namespace internal {

// Bit 5 of each of a word's five fields, and bits 0..4 of each.
//
//   bit   | 31 30 | 29 28..24 | 23 22..18 | 17 16..12 | 11 10..6 | 5 4..0 |
//   high  |  0  0 |  1  0 0 0 |  1  0 0 0 |  1  0 0 0 |  1  0..0 | 1 0..0 |  0x20820820
//   low   |  0  0 |  0  1 1 1 |  0  1 1 1 |  0  1 1 1 |  0  1..1 | 0 1..1 |  0x1F7DF7DF
inline constexpr std::uint32_t kFieldHighBits = 0x20820820u;
inline constexpr std::uint32_t kFieldLowBits = 0x1F7DF7DFu;
static_assert((kFieldHighBits | kFieldLowBits) == 0x3FFFFFFFu &&
                  (kFieldHighBits & kFieldLowBits) == 0,
              "the five fields fill bits 0..29 and bits 30, 31 stay free");

// `value` (below 64) in each of the five fields.
constexpr std::uint32_t in_every_field(std::uint32_t value) { return value * 0x01041041u; }
static_assert(in_every_field(1) == 0x01041041u && in_every_field(63) == 0x3FFFFFFFu);

// Bit 5 of each field of `x` that is at least the same field of `y`.
//
// (x | high) - (y & low) gives, in every field, 32 + low5(x) - low5(y):
// between 1 and 63, so no field borrows from its neighbour, and its bit 5
// says low5(x) >= low5(y). The fields' own bit 5 decides where they differ.
constexpr std::uint32_t fields_at_least(std::uint32_t x, std::uint32_t y) {
  const std::uint32_t low_at_least = (x | kFieldHighBits) - (y & kFieldLowBits);
  return ((x & ~y) | (~(x ^ y) & low_at_least)) & kFieldHighBits;
}
static_assert(fields_at_least(0x0000'0ABCu, 0x0000'0ABCu) == kFieldHighBits, "equal fields");
static_assert(fields_at_least(in_every_field(31), in_every_field(32)) == 0,
              "31 < 32: bit 5 alone decides");
static_assert(fields_at_least(in_every_field(52), in_every_field(51)) == kFieldHighBits);

// All six bits of each field whose bit 5 is set in `high_bits`.
constexpr std::uint32_t widen_fields(std::uint32_t high_bits) {
  return (high_bits - (high_bits >> 5)) | high_bits;
}
static_assert(widen_fields(0x20u) == 0x3Fu && widen_fields(kFieldHighBits) == 0x3FFFFFFFu);

// The field-wise maximum of two words.
constexpr std::uint32_t field_max(std::uint32_t x, std::uint32_t y) {
  return y ^ ((x ^ y) & widen_fields(fields_at_least(x, y)));
}
// Example: fields (from register 0) 3, 51, 0, 7, 1 against 4, 2, 0, 7, 0.
static_assert(field_max(3 | 51 << 6 | 7 << 18 | 1 << 24, 4 | 2 << 6 | 7 << 18) ==
              (4 | 51 << 6 | 7 << 18 | 1 << 24));

// How many of a word's five fields are not 0. (low5 + 31) carries into bit
// 5 exactly when low5 is not 0; the sum of the five flags, multiplied into
// bits 24..29, is then read at once.
constexpr std::uint32_t nonzero_fields(std::uint32_t word) {
  const std::uint32_t flags =
      ((((word & kFieldLowBits) + kFieldLowBits) | word) & kFieldHighBits) >> 5;
  return ((flags * 0x01041041u) >> 24) & 0x3Fu;
}
static_assert(nonzero_fields(0) == 0 && nonzero_fields(0x3FFFFFFFu) == 5 &&
              nonzero_fields(32u << 6 | 1u << 24) == 2);

// The packed form: register j in bits 6j..6j+5 of a little-endian bit
// string (bit b is bit b % 8 of byte b / 8), 16,384 * 6 bits = 12,288 bytes,
// no spare bit. Each bit below is named by the register it belongs to, bit 7
// of each byte on the left:
//
//   byte 0 | 1 1 0 0 0 0 0 0 |
//   byte 1 | 2 2 2 2 1 1 1 1 |   and again from byte 3 with registers 4..7
//   byte 2 | 3 3 3 3 3 3 2 2 |
//
// Register word w (registers 5w..5w+4) is exactly the 30 bits from bit 30w,
// so packing and unpacking are a shift per word. Example: registers 0..3
// holding 1, 2, 3 and 51 make word 0 = 1 | 2 << 6 | 3 << 12 | 51 << 18 =
// 0xCC3081, stored as the bytes 81 30 CC.
inline constexpr std::size_t kPackedRegisterBytes = kRegisterCount * kRegisterBits / 8;
static_assert(kPackedRegisterBytes == 12'288, "four registers in every three bytes");
static_assert((1u | 2u << 6 | 3u << 12 | 51u << 18) == 0xCC3081u, "the example above");

// Writes the packed form of the register words `words` (kWordCount of them)
// into `packed` (kPackedRegisterBytes).
void pack_register_words(const std::uint32_t* words, std::uint8_t* packed);
// Reads the packed form back into kWordCount words: bits 30 and 31 and the
// last word's unused field are 0.
void unpack_register_words(const std::uint8_t* packed, std::uint32_t* words);

// Whether `words` (kWordCount) is a register array a sketch can hold: every
// register at most kMaxRank, bits 30 and 31 of every word and the last
// word's unused fifth field 0. If so, `nonzero` gets how many registers are
// not 0.
bool check_register_words(const std::uint32_t* words, std::uint32_t& nonzero);

// Raises each register of `into` (kWordCount words) to its value in
// `from` where that is larger, and returns how many registers of the result
// are not 0: the registers of the union of two sketches. Each word that
// changes is stored whole with a relaxed atomic store, so a reader of single
// words without the owner's lock (DenseRegisters::would_raise) sees the old
// word or the new one. Two forms give the same result: one with AVX2 (eight
// words per step), used where the processor and the system allow it, and
// the portable one (a word per step); raise_register_words picks.
std::uint32_t raise_register_words(std::uint32_t* into, const std::uint32_t* from);
std::uint32_t raise_register_words_portable(std::uint32_t* into, const std::uint32_t* from);
// The AVX2 form where the processor has it; elsewhere the portable one.
std::uint32_t raise_register_words_avx2(std::uint32_t* into, const std::uint32_t* from);
bool raise_register_words_avx2_available();

}  // namespace internal
}  // namespace vorel
