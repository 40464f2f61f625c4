// sip_hash_lanes: sip_hash13_u64 of many items at once, each under its own
// key.
//
// The hashes of a batch's items are independent of one another, so four go
// through the rounds side by side in the lanes of one vector register where
// the processor has AVX-512 (whose rotate is one instruction) or AVX2 (a
// rotate is two shifts and an or), and one at a time elsewhere. Every form
// gives exactly sip_hash13_u64(*keys[i], items[i]).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sip_hash.h"

namespace vorel {
namespace internal {

// out[i] = sip_hash13_u64(*keys[i], items[i]) for i < n, by the widest form
// this processor runs.
void sip_hash13_u64_lanes(const HashKey* const* keys, const std::uint64_t* items,
                          std::uint64_t* out, std::size_t n);

// out[i] = sip_hash13_u64(key, items[i]) for i < n: the same with one key for
// all.
void sip_hash13_u64_run(HashKey key, const std::uint64_t* items, std::uint64_t* out, std::size_t n);

// The forms, for tests; a form the processor cannot run is not to be called
// (the *_runs functions tell), and one the build lacks is the portable one.
void sip_hash13_u64_lanes_portable(const HashKey* const* keys, const std::uint64_t* items,
                                   std::uint64_t* out, std::size_t n);
void sip_hash13_u64_lanes_avx2(const HashKey* const* keys, const std::uint64_t* items,
                               std::uint64_t* out, std::size_t n);
void sip_hash13_u64_lanes_avx512(const HashKey* const* keys, const std::uint64_t* items,
                                 std::uint64_t* out, std::size_t n);
void sip_hash13_u64_run_portable(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                                 std::size_t n);
void sip_hash13_u64_run_avx2(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                             std::size_t n);
void sip_hash13_u64_run_avx512(HashKey key, const std::uint64_t* items, std::uint64_t* out,
                               std::size_t n);

}  // namespace internal
}  // namespace vorel
