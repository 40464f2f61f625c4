// PageAllocator: a standard allocator that takes large blocks straight from
// the operating system and gives them straight back.
//
// A call's transient buffers (a batch's gathered fingerprints, the pass's
// items grouped by column) can reach megabytes. Through malloc, a block
// freed at the end of the call stays in the process (the allocator keeps it
// for reuse, and raises its own mapping threshold after the first large
// free), so one large call would pin its memory for the life of the
// process. Blocks of kThresholdBytes or more (by default kMapThresholdBytes,
// 256 KB; a sparse list's codes use 8 KB) are mapped and unmapped here
// instead; smaller ones go through operator new. If the system refuses a
// mapping, the request goes through operator new too, which ends the
// process with its diagnostic when memory is exhausted, like every
// allocation of the module. A small header before the elements records
// which of the two served the block.
//
// Stateless; safe from any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace vorel {

inline constexpr std::size_t kMapThresholdBytes = std::size_t{256} << 10;

template <class T, std::size_t kThresholdBytes = kMapThresholdBytes>
struct PageAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = PageAllocator<U, kThresholdBytes>;
  };

  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U, kThresholdBytes>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= kHeaderBytes);
    const std::size_t bytes = n * sizeof(T) + kHeaderBytes;
    unsigned char* block = nullptr;
    bool mapped = false;
    if (bytes >= kThresholdBytes) {
      void* p = bytes >= kHugePageBytes ? map_huge_aligned(bytes)
                                        : mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        block = static_cast<unsigned char*>(p);
        mapped = true;
      }
    }
    if (block == nullptr) block = static_cast<unsigned char*>(::operator new(bytes));
    // The header says where the block came from.
    *reinterpret_cast<bool*>(block) = mapped;
    return reinterpret_cast<T*>(block + kHeaderBytes);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    unsigned char* block = reinterpret_cast<unsigned char*>(p) - kHeaderBytes;
    if (*reinterpret_cast<bool*>(block)) {
      munmap(block, n * sizeof(T) + kHeaderBytes);
    } else {
      ::operator delete(block);
    }
  }

  template <class U>
  friend bool operator==(const PageAllocator&, const PageAllocator<U, kThresholdBytes>&) noexcept {
    return true;
  }

 private:
  static constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

  // A mapping of `bytes` that starts on a huge page boundary, with huge
  // pages asked for: a block of megabytes is filled once and read once, and
  // huge pages take one fault where small ones take hundreds (only a hint;
  // a mapping that is not aligned gets them for its aligned middle alone).
  // Maps a huge page more than needed and gives back the ends, so the block
  // is unmapped as any other.
  static void* map_huge_aligned(std::size_t bytes) {
    const std::size_t length = bytes + kHugePageBytes;
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return p;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t page = kSmallPageBytes;
    const std::uintptr_t end = (aligned + bytes + page - 1) & ~(page - 1);
    if (aligned > start) munmap(p, aligned - start);
    if (start + length > end) munmap(reinterpret_cast<void*>(end), start + length - end);
    void* block = reinterpret_cast<void*>(aligned);
    madvise(block, end - aligned, MADV_HUGEPAGE);
    return block;
  }
  static constexpr std::size_t kSmallPageBytes = 4096;
  // Room before the elements for the block's origin, keeping them aligned.
  static constexpr std::size_t kHeaderBytes = 16;
};

}  // namespace vorel
