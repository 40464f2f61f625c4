#include "sketch/shared_sketch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace vorel {
namespace {

constexpr SketchKeys kKeys{{0x1234, 0x5678}, {9, 10}};

// A sketch's whole state: its codes while sparse (after a fold), every
// register once dense.
std::vector<std::uint32_t> state_of(CardinalitySketch& sketch) {
  sketch.fold_pending();
  if (!sketch.is_dense()) return sketch.sparse_codes();
  std::vector<std::uint32_t> registers;
  for (std::uint32_t j = 0; j < CardinalitySketch::kRegisterCount; ++j) {
    registers.push_back(sketch.register_value(j));
  }
  return registers;
}

std::vector<std::uint32_t> state_of(SharedSketch& shared) {
  return shared.with_sketch([](CardinalitySketch& s) { return state_of(s); });
}

// `count` items with `distinct` values, spread like fingerprints.
std::vector<std::uint64_t> items_of(std::uint64_t distinct, std::uint64_t count,
                                    std::uint64_t first = 0) {
  std::vector<std::uint64_t> items;
  for (std::uint64_t i = 0; i < count; ++i) {
    items.push_back((first + (i * 7919) % distinct) * 0x9E3779B97F4A7C15ULL);
  }
  return items;
}

TEST(SharedSketch, RunsAndSingleItemsLeaveWhatOneItemAtATimeLeaves) {
  // Runs of every size (one item, fewer than a sorted block, a lock block
  // and more), and single items into several sketches at once, against a
  // plain sketch given each item alone: sparse with repeats, crossing to
  // dense within a run, and dense from the start of the last part.
  const struct {
    const char* label;
    std::uint64_t distinct, count;
  } cases[] = {
      {"few values, many repeats", 40, 5000},
      {"mid cardinality, sparse", 3000, 9000},
      {"turns dense on the way", 20000, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::uint64_t> items = items_of(c.distinct, c.count);
    CardinalitySketch alone(kKeys);
    for (const std::uint64_t item : items) alone.add_item(item);
    const std::vector<std::uint32_t> want = state_of(alone);
    for (const std::size_t run : {std::size_t{1}, std::size_t{5}, std::size_t{100},
                                  SharedSketch::kBlockItems, std::size_t{2500}}) {
      SCOPED_TRACE(run);
      SharedSketch shared(kKeys);
      for (std::size_t i = 0; i < items.size(); i += run) {
        shared.add_items(items.data() + i, std::min(run, items.size() - i));
      }
      EXPECT_EQ(state_of(shared), want);
    }
    // add_each: three sketches, each item to the sketch of its turn.
    SharedSketch each[3] = {SharedSketch(kKeys), SharedSketch(kKeys), SharedSketch(kKeys)};
    CardinalitySketch each_alone[3] = {CardinalitySketch(kKeys), CardinalitySketch(kKeys),
                                       CardinalitySketch(kKeys)};
    std::vector<SharedSketch::Item> record;
    for (std::size_t i = 0; i < items.size(); ++i) {
      record.push_back(SharedSketch::Item{&each[i % 3], items[i]});
      each_alone[i % 3].add_item(items[i]);
      if (record.size() == 1 + i % 70) {  // records of 1 to 70 values
        SharedSketch::add_each(record.data(), record.size());
        record.clear();
      }
    }
    SharedSketch::add_each(record.data(), record.size());
    for (int s = 0; s < 3; ++s) EXPECT_EQ(state_of(each[s]), state_of(each_alone[s]));
  }
}

TEST(SharedSketch, ThreadsFeedingOneSketchLeaveWhatOneThreadLeaves) {
  // Threads feed overlapping streams through both insertions, from before
  // the switch to dense on; once dense, an item whose register already
  // holds its rank is dropped without the lock while other threads raise
  // registers of the same words. The end must be what one sketch given
  // every item holds.
  constexpr int kThreads = 6;
  constexpr std::uint64_t kValues = 30000;
  CardinalitySketch alone(kKeys);
  std::vector<std::vector<std::uint64_t>> streams;
  for (int t = 0; t < kThreads; ++t) {
    streams.push_back(items_of(50000, kValues, static_cast<std::uint64_t>(t) * 7919));
    alone.add_items(streams.back().data(), streams.back().size());
  }
  const std::vector<std::uint32_t> want = state_of(alone);
  for (int round = 0; round < 3; ++round) {
    SharedSketch shared(kKeys);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&shared, &streams, t] {
        const std::vector<std::uint64_t>& stream = streams[t];
        for (std::size_t i = 0; i < stream.size();) {
          if ((i / 64 + t) % 2 == 0) {
            const std::size_t n = std::min<std::size_t>(64 + t * 100, stream.size() - i);
            shared.add_items(stream.data() + i, n);
            i += n;
          } else {
            const SharedSketch::Item one{&shared, stream[i++]};
            SharedSketch::add_each(&one, 1);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(shared.is_dense_hint());
    EXPECT_EQ(state_of(shared), want);
  }
}

TEST(SharedSketch, MergeTakesTheOtherSketchsItems) {
  SharedSketch shared(kKeys);
  CardinalitySketch other(kKeys);
  const std::vector<std::uint64_t> items = items_of(100, 100);
  other.add_items(items.data(), items.size());
  shared.merge(other);
  EXPECT_EQ(state_of(shared), state_of(other));
  const CardinalitySketch stranger(SketchKeys{{1, 1}, {9, 10}});
  EXPECT_THROW(shared.merge(stranger), std::invalid_argument);
}

TEST(SharedSketch, TryMergeMergesOnlyWhenTheLockIsFree) {
  // Sparse and dense others, into sparse and dense sketches.
  for (const std::uint64_t ours : {std::uint64_t{0}, std::uint64_t{100}, std::uint64_t{30'000}}) {
    for (const std::uint64_t theirs : {std::uint64_t{50}, std::uint64_t{40'000}}) {
      SharedSketch shared(kKeys);
      CardinalitySketch want(kKeys);
      const std::vector<std::uint64_t> own = items_of(ours + 1, ours, 7);
      shared.add_items(own.data(), own.size());
      want.add_items(own.data(), own.size());
      CardinalitySketch other(kKeys);
      const std::vector<std::uint64_t> items = items_of(theirs, theirs);
      other.add_items(items.data(), items.size());
      const std::vector<std::uint32_t> before = state_of(shared);
      // Held by this thread: refused, and nothing changes.
      const bool merged_while_held =
          shared.with_sketch([&](CardinalitySketch&) { return shared.try_merge(other); });
      EXPECT_FALSE(merged_while_held);
      EXPECT_EQ(state_of(shared), before);
      EXPECT_TRUE(shared.try_merge(other));
      want.merge(other);
      EXPECT_EQ(state_of(shared), state_of(want)) << ours << " " << theirs;
      EXPECT_EQ(shared.is_dense_hint(), want.is_dense());
    }
  }
  SharedSketch shared(kKeys);
  const CardinalitySketch stranger(SketchKeys{{1, 1}, {9, 10}});
  EXPECT_THROW(shared.try_merge(stranger), std::invalid_argument);
  // The lock is free again after the throw.
  EXPECT_TRUE(shared.try_merge(CardinalitySketch(kKeys)));
}

}  // namespace
}  // namespace vorel
