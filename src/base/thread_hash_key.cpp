#include "base/thread_hash_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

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

// Reads `count` bytes of /dev/urandom; false if it cannot be opened or read.
bool read_urandom(unsigned char* out, std::size_t count) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = read(fd, out + filled, count - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return filled == count;
}

}  // namespace

// getrandom(2) without flags blocks only until the kernel's pool is first
// initialised, never afterwards. A signal can interrupt the call (EINTR) or,
// in principle, cut it short; both are retried. A kernel without the call
// (ENOSYS) or a sandbox that refuses it (EPERM) leaves /dev/urandom.
void draw_random_bytes(unsigned char* out, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(out + filled, count - filled, 0);
    if (got >= 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == ENOSYS || errno == EPERM) && read_urandom(out + filled, count - filled)) return;
    throw std::system_error(errno, std::generic_category(),
                            "neither getrandom nor /dev/urandom gave random bytes");
  }
}

HashKey random_hash_key() {
  unsigned char bytes[16];
  draw_random_bytes(bytes, sizeof bytes);
  return HashKey{load_le64(bytes), load_le64(bytes + 8)};
}

}  // namespace vorel
