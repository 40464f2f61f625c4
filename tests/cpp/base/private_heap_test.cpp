#include "base/private_heap.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

namespace vorel {
namespace {

namespace heap = private_heap;

constexpr bool kUnderAddressSanitizer = VOREL_ADDRESS_SANITIZER;
// Under a sanitizer the shadow of the memory the heap touched stays
// resident, so resident memory tells nothing about the heap.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = kUnderAddressSanitizer;
#endif
#else
constexpr bool kUnderSanitizer = kUnderAddressSanitizer;
#endif

// Fills a block with a pattern of its own, and checks it.
void fill(void* block, std::size_t bytes, std::uint8_t seed) { std::memset(block, seed, bytes); }
bool holds(const void* block, std::size_t bytes, std::uint8_t seed) {
  const auto* p = static_cast<const std::uint8_t*>(block);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (p[i] != seed) return false;
  }
  return true;
}

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Resident bytes of the process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Sizes around every edge: class steps, the largest small block, whole
// pages, a huge page, and beyond.
const std::size_t kSizes[] = {0,     1,     15,    16,     17,      128,     129,    240,
                              1000,  2048,  4080,  4096,   4097,    13108,   65520,  65536,
                              65537, 65600, 70000, 200000, 2 << 20, 3 << 20, 5000001};

TEST(PrivateHeap, BlocksAreAlignedDisjointAndKeepTheirContents) {
  std::vector<std::pair<void*, std::size_t>> blocks;
  std::uint8_t seed = 1;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : kSizes) {
      void* block = heap::allocate(size);
      ASSERT_NE(block, nullptr) << size;
      EXPECT_EQ(address(block) % 16, 0u) << size;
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

TEST(PrivateHeap, RequestsTakeTheBlockOfTheirClass) {
  // By the bytes a block takes, redzone included (none outside the
  // sanitizer build): 16-byte steps to 128, then eight classes per
  // doubling, then whole pages with the span's header.
  const struct {
    std::size_t total;
    std::size_t block;
  } cases[] = {
      {17, 32},       {128, 128},     {129, 144},     {256, 256},
      {257, 288},     {1000, 1024},   {1025, 1152},   {13108, 13312},  // dense registers
      {16385, 18432}, {32768, 32768}, {32769, 36864}, {200000, 200704},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const std::size_t request = c.total - heap::kRedzoneBytes;
    EXPECT_EQ(heap::block_bytes(request), c.block);
    const heap::Stats before = heap::stats();
    void* block = heap::allocate(request);
    EXPECT_EQ(heap::stats().in_use_bytes, before.in_use_bytes + c.block);
    heap::release(block);
    EXPECT_EQ(heap::stats().in_use_bytes, before.in_use_bytes);
  }
  // Rounding costs at most an eighth from 128 bytes on.
  for (std::size_t bytes = 129; bytes <= heap::kLargestSmallBlock; bytes += 7) {
    const std::size_t block = heap::block_bytes(bytes - heap::kRedzoneBytes);
    ASSERT_GE(block, bytes);
    ASSERT_LE(block, bytes + bytes / 8 + 16) << bytes;
  }
}

TEST(PrivateHeap, AlignedBlocksAreAlignedAndReleasedFromTheirAddress) {
  for (const std::size_t alignment :
       {std::size_t{32}, std::size_t{64}, std::size_t{4096}, heap::kLargestAlignment}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{5000},
                                   std::size_t{70000}, std::size_t{3} << 20}) {
      SCOPED_TRACE(testing::Message() << alignment << " " << size);
      const heap::Stats before = heap::stats();
      void* block = heap::allocate_aligned(size, alignment);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(address(block) % alignment, 0u);
      fill(block, size, 0x5A);
      heap::release(block);
      EXPECT_EQ(heap::stats().in_use_bytes, before.in_use_bytes);
    }
  }
  EXPECT_EQ(heap::allocate_aligned(16, heap::kLargestAlignment * 2), nullptr);
  EXPECT_EQ(heap::allocate_aligned(16, 48), nullptr);  // not a power of two
}

TEST(PrivateHeap, AFreedBlockServesTheNextRequestOfItsClass) {
  void* block = heap::allocate(700);
  void* neighbour = heap::allocate(700);  // keeps the span in use
  const heap::Stats before = heap::stats();
  heap::release(block);
  EXPECT_EQ(heap::allocate(690), block);
  EXPECT_EQ(heap::stats().mapped_bytes, before.mapped_bytes);
  heap::release(block);
  heap::release(neighbour);
}

