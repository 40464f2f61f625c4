// SketchLock: mutual exclusion, with and without contention.
#include "sketch/sketch_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vorel {
namespace {

TEST(SketchLock, TryLockFailsWhileHeld) {
  SketchLock lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST(SketchLock, ContendingThreadsLoseNoUpdate) {
  // A plain counter changed only under the lock: any overlap of two holders
  // loses increments (and is a data race for the thread sanitizer). Some
  // holders stay long enough that waiters pass the spinning phase and
  // yield.
  SketchLock lock;
  std::uint64_t counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<SketchLock> guard(lock);
        const std::uint64_t seen = counter;
        if ((i + t) % 1'000 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, std::uint64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace vorel
