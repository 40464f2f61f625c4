#include "sketch/sip_hash.h"

namespace vorel {

// One loop of independent hashes: the compiler runs several lanes at once
// with the processor's widest vector instructions, on x86 picked when the
// module loads (AVX-512's rotations make a lane's five rounds as short as
// the scalar code's; AVX2 and plain SSE2 rotate with two shifts).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VOREL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef VOREL_VECTOR_CLONES
#define VOREL_VECTOR_CLONES
#endif

VOREL_VECTOR_CLONES void sip_hash13_u64_many(HashKey key, const std::uint64_t* items,
                                             std::uint64_t* hashes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) hashes[i] = sip_hash13_u64(key, items[i]);
}

}  // namespace vorel
