// sip_hash: SipHash-1-3 under a 128-bit key, of one 64-bit item or of a
// byte string.
//
// The item hash of CardinalitySketch and, over bytes, the text hash of the
// profile (text_hash.h). SipHash (Aumasson and Bernstein,
// "SipHash: a fast short-input PRF", INDOCRYPT 2012) with one compression
// round per message block and three finalisation rounds. The message is the
// item's eight bytes in little-endian order, so it is processed as exactly
// two blocks: the item itself, then the final block that holds only the
// message length 8 in its top byte:
//
//   block 0:  item                        (bytes 0..7 of the message)
//   block 1:  0x08'00'00'00'00'00'00'00   (length 8 << 56, no tail bytes)
//
// A keyed hash rather than a plain mix: with the key drawn at random per
// sketch, nobody can choose values that pile into a few registers and skew
// the estimate. Reference values:
//   sip_hash13_u64({0, 0}, 0)                                == 0xbd60acb658c79e45
//   sip_hash13_u64({0x0706050403020100, 0x0f0e0d0c0b0a0908}, 0) == 0x5cb96f6ba2a4fcfc
//
// Pure functions; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/thread_hash_key.h"

namespace vorel {
namespace internal {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
};

constexpr void sip_round(SipState& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

// One message block with one compression round (the "1" of SipHash-1-3).
constexpr void sip_compress(SipState& s, std::uint64_t block) {
  s.v3 ^= block;
  sip_round(s);
  s.v0 ^= block;
}

// The standard initialisation constants: "somepseudorandomlygeneratedbytes".
constexpr SipState sip_start(HashKey key) {
  return SipState{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                  key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
}

// The three finalisation rounds and the output.
constexpr std::uint64_t sip_finish(SipState& s) {
  s.v2 ^= 0xFF;
  sip_round(s);
  sip_round(s);
  sip_round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace internal

// SipHash-1-3 of the 8-byte little-endian encoding of `item` under `key`.
constexpr std::uint64_t sip_hash13_u64(HashKey key, std::uint64_t item) {
  internal::SipState s = internal::sip_start(key);
  internal::sip_compress(s, item);
  internal::sip_compress(s, std::uint64_t{8} << 56);
  return internal::sip_finish(s);
}

// SipHash-1-3 of `bytes` under `key`: whole 8-byte little-endian blocks,
// then a final block holding the 0 to 7 bytes left and, in its top byte,
// the length modulo 256. Under the all-zero key this is the interpreter's
// own hash of a non-empty bytes object with PYTHONHASHSEED=0 (CPython 3.11
// and later), which the tests use as their oracle.
inline std::uint64_t sip_hash13_bytes(HashKey key, std::string_view bytes) {
  internal::SipState s = internal::sip_start(key);
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  const std::uint64_t length_byte = static_cast<std::uint64_t>(n) << 56;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    if constexpr (std::endian::native == std::endian::big) block = __builtin_bswap64(block);
    internal::sip_compress(s, block);
  }
  std::uint64_t last = length_byte;
  for (std::size_t i = 0; i < n; ++i) {
    last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  internal::sip_compress(s, last);
  return internal::sip_finish(s);
}

}  // namespace vorel
