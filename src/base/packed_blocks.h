// PackedBlocks: blocks of one fixed size, packed side by side in chunks of
// their own.
//
// For an array that many objects hold one of and whose size the owner
// knows: a dense sketch's 13,108 bytes of registers. Packed without headers
// or rounding to pages, each array costs its own size in memory (a block of
// its own from the general allocator would take four pages, 16 KB, of which
// the last is nearly empty), and freeing one is a push on a list, never a
// call into the system (a profile of thousands of dense columns is freed
// at every flush).
//
// Chunks of about 1 MB are mapped as needed and kept for the life of the
// process; a freed block waits on the list for the next request, and comes
// back zeroed. If the system refuses a mapping, the chunk comes from
// operator new, which ends the process with its diagnostic when memory is
// exhausted, like every allocation of the module. Sanitizer builds use
// operator new for every block, so that the sanitizers see each one.
//
// Thread-safe (one lock per block size, taken around fork).
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

namespace vorel::internal {

template <std::size_t kBlockBytes>
class PackedBlocks {
  static_assert(kBlockBytes >= sizeof(void*));

 public:
  // A zeroed block of kBlockBytes, aligned to 16.
  static void* take() {
    void* block = nullptr;
#ifdef VOREL_SANITIZE_BUILD
    block = ::operator new(kBlockBytes, std::align_val_t{16});
#else
    State& s = state();
    {
      std::lock_guard<std::mutex> guard(s.lock);
      if (s.free != nullptr) {
        block = s.free;
        s.free = s.free->next;
      } else {
        if (s.left == 0) new_chunk(s);
        block = s.next;
        s.next += kStride;
        --s.left;
      }
    }
#endif
    std::memset(block, 0, kBlockBytes);
    return block;
  }

  // Gives back a block from take(); null does nothing.
  static void give_back(void* block) noexcept {
    if (block == nullptr) return;
#ifdef VOREL_SANITIZE_BUILD
    ::operator delete(block, std::align_val_t{16});
#else
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    Free* f = static_cast<Free*>(block);
    f->next = s.free;
    s.free = f;
#endif
  }

 private:
  static constexpr std::size_t kStride = (kBlockBytes + 15) / 16 * 16;
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;
  static constexpr std::size_t kBlocksPerChunk = kChunkBytes / kStride;
  static_assert(kBlocksPerChunk >= 1);

  struct Free {
    Free* next;
  };
  struct State {
    std::mutex lock;
    Free* free = nullptr;
    unsigned char* next = nullptr;
    std::size_t left = 0;  // blocks not yet handed out in the current chunk
  };

  // Made on first use and never destroyed: blocks may be given back while
  // the process exits.
  static State& state() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* const s = [] {
      State* made = new (storage) State();
      pthread_atfork([] { state().lock.lock(); }, [] { state().lock.unlock(); },
                     [] { state().lock.unlock(); });
      return made;
    }();
    return *s;
  }

  static void new_chunk(State& s) {
    void* chunk =
        mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (chunk == MAP_FAILED) chunk = ::operator new(kChunkBytes, std::align_val_t{16});
    s.next = static_cast<unsigned char*>(chunk);
    s.left = kBlocksPerChunk;
  }
};

}  // namespace vorel::internal
