/*
 * Tests ColumnMap, a sharded map from column names to shared ColumnStats records. The tests check
 * that names are compared as exact bytes, that find returns null for an absent name, and that
 * find_or_insert calls its maker only when the name is absent. They also check that reserve_more
 * never moves a record, and that racing threads end up with one record per name. The free
 * functions shard_index and shard_count_for are checked on fixed cases, since they decide which
 * shard a hash goes to and how many shards a process gets.
 */
#include "profile/column_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profile/profile_test_support.h"

namespace vorel {
namespace {

using testing_support::make_stats;
using testing_support::names_of;
using testing_support::test_keys;

TEST(ColumnMap, NamesAreExactByteStrings) {
  // The second argument is the shard count, as the ShardCount test below shows through
  // shard_shift.
  ColumnMap map(test_keys(), 8);
  const std::string names[] = {
      "a",
      "A",
      "",
      "\xC3\xA9",   // U+00E9 precomposed
      "e\xCC\x81",  // e + U+0301 combining: another column
      std::string("a\0b", 3),
  };
  // Distinct record pointers show that each name got its own record; two names folded together
  // would leave the set short.
  std::set<ColumnStats*> records;
  for (const auto& name : names) {
    EXPECT_EQ(map.find(name), nullptr);
    records.insert(map.find_or_insert(name, make_stats).get());
  }
  EXPECT_EQ(records.size(), std::size(names));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_NE(map.find(name), nullptr);
    // The maker fails the test if it runs, so a present name must be answered with its existing
    // record and nothing new is built.
    EXPECT_EQ(map.find(name), map.find_or_insert(name, [] {
      ADD_FAILURE() << "maker called for a present name";
      return make_stats();
    }));
  }
  EXPECT_EQ(names_of(map).size(), std::size(names));
}

TEST(ColumnMap, NewMapIsEmpty) {
  // With no shard count given, the map uses process_shard_count(), as the last check below
  // confirms.
  ColumnMap map(test_keys());
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(names_of(map).empty());
  EXPECT_EQ(map.find(""), nullptr);
}

TEST(ColumnMap, RoomMadeAheadKeepsEveryRecord) {
  // Room made before, between and after inserts (none, a little, far more
  // than used) changes no record: each name keeps the one it was given.
  for (const std::size_t room :
       {std::size_t{0}, std::size_t{7}, std::size_t{2000}, std::size_t{100000}}) {
    SCOPED_TRACE(room);
    ColumnMap map(test_keys(), 8);
    std::vector<ColumnMap::Record> made;
    // Called before the first insert, midway at 1500, and after the last, so growth is tested at
    // every stage of filling.
    map.reserve_more(room);
    for (int i = 0; i < 3000; ++i) {
      if (i == 1500) map.reserve_more(room);
      made.push_back(map.find_or_insert("n" + std::to_string(i), make_stats));
    }
    map.reserve_more(room);
    EXPECT_EQ(map.size(), made.size());
    // Records are compared as shared pointers, so find must return the very object that insertion
    // handed out.
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(map.find("n" + std::to_string(i)), made[i]) << i;
  }
}

TEST(ColumnMap, RacingInsertsMakeOneRecordPerName) {
  ColumnMap map(test_keys(), 4);  // few shards: many names share a lock
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  // Relaxed order is enough here: the count is read only after every join, and join orders the
  // threads' writes before that read.
  std::atomic<int> made{0};
  std::vector<std::vector<ColumnStats*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Threads walk the names in different orders to meet on each one.
        const int n = (t % 2 == 0) ? i : kNames - 1 - i;
        auto record = map.find_or_insert("col" + std::to_string(n), [&] {
          made.fetch_add(1, std::memory_order_relaxed);
          return make_stats();
        });
        // seen[t] is indexed by the step at which thread t met a name, not by the name, so the
        // check below maps the two back.
        seen[t].push_back(record.get());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Exactly kNames maker calls means that a thread losing the race for a name never built a record
  // of its own.
  EXPECT_EQ(made.load(), kNames) << "the maker ran for a losing insert";
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kNames));
  for (int i = 0; i < kNames; ++i) {
    ColumnStats* expected = map.find("col" + std::to_string(i)).get();
    for (int t = 0; t < kThreads; ++t) {
      // The mapping from step to name is its own inverse. For example, odd threads meet name 199
      // at step 0.
      const int at = (t % 2 == 0) ? i : kNames - 1 - i;
      EXPECT_EQ(seen[t][at], expected) << "thread " << t << " name " << i;
    }
  }
}

TEST(ShardIndex, BitsBelowTheTopSeven) {
  // Of 32 shards (shift 59), bits 56..52 of the hash pick the shard; the
  // top seven bits never do.
  const struct {
    std::uint64_t hash;
    std::size_t shard;
  } cases[] = {
      {0, 0},
      {0xFE00'0000'0000'0000ULL, 0},   // the top seven bits alone
      {0x0010'0000'0000'0000ULL, 1},   // bit 52
      {0x0100'0000'0000'0000ULL, 16},  // bit 56
      {0x01F0'0000'0000'0000ULL, 31},
      {0x000F'FFFF'FFFF'FFFFULL, 0},  // everything below bit 52
      {~std::uint64_t{0}, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    // The cases match dropping the top seven bits and then shifting right by 59. For example, bit
    // 56 ends up as bit 4 of the result, giving shard 16.
    EXPECT_EQ(shard_index(c.hash, 59), c.shard);
  }
}

// Shards are at least four times the processor count, rounded up to a power of two: 3 processors
// give 12, which becomes 16, and 6 give 24, which becomes 32. Zero processors is treated like one,
// giving 4. The shift is 64 minus log2 of the shard count, so 16 shards give 60.
TEST(ShardCount, SmallestPowerOfTwoAtLeastFourPerProcessor) {
  const struct {
    unsigned processors;
    std::size_t shards;
    unsigned shift;
  } cases[] = {
      {0, 4, 62},  {1, 4, 62},   {2, 8, 61},   {3, 16, 60},   {4, 16, 60},   {6, 32, 59},
      {8, 32, 59}, {12, 64, 58}, {16, 64, 58}, {24, 128, 57}, {64, 256, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(shard_count_for(c.processors), c.shards);
    EXPECT_EQ(ColumnMap(test_keys(), c.shards).shard_shift(), c.shift);
  }
  // Whatever the machine reports, a process never gets fewer than four shards.
  EXPECT_GE(process_shard_count(), 4u);
  EXPECT_EQ(ColumnMap(test_keys()).shard_count(), process_shard_count());
}

}  // namespace
}  // namespace vorel
