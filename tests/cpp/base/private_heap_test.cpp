#include "base/private_heap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

namespace vorel {
namespace {

namespace heap = private_heap;

// Fills a block with a pattern of its own, and checks it.
void fill(void* block, std::size_t bytes, std::uint8_t seed) { std::memset(block, seed, bytes); }
bool holds(const void* block, std::size_t bytes, std::uint8_t seed) {
  const auto* p = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != seed) return false;
  }
  return true;
}

// Sizes around every edge: class steps, the small/large boundary (header
// included), whole pages, the largest kept mapping, and beyond.
const std::size_t kSizes[] = {0,    1,    15,   16,   17,   240,   241,   1000,  2031,  2032,
                              2033, 4080, 4096, 4097, 8192, 13108, 65520, 65536, 200000};

TEST(PrivateHeap, BlocksAreAlignedDisjointAndKeepTheirContents) {
  std::vector<std::pair<void*, std::size_t>> blocks;
  std::uint8_t seed = 1;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : kSizes) {
      void* block = heap::allocate(size);
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << size;
      const std::size_t usable = size == 0 ? 1 : size;
      fill(block, usable, seed++);
      blocks.emplace_back(block, usable);
    }
  }
  seed = 1;
  for (const auto& [block, usable] : blocks) {
    EXPECT_TRUE(holds(block, usable, seed++)) << usable;  // nothing overwrote it
  }
  for (const auto& [block, usable] : blocks) heap::release(block);
  heap::release(nullptr);
}

TEST(PrivateHeap, FreedSmallBlocksServeTheirClassInTheOrderTheyWereFreed) {
  // A fresh class (an odd size few other tests use), drained first.
  constexpr std::size_t kSize = 700;
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(heap::allocate(kSize));
  const heap::Stats before = heap::stats();
  for (void* block : blocks) heap::release(block);
  const heap::Stats freed = heap::stats();
  EXPECT_GE(freed.free_small_bytes, before.free_small_bytes + 64 * (kSize + heap::kHeaderBytes));
  EXPECT_EQ(freed.chunk_bytes, before.chunk_bytes);  // freeing maps nothing
  // Whatever this class held before our blocks comes first; ours follow in
  // the order they were freed.
  std::vector<void*> again;
  for (int i = 0; i < 64 * 4 && again.size() < 64; ++i) {
    void* block = heap::allocate(kSize);
    if (!again.empty() || block == blocks[0]) again.push_back(block);
  }
  EXPECT_EQ(again, blocks);
  EXPECT_EQ(heap::stats().chunk_bytes, before.chunk_bytes);  // all reused
  for (void* block : again) heap::release(block);
}

TEST(PrivateHeap, LargeBlocksAreKeptUpToTheLimitAndTheRestGoBack) {
  const heap::Stats before = heap::stats();
  std::vector<void*> blocks;
  constexpr std::size_t kSize = 3 * 4096;  // header included: four pages
  const std::size_t count = 2 * heap::kKeptMappedBytes / (4 * 4096);
  for (std::size_t i = 0; i < count; ++i) {
    blocks.push_back(heap::allocate(kSize));
    fill(blocks.back(), kSize, static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(heap::stats().mapped_bytes, before.mapped_bytes + count * 4 * 4096);
  for (void* block : blocks) heap::release(block);
  const heap::Stats after = heap::stats();
  EXPECT_EQ(after.mapped_bytes, before.mapped_bytes);
  EXPECT_LE(after.kept_mapped_bytes, heap::kKeptMappedBytes);
  EXPECT_GE(after.kept_mapped_bytes, heap::kKeptMappedBytes - 4 * 4096);  // the rest went back

  // A kept mapping serves the next request of its size.
  void* reused = heap::allocate(kSize);
  EXPECT_EQ(heap::stats().kept_mapped_bytes, after.kept_mapped_bytes - 4 * 4096);
  heap::release(reused);

  // Blocks too large to keep always go back.
  void* huge = heap::allocate(std::size_t{1} << 20);
  fill(huge, std::size_t{1} << 20, 7);
  heap::release(huge);
  EXPECT_EQ(heap::stats().kept_mapped_bytes, after.kept_mapped_bytes);
}

TEST(PrivateHeap, ImpossibleSizesAreRefused) {
  EXPECT_EQ(heap::allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(heap::allocate(SIZE_MAX - 8), nullptr);
}

TEST(PrivateHeap, ThreadsShareTheHeapSafely) {
  // Each thread keeps a window of live blocks of mixed sizes, checks each
  // block's pattern before freeing it, and frees some blocks another thread
  // made.
  constexpr int kThreads = 8;
  constexpr int kSteps = 20000;
  std::atomic<void*> exchange[kThreads] = {};
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t state = 99 + t;
      std::vector<std::pair<void*, std::size_t>> live;
      for (int step = 0; step < kSteps; ++step) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::size_t size = kSizes[(state >> 33) % std::size(kSizes)] % 20000 + 1;
        void* block = heap::allocate(size);
        const auto seed = static_cast<std::uint8_t>(size);
        fill(block, size, seed);
        live.emplace_back(block, size);
        if (live.size() > 32) {
          auto [old, old_size] = live[(state >> 20) % live.size()];
          std::swap(live[(state >> 20) % live.size()], live.back());
          live.pop_back();
          if (!holds(old, old_size, static_cast<std::uint8_t>(old_size))) ++corrupted;
          // Hand a 16-byte block to the next thread, free the one left here.
          if (old_size == 16) {
            old = exchange[(t + 1) % kThreads].exchange(old);
          }
          heap::release(old);
        }
      }
      for (auto [block, size] : live) {
        if (!holds(block, size, static_cast<std::uint8_t>(size))) ++corrupted;
        heap::release(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (auto& slot : exchange) heap::release(slot.load());
  EXPECT_EQ(corrupted.load(), 0);
}

#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
TEST(PrivateHeap, AChildProcessCanAllocateWhileOtherThreadsWereBusy) {
  // Forks while other threads allocate and free: the child must find the
  // heap usable (the lock is not left held by a thread the child lacks).
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t) {
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) heap::release(heap::allocate(100));
    });
  }
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a deadlock ends the child with SIGALRM
      for (int k = 0; k < 1000; ++k) heap::release(heap::allocate(100 + k));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child " << i << " status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stop = true;
  for (std::thread& thread : busy) thread.join();
}
#endif

}  // namespace
}  // namespace vorel
