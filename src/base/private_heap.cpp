#include "base/private_heap.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>

#if VOREL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace vorel::private_heap {
namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Size classes, from the request's bytes (redzone included):
//
//   class  0..7    16, 32, ..., 128           16-byte steps
//   class  8..15   144, 160, ..., 256         eight per doubling
//   class 16..23   288, 320, ..., 512
//   ...
//   class 64..71   18,432, 20,480, ..., 32,768
//
// Example: 13,108 bytes lie in (8,192, 16,384], whose steps are 1,024:
// class 8 + 6 * 8 + 4 = 60, blocks of 13,312.
constexpr std::size_t kClassCount = 72;

constexpr std::size_t class_of(std::size_t bytes) {
  if (bytes <= 128) return bytes == 0 ? 0 : (bytes - 1) / 16;
  const unsigned width = static_cast<unsigned>(std::bit_width(bytes - 1));  // 2^(w-1) < bytes
  const std::size_t base = std::size_t{1} << (width - 1);
  const std::size_t step = base >> 3;
  return 8 + (width - 8) * 8 + (bytes - base + step - 1) / step - 1;
}

constexpr std::array<std::uint32_t, kClassCount> kClassBytes = [] {
  std::array<std::uint32_t, kClassCount> sizes{};
  for (std::size_t c = 0; c < 8; ++c) sizes[c] = static_cast<std::uint32_t>(16 * (c + 1));
  for (std::size_t c = 8; c < kClassCount; ++c) {
    const std::size_t base = std::size_t{128} << ((c - 8) / 8);
    sizes[c] = static_cast<std::uint32_t>(base + ((c - 8) % 8 + 1) * (base >> 3));
  }
  return sizes;
}();
static_assert(kClassBytes.back() == kLargestSmallBlock);
static_assert(class_of(13108) == 60 && kClassBytes[60] == 13312, "the example above");
static_assert(class_of(kLargestSmallBlock) == kClassCount - 1);
static_assert(class_of(129) == 8 && class_of(256) == 15 && class_of(257) == 16);

struct FreeBlock {
  FreeBlock* next;
};

// The header at the start of every span. Fields are guarded by the heap's
// lock, except size_class and block_bytes, fixed while the span is in use.
//
// A small span's blocks below `unused` are handed out or free; those from
// `unused` on have not been handed out since the span was (re)started.
// Free blocks wait
//   - on the list `free`, last freed first, in a span of many blocks;
//   - by bit in `free_bits`, in a span of at most 128 blocks (of 2 KB and
//     more). These go lowest first, and the free blocks at the top of the
//     span go back below `unused`: so blocks kept long come to lie low, and
//     the pages a call's transient blocks took above them go back (once
//     kTrimBytes of them are free) even while those stay.
struct alignas(64) Span {
  std::uint32_t size_class;   // kLargeSpan for a large span
  std::uint32_t block_bytes;  // a small span's blocks
  std::size_t mapped_bytes;
  std::uint32_t used;
  std::uint32_t capacity;
  FreeBlock* free;
  std::uint64_t free_bits[2];
  unsigned char* unused;
  unsigned char* resident_end;  // the span's pages from here on are given back
  // The class's list of spans with room, or the list of kept empty spans.
  Span* prev;
  Span* next;

  unsigned char* first_block() { return reinterpret_cast<unsigned char*>(this) + sizeof(Span); }
  bool frees_by_bit() const { return capacity <= 128; }
  bool is_free(std::size_t i) const { return (free_bits[i / 64] >> (i % 64)) & 1; }
};
constexpr std::uint32_t kLargeSpan = UINT32_MAX;
constexpr std::size_t kSpanHeaderBytes = sizeof(Span);
static_assert(kSpanHeaderBytes == 128 && kSpanHeaderBytes % 16 == 0);
static_assert((kSpanBytes - kSpanHeaderBytes) / 2048 <= 128, "blocks of 2 KB free by bit");
// Free pages above the top of a span that frees by bit that go back.
constexpr std::size_t kTrimBytes = std::size_t{128} << 10;
static_assert((kSpanBytes - kSpanHeaderBytes) / kLargestSmallBlock >= 7,
              "rounding spans to their blocks costs at most an eighth");

Span* span_of(const void* p) {
  return reinterpret_cast<Span*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSpanBytes - 1));
}

// --- AddressSanitizer --------------------------------------------------------

