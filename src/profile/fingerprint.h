// fingerprint: the unsigned 64-bit item a non-null value gives its column's
// distinct-count sketch. The sketch hashes it again under its own random
// key, so a fingerprint only has to keep distinct values apart: two values
// with one fingerprint always count as one.
//
//   number (Int or Float)  the bit pattern of its double. Int 5 and Float
//                          5.0 are one value; +0.0 and -0.0 are two; ints
//                          that round to the same double are one.
//   text (Str)             text_fingerprint: the keyed hash of its UTF-8
//                          bytes.
//
// Pure functions; safe from any thread.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

#include "base/text_hash.h"
#include "profile/profile_keys.h"

namespace vorel {

inline std::uint64_t number_fingerprint(double v) { return std::bit_cast<std::uint64_t>(v); }

// The keyed hash of the text's UTF-8 bytes (text_hash.h). Keyed, so that
// nobody outside can build distinct texts, or a text and a number, that
// count as one value; SipHash takes the length in, so texts that differ only
// in NUL bytes stay apart, and short structured ids spread like any others.
inline std::uint64_t text_fingerprint(std::string_view text) { return text_hash(text); }

// Stand-ins of the keyed forms until per-profile keys exist.
inline std::uint64_t integer_fingerprint(const ProfileKeys&, std::int64_t v) {
  return number_fingerprint(static_cast<double>(v));
}
inline std::uint64_t unsigned_fingerprint(const ProfileKeys&, std::uint64_t v) {
  return number_fingerprint(static_cast<double>(v));
}
inline std::uint64_t text_fingerprint(const ProfileKeys&, std::string_view text) {
  return text_hash(text);
}

}  // namespace vorel
