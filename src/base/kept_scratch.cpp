#include "base/kept_scratch.h"

namespace vorel::internal {

// Reached through a call the compiler does not inline: in a shared object a
// thread_local's address costs a call into the dynamic loader, which the
// compiler would otherwise repeat at every use.
[[gnu::noinline]] std::size_t& kept_scratch_bytes() noexcept {
  thread_local std::size_t bytes = 0;
  return bytes;
}

}  // namespace vorel::internal