TEST(PrivateHeap, AFreedProfileGoesBackToTheSystem) {
  // The blocks of a profile of many columns (records, names, tables,
  // registers), made and freed together: every span they filled goes back,
  // but for the few kept for reuse (address space only) and each class's
  // last span (its first kHotSpanBytes or block resident).
  const std::size_t kBlockSizes[] = {24, 40, 96, 200, 480, 1100, 3000, 13108, 30000, 90000};
  const heap::Stats before = heap::stats();
  const std::size_t resident_before = resident_bytes();
  std::vector<void*> blocks;
  std::set<std::size_t> classes;
  std::size_t asked = 0;
  for (std::size_t column = 0; column < 20000; ++column) {
    const std::size_t size = kBlockSizes[column % std::size(kBlockSizes)] + column % 13;
    if (size > 80000 && column % 100 != 0) continue;  // a few large blocks
    void* block = heap::allocate(size);
    fill(block, size, static_cast<std::uint8_t>(column));
    blocks.push_back(block);
    asked += size;
    if (size <= heap::kLargestSmallBlock) classes.insert(heap::block_bytes(size));
  }
  const heap::Stats full = heap::stats();
  EXPECT_GE(full.mapped_bytes, before.mapped_bytes + asked);
  EXPECT_LE(full.mapped_bytes, before.mapped_bytes + asked + asked / 4 + 80 * heap::kSpanBytes);
  for (void* block : blocks) heap::release(block);
  const heap::Stats after = heap::stats();
  EXPECT_EQ(after.in_use_bytes, before.in_use_bytes);
  EXPECT_LE(after.mapped_bytes,
            before.mapped_bytes + (heap::kKeptEmptySpans + classes.size()) * heap::kSpanBytes);
  EXPECT_LE(after.kept_span_bytes, heap::kKeptEmptySpans * heap::kSpanBytes);
  if (!kUnderSanitizer) {
    EXPECT_LE(resident_bytes(),
              resident_before + classes.size() * heap::kLargestSmallBlock + heap::kSpanBytes);
  }
}

TEST(PrivateHeap, AnEmptyClassKeepsItsSpanForTheNextCall) {
  // A call's transient blocks of a class no other block uses: made and
  // freed again and again, they cost no mapping.
  void* first = heap::allocate(5000);
  heap::release(first);
  const heap::Stats before = heap::stats();
  for (int call = 0; call < 100; ++call) {
    void* block = heap::allocate(5000);
    EXPECT_EQ(block, first);
    heap::release(block);
  }
  EXPECT_EQ(heap::stats().mapped_bytes, before.mapped_bytes);
}

// Whether the page that holds `p` is resident.
bool resident(const void* p) {
  const auto page = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095};
  unsigned char in_core = 0;
  EXPECT_EQ(mincore(reinterpret_cast<void*>(page), 4096, &in_core), 0);
  return (in_core & 1) != 0;
}

TEST(PrivateHeap, LargeClassesServeTheLowestFreeBlockAndGiveBackThePagesAbove) {
  // Blocks of 30,000 bytes, eight to a span: the blocks a call made and
  // freed above one that stays give their pages back, and the next blocks
  // come from the bottom of the span.
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 8; ++i) {
    blocks.push_back(static_cast<unsigned char*>(heap::allocate(30000)));
    fill(blocks.back(), 30000, 1);
  }
  std::sort(blocks.begin(), blocks.end());
  ASSERT_EQ(blocks.back() - blocks.front(), 7 * 30720);  // one span
  const std::size_t lowest_kept = 2;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i != lowest_kept) heap::release(blocks[i]);
  }
  for (std::size_t i = lowest_kept + 1; i < blocks.size(); ++i) {
    EXPECT_FALSE(resident(blocks[i] + 8192)) << i;  // a page in the middle of the block
  }
  EXPECT_TRUE(resident(blocks[lowest_kept] + 8192));
  EXPECT_EQ(heap::allocate(30000), blocks[0]);
  EXPECT_EQ(heap::allocate(30000), blocks[1]);
  EXPECT_EQ(heap::allocate(30000), blocks[3]);
  for (const std::size_t i : {0, 1, 2, 3}) heap::release(blocks[i]);
}

