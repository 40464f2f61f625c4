// thread_hash_key: 128-bit hash keys, and two sources of random ones.
//
// HashKey is the key of every SipHash in the core. random_hash_key draws one
// from the operating system's random source (a profile's root key, the
// process's text key). thread_hash_key is a per-thread counter of keys:
// each thread keeps one key pair (k0, k1), filled on the thread's first
// request from 16 bytes of the operating system's cryptographic random
// source (bytes 0..7 little-endian give k0, bytes 8..15 give k1). Every
// request returns the current pair and then adds 1 to k0, wrapping at 2^64,
// so keys drawn on one thread never repeat, and pairs of different threads
// and of different runs are drawn independently. (Sketches no longer take
// their keys from it: a profile derives them from its root, ProfileKeys.)
//
// Thread safety: touches only the calling thread's pair; needs no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorel {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
  friend bool operator==(const HashKey&, const HashKey&) = default;
};

// Returns this thread's current key pair, then adds 1 to its k0. Throws
// std::system_error only if the random source cannot be read at all.
HashKey thread_hash_key();

// A fresh pair from 16 bytes of the operating system's random source. Throws
// std::system_error only if the source cannot be read at all.
HashKey random_hash_key();

// Fills `count` bytes at `out` from the operating system's random source:
// getrandom(2), or /dev/urandom where that call is missing (a kernel before
// 3.17) or refused (a sandbox). Throws std::system_error only if neither can
// be read.
void draw_random_bytes(unsigned char* out, std::size_t count);

}  // namespace vorel
