#include "base/thread_hash_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace vorel {

namespace {

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t w = 0;
  for (int i = 0; i < 8; ++i) w |= std::uint64_t{p[i]} << (8 * i);
  return w;
}

}  // namespace

// 16 bytes from getrandom(2) without flags: blocks only until the kernel's
// pool is first initialised, never afterwards. A signal can interrupt the
// call (EINTR) or, in principle, cut it short; both are retried.
HashKey random_hash_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(),
                              "getrandom failed to provide a hash key");
    }
    filled += static_cast<std::size_t>(got);
  }
  return HashKey{load_le64(bytes), load_le64(bytes + 8)};
}

}  // namespace vorel