TEST(PrivateHeap, ABlockStillInUseHoldsOnlyItsOwnSpan) {
  const heap::Stats before = heap::stats();
  std::vector<void*> blocks;
  for (int i = 0; i < 40000; ++i) blocks.push_back(heap::allocate(200));
  // One block in 10,000 stays: each holds its span, the rest go back.
  std::vector<void*> kept;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 10000 == 0) {
      kept.push_back(blocks[i]);
    } else {
      heap::release(blocks[i]);
    }
  }
  EXPECT_LE(heap::stats().mapped_bytes,
            before.mapped_bytes + (kept.size() + heap::kKeptEmptySpans) * heap::kSpanBytes);
  for (void* block : kept) heap::release(block);
  EXPECT_LE(heap::stats().mapped_bytes,
            before.mapped_bytes + heap::kKeptEmptySpans * heap::kSpanBytes);
}

TEST(PrivateHeap, LargeBlocksAreUnmappedWhenReleased) {
  const heap::Stats before = heap::stats();
  for (const std::size_t size : {std::size_t{65537}, std::size_t{1} << 20, std::size_t{5} << 20}) {
    SCOPED_TRACE(size);
    void* block = heap::allocate(size);
    fill(block, size, 9);
    EXPECT_EQ(heap::stats().mapped_bytes, before.mapped_bytes + heap::block_bytes(size));
    if (size >= (std::size_t{2} << 20)) {
      // Its span starts on a huge page boundary.
      EXPECT_EQ(address(block) % (std::size_t{2} << 20), 128u);
    }
    heap::release(block);
    EXPECT_EQ(heap::stats().mapped_bytes, before.mapped_bytes);
  }
}

TEST(PrivateHeap, ImpossibleSizesAreRefused) {
  EXPECT_EQ(heap::allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(heap::allocate(SIZE_MAX - 8), nullptr);
  EXPECT_EQ(heap::allocate_aligned(SIZE_MAX - 8, 64), nullptr);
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
        // Large blocks one time in eight.
        std::size_t size = kSizes[(state >> 33) % std::size(kSizes)] + 1;
        if (size > heap::kLargestSmallBlock && (state >> 50) % 8 != 0) size %= 20000;
        size = std::min<std::size_t>(size, 100000);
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

#if !defined(__SANITIZE_THREAD__)
TEST(PrivateHeap, AChildProcessCanAllocateWhileOtherThreadsWereBusy) {
  // Forks while other threads allocate and free, spans coming and going:
  // the child must find the heap usable (the lock is not left held by a
  // thread the child lacks).
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 4; ++t) {
    busy.emplace_back([&, t] {
      std::vector<void*> blocks;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 2000; ++k) blocks.push_back(heap::allocate(100 + 300 * t));
        for (void* block : blocks) heap::release(block);
        blocks.clear();
        heap::release(heap::allocate(100000));
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(10);  // a deadlock ends the child with SIGALRM
      std::vector<void*> blocks;
      for (int k = 0; k < 3000; ++k) blocks.push_back(heap::allocate(100 + k));
      for (void* block : blocks) heap::release(block);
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

// Under AddressSanitizer the heap poisons what is not in use, so misuse of
// its blocks is reported there as it would be for the sanitizer's own.
class PrivateHeapUnderAddressSanitizer : public testing::Test {
 protected:
  void SetUp() override {
    if (!kUnderAddressSanitizer) GTEST_SKIP() << "not an AddressSanitizer build";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(PrivateHeapUnderAddressSanitizer, AccessPastTheRequestIsReported) {
  for (const std::size_t size : {std::size_t{16}, std::size_t{100}, std::size_t{13108},
                                 std::size_t{4096 - 64}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<volatile unsigned char*>(heap::allocate(size));
    block[size - 1] = 1;  // the last byte asked for is fine
    EXPECT_DEATH(block[size] = 1, "AddressSanitizer");
    heap::release(const_cast<unsigned char*>(block));
  }
}

TEST_F(PrivateHeapUnderAddressSanitizer, UseAfterReleaseIsReported) {
  auto* block = static_cast<volatile unsigned char*>(heap::allocate(300));
  void* neighbour = heap::allocate(300);  // keeps the span mapped
  heap::release(const_cast<unsigned char*>(block));
  EXPECT_DEATH(static_cast<void>(block[10]), "AddressSanitizer");
  heap::release(neighbour);
}

TEST_F(PrivateHeapUnderAddressSanitizer, ReleasingABlockTwiceIsReported) {
  void* block = heap::allocate(300);
  void* neighbour = heap::allocate(300);
  heap::release(block);
  EXPECT_DEATH(heap::release(block), "AddressSanitizer");
  heap::release(neighbour);
}

}  // namespace
}  // namespace vorel
