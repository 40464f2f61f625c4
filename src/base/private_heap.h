// private_heap: the module's own memory, kept apart from the interpreter's.
//
// A profiler lives across many calls, and each call is handed records the
// caller has just built and drops right after: megabytes of dicts, most of
// them from the C library's heap. Memory the profiler takes during a call
// (a new column's record, a sketch's next table, the registers of a column
// that turns dense) would land among those records; once the caller drops
// them, the profiler's blocks keep the freed pages around them from going
// back to the system, and the process holds a whole batch's worth of memory
// for good. Here the module's blocks come from mappings of its own instead:
//
//   - small blocks (header included, at most kLargestSmallBlock bytes) are
//     cut from 1 MB chunks, in size classes (16-byte steps up to 256 bytes,
//     then four per doubling, up to 2 KB); a freed block waits on its class's list for
//     the next request of that class. Chunks are never unmapped.
//   - larger blocks are whole mappings of their own, rounded up to pages.
//     A freed one is kept for reuse while the kept ones (up to 64 KB each)
//     total at most kKeptMappedBytes, else given back to the system: a
//     call's transient tables are reused by the next call, and a sketch's
//     sparse tables, dropped when it turns dense, go back.
//
// If the system refuses a mapping, the block comes from malloc instead. A
// 16-byte header before each block says which of the three served it.
//
// Thread-safe (one lock); the lock is taken around fork so that a child
// process finds the heap consistent. Nothing here knows about Python.
#pragma once

#include <cstddef>

namespace vorel::private_heap {

inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kLargestSmallBlock = 2048;
inline constexpr std::size_t kKeptMappedBytes = std::size_t{128} << 10;

// At least `bytes` bytes (0 counts as 1), aligned to 16; null only if
// neither the system nor malloc has memory left.
void* allocate(std::size_t bytes) noexcept;

// Gives back a block from allocate; null does nothing.
void release(void* block) noexcept;

// What the heap holds now (tests and diagnostics).
struct Stats {
  std::size_t chunk_bytes;        // mapped for small blocks
  std::size_t free_small_bytes;   // small blocks waiting on their lists
  std::size_t mapped_bytes;       // large blocks in use
  std::size_t kept_mapped_bytes;  // large blocks kept for reuse
};
Stats stats() noexcept;

}  // namespace vorel::private_heap
