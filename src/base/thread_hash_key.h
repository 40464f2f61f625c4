// thread_hash_key: 128-bit hash keys, and the source of random ones.
//
// HashKey is the key of every SipHash in the core. random_hash_key draws one
// from the operating system's cryptographic random source (bytes 0..7
// little-endian give k0, bytes 8..15 give k1): a profile's root key, the
// process's text key. Sketches take their keys from their profile's root
// (ProfileKeys), never from here.
//
// Thread safety: needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorel {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
  friend bool operator==(const HashKey&, const HashKey&) = default;
};

// A fresh pair from 16 bytes of the operating system's random source. Throws
// std::system_error only if the source cannot be read at all.
HashKey random_hash_key();

// Fills `count` bytes at `out` from the operating system's random source:
// getrandom(2), or /dev/urandom where that call is missing (a kernel before
// 3.17) or refused (a sandbox). Throws std::system_error only if neither can
// be read.
void draw_random_bytes(unsigned char* out, std::size_t count);

}  // namespace vorel
