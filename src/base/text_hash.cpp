#include "base/text_hash.h"

namespace vorel {

HashKey process_text_key() {
  // Initialised once, thread-safely, on first use.
  static const HashKey key = random_hash_key();
  return key;
}

}  // namespace vorel
