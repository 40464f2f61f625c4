// thread_hash_key: the per-thread source of sketch hash keys.
#pragma once

#include <cstdint>

namespace vorel {

struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
  friend bool operator==(const HashKey&, const HashKey&) = default;
};

// Returns this thread's current key pair, then adds 1 to its k0.
HashKey thread_hash_key();

}  // namespace vorel
