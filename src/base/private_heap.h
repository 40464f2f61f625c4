// private_heap: the module's one allocator, behind its operator new.
//
// Why a heap of its own. A profiler lives across many calls, and each call
// is handed records the caller has just built and drops right after:
// megabytes of dicts, most of them from the C library's heap. Memory the
// profiler takes during a call (a new column's record, a sketch's next
// table, a column's registers) would land among those records; once the
// caller drops them, the profiler's blocks would keep the pages around them
// from going back to the system. Here the module's blocks come from
// mappings of its own, and a profile's memory goes back to the system once
// the profile is freed.
//
// Spans. Memory is mapped in spans that start on a kSpanBytes (256 KB)
// boundary with a 128-byte header: a block's span is its address rounded
// down, so blocks carry no header of their own.
//
//   small span (256 KB): | header | block | block | ... | block | rest |
//   large span (pages):  | header | the block                    |
//
//   - A block of at most kLargestSmallBlock (32 KB) bytes is cut from a
//     small span of its size class: 16-byte steps up to 128 bytes, then
//     eight classes per doubling, so rounding costs at most 12.5%: a dense
//     sketch's 13,108 bytes of registers take a block of 13,312. A freed
//     block waits in its span for the next request of its class. Blocks of
//     2 KB and more go lowest first, and the pages above the highest one
//     in use go back once 128 KB of them are free: a block kept long does
//     not hold the pages of the blocks a call made above it.
//     A span whose last block is freed goes back to the system (up to
//     kKeptEmptySpans keep their address range, not their pages, for the
//     next span of any class), but for a class's last span: it stays the
//     class's, with its first kHotSpanBytes (16 KB, or its first block)
//     resident, so that the blocks a call makes and frees cost no call into
//     the system.
//   - A larger block is a large span of its own, its length rounded up to
//     pages, and is unmapped when freed. A block of 2 MB or more starts on
//     a huge page boundary with huge pages asked for: such a buffer is
//     filled once and read once, and huge pages take one fault where small
//     ones take hundreds.
//
// So what a profile held goes back when it is freed, but for the spans that
// also hold blocks still in use (for blocks of 2 KB and more, only the pages
// below the highest of them, and at most 128 KB above) and at most 32 KB
// per size class.
//
// Sanitizers. Under AddressSanitizer every request gets kRedzoneBytes more,
// and all but the bytes asked for are poisoned: a block's slack, free
// blocks, the unused rest of a span. An access there is reported, and so is
// the release of a block that is not in use. Spans are registered with the
// leak checker as regions to scan, since they may hold the only pointer to
// an object of the interpreter. So the sanitizer builds run this heap, not
// the sanitizer's own.
//
// Thread-safe: one lock, also taken around fork so that a child process
// finds the heap consistent. Nothing here knows about Python.
#pragma once

#include <cstddef>

// Whether AddressSanitizer instruments this build (GCC says so by a macro,
// Clang by a feature).
#if defined(__SANITIZE_ADDRESS__)
#define VOREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOREL_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VOREL_ADDRESS_SANITIZER
#define VOREL_ADDRESS_SANITIZER 0
#endif

namespace vorel::private_heap {

inline constexpr std::size_t kSpanBytes = std::size_t{256} << 10;
inline constexpr std::size_t kLargestSmallBlock = std::size_t{32} << 10;
inline constexpr std::size_t kKeptEmptySpans = 4;
// The bytes of a class's last span that stay resident while it is empty
// (or its first block, if larger).
inline constexpr std::size_t kHotSpanBytes = std::size_t{16} << 10;
// The largest alignment allocate_aligned gives.
inline constexpr std::size_t kLargestAlignment = kSpanBytes / 4;
inline constexpr std::size_t kRedzoneBytes = VOREL_ADDRESS_SANITIZER ? 16 : 0;

// At least `bytes` bytes (0 counts as 1), aligned to 16; null only if the
// system has no memory left for it.
void* allocate(std::size_t bytes) noexcept;

// The same, aligned to `alignment` (a power of two); null also for an
// alignment above kLargestAlignment.
void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept;

// Gives back a block from allocate or allocate_aligned; null does nothing.
void release(void* block) noexcept;

// The bytes a request of `bytes` takes: its class's block for a small one,
// its span's pages for a large one (header included).
std::size_t block_bytes(std::size_t bytes) noexcept;

// What the heap holds now (tests and diagnostics).
struct Stats {
  std::size_t mapped_bytes;     // every span mapped now, kept ones included
  std::size_t in_use_bytes;     // blocks handed out (block_bytes each)
  std::size_t kept_span_bytes;  // empty spans kept for reuse (their pages given back)
};
Stats stats() noexcept;

}  // namespace vorel::private_heap
