#include "sketch/thread_hash_key.h"

namespace vorel {
// Placeholder until the sketch lands.
HashKey thread_hash_key() { return HashKey{0, 0}; }
}  // namespace vorel
