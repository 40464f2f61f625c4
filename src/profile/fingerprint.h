// fingerprint: the unsigned 64-bit item a non-null value gives its column's
// distinct-count sketch. The sketch hashes it again under its own key, so a
// fingerprint only has to keep distinct values apart: two values with one
// fingerprint always count as one. Every route into a profile (records,
// rows, columnar data, saved profiles) goes through these functions, so one
// value has one fingerprint whatever way it arrives.
//
// The 64-bit space is shared out by construction:
//
//   value                              fingerprint               patterns
//   number: a Float, or an integer     the double's bit pattern  never a NaN
//   that a double holds exactly                                  (numbers never
//                                                                are NaN)
//   integer in [-2^63, 2^64) that a    keyed hash of the value,  NaN patterns
//   double cannot hold exactly         forced into NaN patterns  only
//   text                               keyed hash of its UTF-8,  never a NaN
//                                      moved out of NaN patterns
//
// NaN patterns are those whose exponent bits (62..52) are all ones and
// whose mantissa (51..0) is not zero; the infinities (mantissa zero) are
// numbers. So a large integer never counts as a number or a text:
// 9007199254740993 and 9007199254740992 are two values, though their
// nearest double is one (its extremes still use that double). An integer
// and a float of equal, exactly representable value are one value (5 and
// 5.0; 2^63 and 2.0^63), +0.0 and -0.0 are two, and an integer is the same
// value whether it came signed or unsigned. A text and a number may share a
// fingerprint, as any two values may, with probability 2^-64.
//
// Keys come from the profile's ProfileKeys: keyed, so that nobody outside
// can build distinct values that count as one.
//
// Pure functions; safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/sip_hash.h"
#include "profile/profile_keys.h"

namespace vorel {

namespace internal {

inline constexpr std::uint64_t kExponentBits = 0x7FF0'0000'0000'0000ULL;
inline constexpr std::uint64_t kMantissaBits = 0x000F'FFFF'FFFF'FFFFULL;

constexpr bool is_nan_pattern(std::uint64_t bits) {
  return (bits & kExponentBits) == kExponentBits && (bits & kMantissaBits) != 0;
}

// The keyed hash of an integer a double cannot hold: SipHash-1-3 under the
// integer key of nine bytes, the value's 64-bit pattern (little-endian),
// then 1 for an unsigned value of 2^63 or more and 0 otherwise; forced into
// the NaN patterns.
//
//   block 0: the 64-bit pattern
//   block 1: 0x09'00'00'00'00'00'00'0u   (length 9 << 56, then the flag u)
//
// 53 bits of the hash survive (sign and mantissa), ample for telling
// integers apart next to the 25 bits a sparse sketch keeps of each item.
constexpr std::uint64_t big_integer_fingerprint(HashKey integer_key, std::uint64_t pattern,
                                                bool is_unsigned_high) {
  SipState s = sip_start(integer_key);
  sip_compress(s, pattern);
  sip_compress(s, (std::uint64_t{9} << 56) | (is_unsigned_high ? 1 : 0));
  const std::uint64_t nan = sip_finish(s) | kExponentBits;
  return (nan & kMantissaBits) != 0 ? nan : nan | 1;
}

}  // namespace internal

// Whether a double holds `v` exactly: from its highest set bit to its
// lowest, at most 53 bits.
constexpr bool double_holds(std::uint64_t v) {
  return v <= (std::uint64_t{1} << 53) ||
         static_cast<int>(std::bit_width(v)) - std::countr_zero(v) <= 53;
}
constexpr bool double_holds(std::int64_t v) {
  // Most integers lie within +-2^53: one add and one compare.
  constexpr std::uint64_t k2To53 = std::uint64_t{1} << 53;
  if (static_cast<std::uint64_t>(v) + k2To53 <= 2 * k2To53) return true;
  // The magnitude, computed without overflow for -2^63 (which a double holds).
  const std::uint64_t magnitude =
      v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  return double_holds(magnitude);
}

// A number: the bit pattern of the double (never NaN: NaN is null).
constexpr std::uint64_t number_fingerprint(double v) { return std::bit_cast<std::uint64_t>(v); }

// A signed 64-bit integer: its double's pattern when a double holds it,
// else its keyed fingerprint. Its extremes are static_cast<double>(v), the
// nearest double (ties to even), either way.
inline std::uint64_t integer_fingerprint(const ProfileKeys& keys, std::int64_t v) {
  if (double_holds(v)) return number_fingerprint(static_cast<double>(v));
  return internal::big_integer_fingerprint(keys.integer_key(), static_cast<std::uint64_t>(v),
                                           false);
}

// An unsigned 64-bit integer: as integer_fingerprint, and a value below
// 2^63 has exactly the fingerprint of the same signed value.
inline std::uint64_t unsigned_fingerprint(const ProfileKeys& keys, std::uint64_t v) {
  if (double_holds(v)) return number_fingerprint(static_cast<double>(v));
  const bool is_high = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return internal::big_integer_fingerprint(keys.integer_key(), v, is_high);
}

// A text: SipHash-1-3 of its UTF-8 bytes under the text key, which takes
// the length in (texts that differ only in NUL bytes stay apart). One in
// 2^11 hashes is a NaN pattern, the big integers' share: clearing bit 62
// moves it among the finite patterns.
inline std::uint64_t text_fingerprint(const ProfileKeys& keys, std::string_view text) {
  const std::uint64_t h = sip_hash13_bytes(keys.text_key(), text);
  return internal::is_nan_pattern(h) ? h & ~(std::uint64_t{1} << 62) : h;
}

}  // namespace vorel
