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
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p != MAP_FAILED) {
        block = static_cast<unsigned char*>(p);
        mapped = true;
        // A block of megabytes is filled once and read once: huge pages
        // take one fault where small ones take hundreds. Only a hint.
        if (bytes >= kHugePageBytes) madvise(p, bytes, MADV_HUGEPAGE);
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
  // Room before the elements for the block's origin, keeping them aligned.
  static constexpr std::size_t kHeaderBytes = 16;
};

}  // namespace vorel
