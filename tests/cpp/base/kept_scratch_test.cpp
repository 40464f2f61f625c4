/*
 * Checks that KeptScratch pools keep the capacity of the vectors passed to settle only while the
 * calling thread's scratch total stays within kKeptScratchBytes, and empty the largest vectors
 * first once it would not. counted_bytes gives one pool's share and internal::kept_scratch_bytes
 * the thread's total. Each case runs on a new thread, so it starts from a total of zero.
 */
#include "base/kept_scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vorel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns an empty vector. Settle counts its reserved capacity, not its size.
Bytes with_capacity(std::size_t bytes) {
  Bytes v;
  v.reserve(bytes);
  return v;
}

// Runs `body` on a thread of its own: the budget is the thread's, and this
// one has kept nothing yet.
template <class Body>
void on_fresh_thread(Body body) {
  std::thread thread(body);
  thread.join();
}

constexpr std::size_t kMB = std::size_t{1} << 20;

TEST(KeptScratch, APoolWithinTheBudgetKeepsItsVectors) {
  on_fresh_thread([] {
    KeptScratch pool;
    Bytes a = with_capacity(kMB);
    std::vector<std::uint64_t> b;
    b.reserve(1000);
    pool.settle(a, b);
    EXPECT_EQ(a.capacity(), kMB);
    EXPECT_EQ(b.capacity(), 1000u);
    // Capacities are counted in bytes, so 1000 uint64_t elements add 8000.
    EXPECT_EQ(pool.counted_bytes(), kMB + 8000);
    EXPECT_EQ(internal::kept_scratch_bytes(), kMB + 8000);
  });
}

TEST(KeptScratch, APoolPastTheBudgetGivesBackItsLargestVectorsFirst) {
  on_fresh_thread([] {
    KeptScratch pool;
    constexpr std::size_t kQuarter = kKeptScratchBytes / 4;
    Bytes small = with_capacity(kQuarter);
    Bytes large = with_capacity(4 * kQuarter);
    Bytes middle = with_capacity(2 * kQuarter);
    // Worked: 1/4 + 4/4 + 2/4 of the budget makes 7/4. Dropping the 4/4 vector leaves 3/4, which
    // fits, so the other two stay.
    pool.settle(small, large, middle);
    // The largest goes; the other two fit together.
    EXPECT_EQ(large.capacity(), 0u);
    EXPECT_EQ(small.capacity(), kQuarter);
    EXPECT_EQ(middle.capacity(), 2 * kQuarter);
    EXPECT_EQ(pool.counted_bytes(), 3 * kQuarter);

    // One vector past the whole budget goes, whatever else there is.
    Bytes huge = with_capacity(kKeptScratchBytes + 1);
    pool.settle(huge);
    EXPECT_EQ(huge.capacity(), 0u);
    // Each settle recounts the pool from the vectors passed to that call alone. The earlier two
    // therefore no longer count, and the thread total falls to zero.
    EXPECT_EQ(pool.counted_bytes(), 0u);
    EXPECT_EQ(internal::kept_scratch_bytes(), 0u);
  });
}

TEST(KeptScratch, PoolsOfAThreadShareOneBudget) {
  on_fresh_thread([] {
    KeptScratch first, second;
    Bytes a = with_capacity(kKeptScratchBytes - kMB);
    first.settle(a);
    EXPECT_EQ(a.capacity(), kKeptScratchBytes - kMB);
    // The second pool finds one megabyte left.
    Bytes fits = with_capacity(kMB / 2);
    Bytes too_much = with_capacity(kMB);
    // Half a megabyte plus one megabyte is more than the one megabyte left, so the larger vector
    // is emptied.
    second.settle(fits, too_much);
    EXPECT_EQ(fits.capacity(), kMB / 2);
    EXPECT_EQ(too_much.capacity(), 0u);
    // Once the first pool holds less, the second may keep more.
    Bytes().swap(a);
    // Settling the emptied vector brings the first pool's share to zero, which leaves the second
    // pool room for 1.5 MB.
    first.settle(a);
    too_much = with_capacity(kMB);
    second.settle(fits, too_much);
    EXPECT_EQ(too_much.capacity(), kMB);
    EXPECT_EQ(internal::kept_scratch_bytes(), kMB + kMB / 2);
  });
}

TEST(KeptScratch, NestedVectorsCountWithTheirInnerOnes) {
  on_fresh_thread([] {
    KeptScratch pool;
    constexpr std::size_t kEighth = kKeptScratchBytes / 8;
    std::vector<Bytes> runs(3);
    for (Bytes& run : runs) run.reserve(kEighth);
    pool.settle(runs);
    // The outer vector's own element storage counts alongside each inner vector's capacity.
    EXPECT_EQ(pool.counted_bytes(), 3 * kEighth + runs.capacity() * sizeof(Bytes));
    runs.push_back(with_capacity(kKeptScratchBytes));
    pool.settle(runs);
    // Past the budget, the outer vector is given back whole, inner vectors included.
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(runs.capacity(), 0u);
  });
}

TEST(KeptScratch, EachThreadHasItsOwnBudget) {
  on_fresh_thread([] {
    KeptScratch pool;
    Bytes a = with_capacity(kKeptScratchBytes);
    pool.settle(a);
    on_fresh_thread([] {
      KeptScratch other;
      Bytes b = with_capacity(kKeptScratchBytes);
      other.settle(b);
      EXPECT_EQ(b.capacity(), kKeptScratchBytes);
    });
    EXPECT_EQ(a.capacity(), kKeptScratchBytes);
  });
}

}  // namespace
}  // namespace vorel
