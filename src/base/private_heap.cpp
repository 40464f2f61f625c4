#include "base/private_heap.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

namespace vorel::private_heap {
namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
// Large blocks of up to this many pages are kept for reuse when freed.
constexpr std::size_t kLargestKeptPages = 16;

// Block sizes, header included: 16-byte steps up to 256, then four steps
// per doubling up to kLargestSmallBlock.
constexpr std::array<std::uint32_t, 27> kClassBytes = {
    32,  48,  64,  80,  96,  112, 128, 144, 160,  176,  192,  208,  224, 240,
    256, 320, 384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2048};
static_assert(kClassBytes.back() == kLargestSmallBlock);

// The class of a block of `total` bytes, by total / 16 rounded up.
constexpr std::array<std::uint8_t, kLargestSmallBlock / 16 + 1> kClassOfSixteenths = [] {
  std::array<std::uint8_t, kLargestSmallBlock / 16 + 1> table{};
  std::size_t c = 0;
  for (std::size_t units = 0; units < table.size(); ++units) {
    while (kClassBytes[c] < units * 16) ++c;
    table[units] = static_cast<std::uint8_t>(c);
  }
  return table;
}();

// The header's tag: which source served the block.
constexpr std::uint64_t kFromMalloc = 0;
// 1 + class index for a small block; a large block's tag is its mapped
// length, a multiple of the page size and so never mistaken for a class.
static_assert(kClassBytes.size() < kPageBytes);

struct alignas(16) Header {
  std::uint64_t tag;
  std::uint64_t unused;
};
static_assert(sizeof(Header) == kHeaderBytes);

struct FreeBlock {
  FreeBlock* next;
};

struct Heap {
  std::mutex lock;
  // Per class, freed blocks in the order they were freed: a profile's
  // blocks, freed together, serve the next one in the same order, so
  // tables made one after another still lie one after another.
  std::array<FreeBlock*, kClassBytes.size()> free_small{};
  std::array<FreeBlock*, kClassBytes.size()> free_small_last{};
  std::array<FreeBlock*, kLargestKeptPages + 1> kept_mapped{};  // by page count
  unsigned char* chunk_next = nullptr;
  std::size_t chunk_left = 0;
  Stats stats{};
};

// Made on first use and never destroyed: blocks may be freed while the
// process exits.
constinit Heap* heap_instance = nullptr;
alignas(Heap) unsigned char heap_storage[sizeof(Heap)];

void lock_for_fork();
void unlock_after_fork();

Heap& heap() {
  // A function-local static: after the first call, one load and a test
  // (std::call_once would set two thread-locals on every call).
  static Heap* const made = [] {
    heap_instance = new (heap_storage) Heap();
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);
    return heap_instance;
  }();
  return *made;
}

// The lock is held across fork, so a child never finds a list half-changed
// by a thread that does not exist there.
void lock_for_fork() { heap_instance->lock.lock(); }
void unlock_after_fork() { heap_instance->lock.unlock(); }

void* map_pages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* tagged(void* block, std::uint64_t tag) {
  Header* header = static_cast<Header*>(block);
  header->tag = tag;
  return header + 1;
}

void* from_malloc(std::size_t total) {
  void* block = std::malloc(total);
  return block == nullptr ? nullptr : tagged(block, kFromMalloc);
}

void* allocate_small(std::size_t total) {
  const std::size_t c = kClassOfSixteenths[(total + 15) / 16];
  const std::size_t size = kClassBytes[c];
  Heap& h = heap();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    if (FreeBlock* block = h.free_small[c]) {
      h.free_small[c] = block->next;
      if (block->next == nullptr) {
        h.free_small_last[c] = nullptr;
      } else {
        // The next request of this class reads that block's link, and its
        // caller fills the block: fetch all of it now, while the caller
        // fills this one. (A profile's records, entries and tables are
        // made one after another, each in a block last touched when the
        // previous profile was freed, long out of cache.)
        const char* const next = reinterpret_cast<const char*>(block->next);
        for (std::size_t offset = 0; offset < size; offset += 64)
          __builtin_prefetch(next + offset, 1);
      }
      h.stats.free_small_bytes -= size;
      return tagged(block, c + 1);
    }
    if (h.chunk_left < size) {
      // The rest of the old chunk (less than one block) stays unused.
      void* chunk = map_pages(kChunkBytes);
      if (chunk == nullptr) return nullptr;
      h.chunk_next = static_cast<unsigned char*>(chunk);
      h.chunk_left = kChunkBytes;
      h.stats.chunk_bytes += kChunkBytes;
    }
    void* block = h.chunk_next;
    h.chunk_next += size;
    h.chunk_left -= size;
    return tagged(block, c + 1);
  }
}

void* allocate_large(std::size_t total) {
  const std::size_t length = (total + kPageBytes - 1) / kPageBytes * kPageBytes;
  const std::size_t pages = length / kPageBytes;
  Heap& h = heap();
  {
    std::lock_guard<std::mutex> guard(h.lock);
    h.stats.mapped_bytes += length;
    if (pages <= kLargestKeptPages) {
      if (FreeBlock* block = h.kept_mapped[pages]) {
        h.kept_mapped[pages] = block->next;
        h.stats.kept_mapped_bytes -= length;
        return tagged(block, length);
      }
    }
  }
  void* block = map_pages(length);
  if (block == nullptr) {
    std::lock_guard<std::mutex> guard(h.lock);
    h.stats.mapped_bytes -= length;
    return nullptr;
  }
  return tagged(block, length);
}

}  // namespace

void* allocate(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - kPageBytes - kHeaderBytes) return nullptr;
  const std::size_t total = bytes + kHeaderBytes;
  void* block = total <= kLargestSmallBlock ? allocate_small(total) : allocate_large(total);
  return block != nullptr ? block : from_malloc(total);
}

void release(void* payload) noexcept {
  if (payload == nullptr) return;
  Header* header = static_cast<Header*>(payload) - 1;
  const std::uint64_t tag = header->tag;
  if (tag == kFromMalloc) {
    std::free(header);
    return;
  }
  Heap& h = *heap_instance;  // made by the allocate that served the block
  if (tag <= kClassBytes.size()) {
    const std::size_t c = tag - 1;
    FreeBlock* block = reinterpret_cast<FreeBlock*>(header);
    std::lock_guard<std::mutex> guard(h.lock);
    block->next = nullptr;
    if (h.free_small_last[c] != nullptr) {
      h.free_small_last[c]->next = block;
    } else {
      h.free_small[c] = block;
    }
    h.free_small_last[c] = block;
    h.stats.free_small_bytes += kClassBytes[c];
    return;
  }
  const std::size_t length = tag;
  const std::size_t pages = length / kPageBytes;
  {
    std::lock_guard<std::mutex> guard(h.lock);
    h.stats.mapped_bytes -= length;
    if (pages <= kLargestKeptPages && h.stats.kept_mapped_bytes + length <= kKeptMappedBytes) {
      FreeBlock* block = reinterpret_cast<FreeBlock*>(header);
      block->next = h.kept_mapped[pages];
      h.kept_mapped[pages] = block;
      h.stats.kept_mapped_bytes += length;
      return;
    }
  }
  munmap(header, length);
}

Stats stats() noexcept {
  Heap& h = heap();
  std::lock_guard<std::mutex> guard(h.lock);
  return h.stats;
}

}  // namespace vorel::private_heap
