#include "profile/column_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profile/profile_store.h"

namespace vorel {
namespace {

ColumnMap::Record make_stats() { return std::make_shared<ColumnStats>(); }

std::set<std::string> names_of(const ColumnMap& map) {
  std::set<std::string> names;
  map.for_each([&](std::string_view name, const ColumnMap::Record&) {
    EXPECT_TRUE(names.emplace(name).second) << "visited twice: " << name;
  });
  return names;
}

TEST(ColumnMap, NamesAreExactByteStrings) {
  ColumnMap map(8);
  const std::string names[] = {
      "a", "A", "",
      "\xC3\xA9",   // U+00E9 precomposed
      "e\xCC\x81",  // e + U+0301 combining: another column
      std::string("a\0b", 3),
  };
  std::set<ColumnStats*> records;
  for (const auto& name : names) {
    EXPECT_EQ(map.find(name), nullptr);
    records.insert(map.find_or_insert(name, make_stats).get());
  }
  EXPECT_EQ(records.size(), std::size(names));
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_NE(map.find(name), nullptr);
    EXPECT_EQ(map.find(name), map.find_or_insert(name, [] {
      ADD_FAILURE() << "maker called for a present name";
      return make_stats();
    }));
  }
  EXPECT_EQ(names_of(map).size(), std::size(names));
}

TEST(ColumnMap, NewMapIsEmpty) {
  ColumnMap map;
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(names_of(map).empty());
  EXPECT_EQ(map.find(""), nullptr);
}

TEST(ColumnMap, RacingInsertsMakeOneRecordPerName) {
  ColumnMap map(4);  // few shards: many names share a lock
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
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
        seen[t].push_back(record.get());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), kNames) << "the maker ran for a losing insert";
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kNames));
  for (int i = 0; i < kNames; ++i) {
    ColumnStats* expected = map.find("col" + std::to_string(i)).get();
    for (int t = 0; t < kThreads; ++t) {
      const int at = (t % 2 == 0) ? i : kNames - 1 - i;
      EXPECT_EQ(seen[t][at], expected) << "thread " << t << " name " << i;
    }
  }
}

TEST(ProfileStore, TakeColumnsHandsOverWhatWasInsertedSince) {
  ProfileStore store;
  EXPECT_EQ(store.take_columns()->size(), 0u);  // a new store is empty
  store.load()->find_or_insert("x", make_stats);
  const auto first = store.take_columns();
  EXPECT_EQ(names_of(*first), std::set<std::string>{"x"});
  store.load()->find_or_insert("y", make_stats);
  const auto second = store.take_columns();
  EXPECT_EQ(names_of(*second), std::set<std::string>{"y"});
  EXPECT_EQ(store.load()->size(), 0u);
}

TEST(ProfileStore, LoadedMapOutlivesTheExchange) {
  ProfileStore store;
  auto loaded = store.load();
  loaded->find_or_insert("kept", make_stats);
  { auto taken = store.take_columns(); }  // flush released its reference
  EXPECT_NE(loaded->find("kept"), nullptr);  // still valid for the holder
  EXPECT_EQ(store.load()->find("kept"), nullptr);
}

TEST(ProfileStore, TakeColumnsWhileOthersInsertLosesAndDuplicatesNothing) {
  // Writers insert unique names into whatever map is current; a flusher
  // keeps taking maps. Every name must end up in exactly one taken map
  // (or in the final one).
  ProfileStore store;
  constexpr int kWriters = 4;
  constexpr int kNamesEach = 2000;
  std::atomic<bool> done{false};
  std::vector<ProfileStore::MapRef> taken;
  std::thread flusher([&] {
    while (!done.load(std::memory_order_acquire)) taken.push_back(store.take_columns());
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kNamesEach; ++i) {
        // One load per "pass": the name goes into the map loaded.
        store.load()->find_or_insert(std::to_string(w) + ":" + std::to_string(i),
                                     make_stats);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done.store(true, std::memory_order_release);
  flusher.join();
  taken.push_back(store.take_columns());
  std::multiset<std::string> all;
  for (const auto& map : taken) {
    map->for_each([&](std::string_view name, const ColumnMap::Record&) {
      all.emplace(name);
    });
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kNamesEach));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

}  // namespace
}  // namespace vorel