#if VOREL_ADDRESS_SANITIZER
void poison(const void* p, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(p, bytes); }
void unpoison(const void* p, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(p, bytes); }
bool is_poisoned(const void* p) { return __asan_address_is_poisoned(p) != 0; }
void scan_for_leaks(const void* p, std::size_t bytes) { __lsan_register_root_region(p, bytes); }
void stop_scanning(const void* p, std::size_t bytes) { __lsan_unregister_root_region(p, bytes); }
#else
void poison(const void*, std::size_t) {}
void unpoison(const void*, std::size_t) {}
bool is_poisoned(const void*) { return false; }
void scan_for_leaks(const void*, std::size_t) {}
void stop_scanning(const void*, std::size_t) {}
#endif

// --- mappings ----------------------------------------------------------------

// Where the next mapping is asked for: just below the last one, where the
// system would place it anyway, but on a boundary. A hint only: the system
// places the mapping elsewhere if that range is taken.
std::atomic<std::uintptr_t> next_mapping_end{0};

// `bytes` (a multiple of the page size) starting on an `alignment`
// boundary, or null.
void* map_aligned(std::size_t bytes, std::size_t alignment) {
  const auto map = [](std::uintptr_t hint, std::size_t length) -> unsigned char* {
    void* p = mmap(reinterpret_cast<void*>(hint), length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  };
  const std::uintptr_t end = next_mapping_end.load(std::memory_order_relaxed);
  if (end > bytes + alignment) {
    const std::uintptr_t hint = (end - bytes) & ~(alignment - 1);
    unsigned char* p = map(hint, bytes);
    if (p == nullptr) return nullptr;
    if (reinterpret_cast<std::uintptr_t>(p) == hint) {
      next_mapping_end.store(hint, std::memory_order_relaxed);
      return p;
    }
    munmap(p, bytes);
  }
  // More than needed, and the ends given back.
  const std::size_t length = bytes + alignment - kPageBytes;
  unsigned char* p = map(0, length);
  if (p == nullptr) return nullptr;
  const std::size_t head =
      (alignment - reinterpret_cast<std::uintptr_t>(p) % alignment) % alignment;
  if (head != 0) munmap(p, head);
  if (length - head > bytes) munmap(p + head + bytes, length - head - bytes);
  next_mapping_end.store(reinterpret_cast<std::uintptr_t>(p + head), std::memory_order_relaxed);
  return p + head;
}

// --- the heap ----------------------------------------------------------------

struct Heap {
  std::mutex lock;
  // Per class, its spans with room, the one to serve first at the head.
  std::array<Span*, kClassCount> with_room{};
  Span* kept_empty = nullptr;  // singly linked by `next`
  std::size_t kept_count = 0;
  Stats stats{};
};

// Made on first use and never destroyed: blocks may be freed while the
// process exits.
constinit Heap* heap_instance = nullptr;
alignas(Heap) unsigned char heap_storage[sizeof(Heap)];

// The lock is held across fork, so a child never finds a list half-changed
// by a thread that does not exist there.
void lock_for_fork() { heap_instance->lock.lock(); }
void unlock_after_fork() { heap_instance->lock.unlock(); }

Heap& heap() {
  // A function-local static: after the first call, one load and a test.
  static Heap* const made = [] {
    heap_instance = new (heap_storage) Heap();
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return heap_instance;
  }();
  return *made;
}

void unlink(Span*& head, Span* s) {
  if (s->prev != nullptr) {
    s->prev->next = s->next;
  } else {
    head = s->next;
  }
  if (s->next != nullptr) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
}

void push_front(Span*& head, Span* s) {
  s->prev = nullptr;
  s->next = head;
  if (head != nullptr) head->prev = s;
  head = s;
}

// Gives the pages of [from, to) back to the system, but for those that also
// hold bytes before `from`; they read as zeros when next touched. Their
// bytes are poisoned already: they hold no block in use.
void give_back_pages(const void* from, const void* to) {
  const auto page_end = [](const void* p) {
    return (reinterpret_cast<std::uintptr_t>(p) + kPageBytes - 1) & ~(kPageBytes - 1);
  };
  const std::uintptr_t first = page_end(from);
  const std::uintptr_t end = page_end(to);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

// Gives a span back to the system. Lock held.
void unmap_span(Heap& h, Span* s) {
  const std::size_t bytes = s->mapped_bytes;
  h.stats.mapped_bytes -= bytes;
  stop_scanning(s, bytes);
  // Memory the system may hand to anyone next must not stay poisoned.
  unpoison(s, bytes);
  munmap(s, bytes);
}

// A new span for class c, all of its blocks unused; null if the system has
// no memory. Lock held.
Span* new_small_span(Heap& h, std::size_t c) {
  Span* s = h.kept_empty;
  if (s != nullptr) {
    h.kept_empty = s->next;
    --h.kept_count;
    h.stats.kept_span_bytes -= kSpanBytes;
  } else {
    void* p = map_aligned(kSpanBytes, kSpanBytes);
    if (p == nullptr) return nullptr;
    h.stats.mapped_bytes += kSpanBytes;
    scan_for_leaks(p, kSpanBytes);
    s = static_cast<Span*>(p);
    poison(s->first_block(), kSpanBytes - kSpanHeaderBytes);
  }
  s->size_class = static_cast<std::uint32_t>(c);
  s->block_bytes = kClassBytes[c];
  s->mapped_bytes = kSpanBytes;
  s->used = 0;
  s->capacity = static_cast<std::uint32_t>((kSpanBytes - kSpanHeaderBytes) / kClassBytes[c]);
  s->free = nullptr;
  s->free_bits[0] = s->free_bits[1] = 0;
  s->unused = s->first_block();
  s->resident_end = s->first_block();
  s->prev = s->next = nullptr;
  return s;
}

// A small block of class c, poisoned whole.
void* take_small(std::size_t c) {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  Span* s = h.with_room[c];
  if (s == nullptr) {
    s = new_small_span(h, c);
    if (s == nullptr) return nullptr;
    push_front(h.with_room[c], s);
  }
  void* block;
  if (FreeBlock* f = s->free) {
    unpoison(f, sizeof(FreeBlock));
    s->free = f->next;
    poison(f, sizeof(FreeBlock));
    block = f;
  } else if ((s->free_bits[0] | s->free_bits[1]) != 0) {
    const std::size_t word = s->free_bits[0] != 0 ? 0 : 1;
    const std::size_t i =
        word * 64 + static_cast<std::size_t>(std::countr_zero(s->free_bits[word]));
    s->free_bits[word] &= s->free_bits[word] - 1;
    block = s->first_block() + i * s->block_bytes;
  } else {
    block = s->unused;
    s->unused += s->block_bytes;
    if (s->unused > s->resident_end) s->resident_end = s->unused;
  }
  if (++s->used == s->capacity) unlink(h.with_room[c], s);
  h.stats.in_use_bytes += s->block_bytes;
  return block;
}

// A large span of `bytes` (header included, whole pages), its block
// poisoned whole.
void* take_large(std::size_t bytes) {
  const std::size_t alignment = bytes >= kHugePageBytes ? kHugePageBytes : kSpanBytes;
  void* p = map_aligned(bytes, alignment);
  if (p == nullptr) return nullptr;
  if (bytes >= kHugePageBytes) madvise(p, bytes, MADV_HUGEPAGE);  // only a hint
  scan_for_leaks(p, bytes);
  Span* s = static_cast<Span*>(p);
  s->size_class = kLargeSpan;
  s->block_bytes = 0;
  s->mapped_bytes = bytes;
  poison(s->first_block(), bytes - kSpanHeaderBytes);
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  h.stats.mapped_bytes += bytes;
  h.stats.in_use_bytes += bytes;
  return s->first_block();
}

std::size_t large_span_bytes(std::size_t total) {
  return (kSpanHeaderBytes + total + kPageBytes - 1) / kPageBytes * kPageBytes;
}

// A block of at least `total` bytes, poisoned whole; null if the system has
// no memory. total <= kMaxTotal.
constexpr std::size_t kMaxTotal = SIZE_MAX / 2;
void* take(std::size_t total) {
  return total <= kLargestSmallBlock ? take_small(class_of(total))
                                     : take_large(large_span_bytes(total));
}

// Reports the release of a block that is not in use, under AddressSanitizer
// (with the stack of the release), by reading its poisoned first byte.
[[gnu::noinline]] void report_bad_release(const void* block) {
  static_cast<void>(*static_cast<const volatile unsigned char*>(block));
}

}  // namespace

void* allocate(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  if (bytes > kMaxTotal - kRedzoneBytes) return nullptr;
  void* block = take(bytes + kRedzoneBytes);
  if (block != nullptr) unpoison(block, bytes);
  return block;
}

void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept {
  if (alignment <= 16) return allocate(bytes);
  if (alignment > kLargestAlignment || !std::has_single_bit(alignment)) return nullptr;
  if (bytes == 0) bytes = 1;
  if (bytes > kMaxTotal - kRedzoneBytes - alignment) return nullptr;
  // Blocks start on 16-byte boundaries: at most alignment - 16 bytes before
  // the first aligned one. release() finds the block from any address in it.
  unsigned char* block = static_cast<unsigned char*>(take(bytes + alignment - 16 + kRedzoneBytes));
  if (block == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  unsigned char* aligned = block + ((alignment - start % alignment) % alignment);
  unpoison(aligned, bytes);
  return aligned;
}

void release(void* payload) noexcept {
  if (payload == nullptr) return;
  if (is_poisoned(payload)) report_bad_release(payload);
  Span* s = span_of(payload);
  Heap& h = *heap_instance;  // made by the allocate that served the block
  if (s->size_class == kLargeSpan) {
    {
      std::lock_guard<std::mutex> guard(h.lock);
      h.stats.in_use_bytes -= s->mapped_bytes;
      h.stats.mapped_bytes -= s->mapped_bytes;
    }
    const std::size_t bytes = s->mapped_bytes;
    stop_scanning(s, bytes);
    unpoison(s, bytes);
    munmap(s, bytes);
    return;
  }
  // The block that holds `payload` (an aligned one may start inside it).
  const std::size_t size = s->block_bytes;
  unsigned char* const first = s->first_block();
  FreeBlock* block = reinterpret_cast<FreeBlock*>(
      first + static_cast<std::size_t>(static_cast<unsigned char*>(payload) - first) / size * size);
  const std::size_t c = s->size_class;
  poison(block, size);
  std::lock_guard<std::mutex> guard(h.lock);
  h.stats.in_use_bytes -= size;
  if (s->frees_by_bit()) {
    unsigned char* const at = reinterpret_cast<unsigned char*>(block);
    if (at + size == s->unused) {
      // The top comes down past it and the free blocks below it.
      s->unused = at;
      while (s->unused != first) {
        const std::size_t below = static_cast<std::size_t>(s->unused - first) / size - 1;
        if (!s->is_free(below)) break;
        s->free_bits[below / 64] &= ~(std::uint64_t{1} << (below % 64));
        s->unused -= size;
      }
      if (static_cast<std::size_t>(s->resident_end - s->unused) >= kTrimBytes) {
        give_back_pages(s->unused, s->resident_end);
        s->resident_end = s->unused;
      }
    } else {
      const std::size_t i = static_cast<std::size_t>(at - first) / size;
      s->free_bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  } else {
    unpoison(block, sizeof(FreeBlock));
    block->next = s->free;
    poison(block, sizeof(FreeBlock));
    s->free = block;
  }
  // A full span has room again: it serves next, so the emptier spans drain.
  if (s->used-- == s->capacity) push_front(h.with_room[c], s);
  if (s->used != 0) return;
  if (h.with_room[c] == s && s->next == nullptr) {
    // The class's only span with room stays the class's, started afresh:
    // its first kHotSpanBytes (or block) stay resident for the class's next
    // blocks, so a call's transient blocks come and go without a call into
    // the system, and the rest of its pages go back.
    unsigned char* const hot_end = first + std::max<std::size_t>(kHotSpanBytes, size);
    if (s->resident_end > hot_end) {
      give_back_pages(hot_end, s->resident_end);
      s->resident_end = hot_end;
    }
    s->free = nullptr;
    s->unused = first;
    return;
  }
  unlink(h.with_room[c], s);
  if (h.kept_count < kKeptEmptySpans) {
    // A kept span saves the next one its mapping, never resident memory.
    give_back_pages(s->first_block(), s->resident_end);
    s->next = h.kept_empty;
    h.kept_empty = s;
    ++h.kept_count;
    h.stats.kept_span_bytes += kSpanBytes;
    return;
  }
  unmap_span(h, s);
}

std::size_t block_bytes(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  const std::size_t total = bytes + kRedzoneBytes;
  return total <= kLargestSmallBlock ? kClassBytes[class_of(total)] : large_span_bytes(total);
}

Stats stats() noexcept {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.stats;
}

}  // namespace vorel::private_heap
