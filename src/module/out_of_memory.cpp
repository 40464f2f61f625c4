// Exhausted memory ends the process.
//
// The module's own data structures (rows, column maps, sketches, report
// text) allocate through the global operator new. A failed allocation there
// is not turned into a Python exception: half-built shared state could not
// be trusted afterwards, and a MemoryError raised from deep inside an
// observe pass would leave a store partly updated. Instead this file
// replaces the global allocation functions inside the shared object with
// ones that, on failure, write one line giving the size of the failed
// request to standard error and end the process with _Exit: no Python
// traceback, no destructors or atexit handlers that might allocate, and no
// abort signal for faulthandler to report.
//
// Every form, aligned ones included, takes its memory from the module's
// private heap (base/private_heap.h), kept apart from the interpreter's, so
// that what a profiler keeps between calls does not hold on to the pages of
// records its callers have dropped, and a freed profile goes back to the
// system. Sanitizer builds keep it too: the heap poisons what is not in use
// for AddressSanitizer itself.
//
// The replacements are local to this shared object: the version script
// exports PyInit_vorel only, so the interpreter and other extensions keep
// their own operator new. The C++ runtime is linked in, so that it too
// allocates here (sanitizer builds keep the shared runtime: see
// CMakeLists.txt). The nothrow forms keep their contract (null on failure),
// since their callers are written to cope with it.

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/private_heap.h"

using namespace vorel;

namespace {

// Formats without allocating: memory is exhausted.
[[noreturn]] void out_of_memory(std::size_t size_bytes) {
  char digits[24];
  std::size_t digit_count = 0;
  do {
    digits[digit_count++] = static_cast<char>('0' + size_bytes % 10);
    size_bytes /= 10;
  } while (size_bytes != 0);

  constexpr char kPrefix[] = "vorel: memory allocation of ";
  constexpr char kSuffix[] = " bytes failed\n";
  char line[sizeof(kPrefix) + sizeof(digits) + sizeof(kSuffix)];
  std::size_t length = 0;
  for (std::size_t i = 0; i + 1 < sizeof(kPrefix); ++i) line[length++] = kPrefix[i];
  while (digit_count > 0) line[length++] = digits[--digit_count];
  for (std::size_t i = 0; i + 1 < sizeof(kSuffix); ++i) line[length++] = kSuffix[i];

  const char* remaining = line;
  while (length > 0) {
    const ssize_t written = ::write(STDERR_FILENO, remaining, length);
    if (written <= 0) break;
    remaining += written;
    length -= static_cast<std::size_t>(written);
  }
  std::_Exit(EXIT_FAILURE);
}

void* try_allocate(std::size_t size_bytes) noexcept { return private_heap::allocate(size_bytes); }

void* try_allocate_aligned(std::size_t size_bytes, std::align_val_t alignment) noexcept {
  return private_heap::allocate_aligned(size_bytes, static_cast<std::size_t>(alignment));
}

void* allocate(std::size_t size_bytes) {
  void* memory = try_allocate(size_bytes);
  if (memory == nullptr) out_of_memory(size_bytes);
  return memory;
}

void* allocate_aligned(std::size_t size_bytes, std::align_val_t alignment) {
  void* memory = try_allocate_aligned(size_bytes, alignment);
  if (memory == nullptr) out_of_memory(size_bytes);
  return memory;
}

}  // namespace

// Plain and array forms.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_aligned(size, alignment);
}

// Nothrow forms: null on failure, as their callers expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return try_allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return try_allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return try_allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return try_allocate_aligned(size, alignment);
}

// Every delete matches one of the news above, all of them served by the
// private heap.
void operator delete(void* memory) noexcept { private_heap::release(memory); }
void operator delete[](void* memory) noexcept { private_heap::release(memory); }
void operator delete(void* memory, std::size_t) noexcept { private_heap::release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { private_heap::release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { private_heap::release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { private_heap::release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  private_heap::release(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  private_heap::release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  private_heap::release(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  private_heap::release(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  private_heap::release(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  private_heap::release(memory);
}
