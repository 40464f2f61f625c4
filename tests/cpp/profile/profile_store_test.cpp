// ProfileStore: the exchange of the current map, and the observe passes that
// fold a call's records into it.
#include "profile/profile_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/sip_hash.h"
#include "profile/fingerprint.h"
#include "profile/observe_support.h"
#include "profile/profile_test_support.h"
#include "sketch/sparse_code.h"

namespace vorel {
namespace {

using testing_support::add_value;
using testing_support::kAllRoutes;
using testing_support::make_stats;
using testing_support::names_of;
using testing_support::NullValue;
using testing_support::Records;
using testing_support::Route;
using testing_support::route_name;
using testing_support::test_keys;
using testing_support::TestValue;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Runs write(w) on `writers` threads while a flusher keeps taking the
// store's map; returns every map taken, the one current at the end last.
template <class Write>
std::vector<ProfileStore::MapRef> take_while_writing(ProfileStore& store, int writers,
                                                     const Write& write) {
  std::atomic<bool> done{false};
  std::vector<ProfileStore::MapRef> taken;
  std::thread flusher([&] {
    while (!done.load(std::memory_order_acquire)) taken.push_back(store.take_columns());
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) threads.emplace_back([&write, w] { write(w); });
  for (auto& thread : threads) thread.join();
  done.store(true, std::memory_order_release);
  flusher.join();
  taken.push_back(store.take_columns());
  return taken;
}

TEST(ProfileStore, TakeColumnsHandsOverWhatWasInsertedSince) {
  ProfileStore store(test_keys());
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
  ProfileStore store(test_keys());
  auto loaded = store.load();
  loaded->find_or_insert("kept", make_stats);
  {
    auto taken = store.take_columns();
  }  // flush released its reference
  EXPECT_NE(loaded->find("kept"), nullptr);  // still valid for the holder
  EXPECT_EQ(store.load()->find("kept"), nullptr);
}

TEST(ProfileStore, TakeColumnsWhileOthersInsertLosesAndDuplicatesNothing) {
  // Writers insert unique names into whatever map is current; a flusher
  // keeps taking maps. Every name must end up in exactly one taken map
  // (or in the final one).
  ProfileStore store(test_keys());
  constexpr int kWriters = 4;
  constexpr int kNamesEach = 2000;
  const auto taken = take_while_writing(store, kWriters, [&](int w) {
    for (int i = 0; i < kNamesEach; ++i) {
      // One load per "pass": the name goes into the map loaded.
      store.load()->find_or_insert(std::to_string(w) + ":" + std::to_string(i), make_stats);
    }
  });
  std::multiset<std::string> all;
  for (const auto& map : taken) {
    map->for_each([&](std::string_view name, const ColumnMap::Record&) { all.emplace(name); });
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kWriters * kNamesEach));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST(ObserveRoutes, CountsAndExtremesOfEveryKind) {
  // Each row: the values of one column, a record each, through every route
  // the module takes. Counts, extremes to the bit, and the distinct count
  // (at most a few items: their codes collide with probability 2^-25).
  const struct {
    const char* label;
    std::vector<TestValue> values;
    std::uint64_t nulls;
    double min_val, max_val, distinct;
  } cases[] = {
      {"null only", {NullValue{}, NullValue{}}, 2, kInf, -kInf, 0},
      {"a NaN is a null", {std::nan(""), 1.0}, 1, 1.0, 1.0, 1},
      {"texts leave extremes alone", {std::string_view("x"), NullValue{}}, 1, kInf, -kInf, 1},
      {"int and float meet, the text is another value",
       {std::int64_t{5}, 5.0, 5.0, std::string_view("5")},
       0,
       5.0,
       5.0,
       2},
      {"+0.0 first stays, two values", {0.0, -0.0, 0.0}, 0, 0.0, 0.0, 2},
      {"-0.0 first stays", {-0.0, 0.0, -0.0}, 0, -0.0, -0.0, 2},
      {"int beyond 2^53: its nearest double, its own value",
       {std::int64_t{9007199254740993}, std::int64_t{9007199254740992}},
       0,
       9007199254740992.0,
       9007199254740992.0,
       2},
      {"int64 max",
       {std::numeric_limits<std::int64_t>::max()},
       0,
       9223372036854775808.0,
       9223372036854775808.0,
       1},
      {"+inf only", {kInf}, 0, kInf, kInf, 1},
      {"-inf only", {-kInf}, 0, -kInf, -kInf, 1},
      {"mixed", {std::int64_t{-3}, 2.5, NullValue{}, std::int64_t{7}, -kInf}, 1, -kInf, 7.0, 4},
  };
  for (const Route route : kAllRoutes) {
    SCOPED_TRACE(route_name(route));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      ProfileStore store(test_keys());
      Records records;
      for (const TestValue& v : c.values) {
        records.add("x", v);
        records.end_row();
      }
      ColumnIndex index;
      records.observe(store, index, route);
      const auto record = store.take_columns()->find("x");
      ASSERT_TRUE(record);
      EXPECT_EQ(record->total_count(), c.values.size());
      EXPECT_EQ(record->null_count(), c.nulls);
      EXPECT_TRUE(testing_support::same_bits(record->min_val(), c.min_val)) << record->min_val();
      EXPECT_TRUE(testing_support::same_bits(record->max_val(), c.max_val)) << record->max_val();
      EXPECT_NEAR(record->sketch().with_sketch([](CardinalitySketch& s) { return s.estimate(); }),
                  c.distinct, 0.01);
    }
  }
}

TEST(ObserveRoutes, AbsenceIsNotANull) {
  for (const Route route : kAllRoutes) {
    SCOPED_TRACE(route_name(route));
    ProfileStore store(test_keys());
    Records batch;
    batch.add("a", std::int64_t{1});
    batch.end_row();
    batch.add("a", NullValue{});
    batch.add("b", std::string_view("x"));
    batch.end_row();
    ColumnIndex index;
    batch.observe(store, index, route);

    const auto map = store.take_columns();
    EXPECT_EQ(map->size(), 2u);
    const auto a = map->find("a");
    const auto b = map->find("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->total_count(), 2u);
    EXPECT_EQ(a->null_count(), 1u);
    EXPECT_EQ(a->min_val(), 1.0);
    EXPECT_EQ(a->max_val(), 1.0);
    EXPECT_EQ(b->total_count(), 1u);
    EXPECT_EQ(b->null_count(), 0u);
    EXPECT_EQ(b->min_val(), kInf);
    EXPECT_EQ(b->max_val(), -kInf);
  }
}

TEST(ObserveRoutes, EmptyCallsAndEmptyRecordsChangeNothing) {
  for (const Route route : kAllRoutes) {
    SCOPED_TRACE(route_name(route));
    ProfileStore store(test_keys());
    ColumnIndex index;
    Records batch;
    batch.observe(store, index, route);
    batch.end_row();
    batch.end_row();
    batch.observe(store, index, route);
    EXPECT_EQ(store.take_columns()->size(), 0u);
  }
}

TEST(ProfileStore, PutBackReinstallsTheTakenMap) {
  ProfileStore store(test_keys());
  Records batch;
  batch.add("a", std::int64_t{1});
  batch.end_row();
  batch.observe(store);

  ProfileStore::MapRef taken = store.take_columns();
  const ColumnMap* taken_address = taken.get();
  const ColumnMap* installed = store.load().get();
  const ProfileStore::MapRef replaced = store.put_back(std::move(taken));
  EXPECT_EQ(replaced.get(), installed);  // the empty map the take installed
  EXPECT_EQ(replaced->size(), 0u);
  EXPECT_EQ(store.load().get(), taken_address);

  // Later passes write into the map that was put back.
  batch.observe(store);
  const auto record = store.take_columns()->find("a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->total_count(), 2u);
}

TEST(ObserveRoutes, ColumnsAreFoundByTheirBytesWhereverTheNamesLive) {
  // The index remembers the record found for a name; a name must never be
  // taken for another because of where its bytes lie. One buffer gives
  // "ab", "abc" and "b" (shared start, different lengths; same bytes as
  // another buffer's name at another address); rows change their key order
  // and leave keys out, so names move between positions.
  const std::string buffer = "abcab";
  const std::string other_ab = "ab";
  const std::string_view ab(buffer.data(), 2);
  const std::string_view abc(buffer.data(), 3);
  const std::string_view b(buffer.data() + 1, 1);
  const std::string_view ab_again(buffer.data() + 3, 2);
  Records batch;
  const std::vector<std::vector<std::string_view>> rows = {
      {ab, abc, b},    {ab, abc, b}, {abc, ab, b},       {b, other_ab},
      {ab_again, abc}, {abc},        {other_ab, b, abc}, {ab, abc, b},
  };
  for (const auto& names : rows) {
    for (std::string_view name : names) batch.add(name, std::int64_t{1});
    batch.end_row();
  }
  for (const Route route : kAllRoutes) {
    SCOPED_TRACE(route_name(route));
    ProfileStore store(test_keys());
    ColumnIndex index;
    batch.observe(store, index, route);
    const auto map = store.take_columns();
    EXPECT_EQ(map->size(), 3u);
    const struct {
      const char* name;
      std::uint64_t total;
    } expected[] = {{"ab", 7}, {"abc", 7}, {"b", 6}};
    for (const auto& e : expected) {
      SCOPED_TRACE(e.name);
      const auto record = map->find(e.name);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->total_count(), e.total);
    }
  }
}

TEST(ObserveBatch, ABufferReusedForOtherBytesIsAnotherColumn) {
  // A caller may reuse a name's buffer between passes; the second pass must
  // see the new bytes, not the column the old bytes named.
  std::string name = "aa";
  Records batch;
  ProfileStore store(test_keys());
  for (const char* text : {"aa", "bb", "aa"}) {
    name.replace(0, 2, text);
    batch.clear();
    batch.add(name, std::int64_t{1});
    batch.end_row();
    batch.add(name, NullValue{});
    batch.end_row();
    batch.observe(store);
  }
  const auto map = store.take_columns();
  EXPECT_EQ(map->size(), 2u);
  ASSERT_TRUE(map->find("aa") && map->find("bb"));
  EXPECT_EQ(map->find("aa")->total_count(), 4u);
  EXPECT_EQ(map->find("aa")->null_count(), 2u);
  EXPECT_EQ(map->find("bb")->total_count(), 2u);
}

TEST(ObserveBatch, ABatchOfRepeatsGivesWhatOneRowAtATimeGives) {
  // A batch skips the sketch for values it has already given a column; one
  // row at a time never does. Counters and extremes must match exactly, and
  // each estimate must be the column's true distinct count. The stores draw
  // random keys, so the estimates are compared with the truth: at most 30
  // distinct values per column, all in the sparse list of 2^25 indexes,
  // where two of them share a code with probability below 30^2 / 2^26
  // (1.4e-5) per column, and only such a collision moves the estimate.
  const std::string texts[] = {"JFK", "LGA", "EWR", "", "JFK "};
  auto fill = [&](Records& batch, int i) {
    batch.add("few", std::int64_t{i % 7});
    batch.add("zero", i % 3 == 1 ? -0.0 : 0.0);  // +0.0, -0.0, +0.0, ...
    batch.add("text", std::string_view(texts[i % 5]));
    if (i % 4 == 0) {
      batch.add("mixed", NullValue{});
    } else {
      // i % 40 for i not a multiple of 4: 30 values, as Float or Int.
      batch.add("mixed", i % 4 == 1 ? TestValue{static_cast<double>(i % 40)}
                                    : TestValue{std::int64_t{i % 40}});
    }
  };
  constexpr int kRows = 3000;
  ProfileStore batched, one_by_one;
  Records batch;
  for (int i = 0; i < kRows; ++i) {
    fill(batch, i);
    batch.end_row();
  }
  batch.observe(batched);
  for (int i = 0; i < kRows; ++i) {
    Records row;
    fill(row, i);
    row.end_row();
    row.observe(one_by_one);
  }
  const auto got = batched.take_columns();
  const auto want = one_by_one.take_columns();
  const struct {
    const char* name;
    double distinct;
  } columns[] = {{"few", 7}, {"zero", 2}, {"text", 5}, {"mixed", 30}};
  for (const auto& c : columns) {
    SCOPED_TRACE(c.name);
    const auto g = got->find(c.name);
    const auto w = want->find(c.name);
    ASSERT_TRUE(g && w);
    EXPECT_EQ(g->total_count(), w->total_count());
    EXPECT_EQ(g->null_count(), w->null_count());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g->min_val()),
              std::bit_cast<std::uint64_t>(w->min_val()));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g->max_val()),
              std::bit_cast<std::uint64_t>(w->max_val()));
    const auto estimate = [](ColumnStats& r) {
      return r.sketch().with_sketch([](CardinalitySketch& s) { return s.estimate(); });
    };
    EXPECT_NEAR(estimate(*g), c.distinct, 0.01);
    EXPECT_NEAR(estimate(*w), c.distinct, 0.01);
  }
}

TEST(ObserveBatch, NewColumnsOfABatchHoldTheCodesOfTheirDistinctItems) {
  // Each sketch takes its column's run at once; a batch wider than a few
  // hundred columns keeps repeats in its runs, and a sketch takes a run's
  // codes in sorted blocks. Each column's sketch must hold exactly the codes of
  // its distinct values, after a first pass of new columns and after later
  // passes of old ones, whatever the pattern of repeats: all distinct,
  // repeats from the start, repeats only after a while, a value seen again
  // only in later passes; for a wide batch and a narrow one. In the first
  // pass every row holds the columns in one order; in the second, odd rows
  // hold them backwards; in the third, one row swaps two columns, and in the
  // fourth one row has a null.
  constexpr int kRows = 150;
  for (const int columns : {300, 12}) {
    SCOPED_TRACE(columns);
    const auto value_of = [](int pass, int row, int column) -> std::int64_t {
      switch (column % 5) {
        case 0: return std::int64_t{pass} * kRows + row;    // all distinct
        case 1: return row % 4;                             // repeats at once
        case 2: return row < 100 ? row : row % 37;          // repeats late
        case 3: return pass == 0 ? row : row + kRows / 2;   // overlap across passes
        default: return std::int64_t{row} * 1000 + column;  // the same in every pass
      }
    };
    const int swapped = columns / 2;     // with swapped + 1, in pass 2
    const int nulled = columns * 2 / 3;  // in pass 3
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) names.push_back("c" + std::to_string(c));
    ProfileStore store(test_keys());
    std::vector<std::set<std::uint64_t>> fingerprints(columns);
    for (int pass = 0; pass < 4; ++pass) {
      SCOPED_TRACE(pass);
      Records batch;
      for (int row = 0; row < kRows; ++row) {
        for (int k = 0; k < columns; ++k) {
          int c = pass == 1 && row % 2 == 1 ? columns - 1 - k : k;
          if (pass == 2 && row == 7 && (c == swapped || c == swapped + 1)) c = 2 * swapped + 1 - c;
          if (pass == 3 && row == 9 && c == nulled) {
            batch.add(names[c], NullValue{});
            continue;
          }
          const std::int64_t v = value_of(pass, row, c);
          batch.add(names[c], v);
          fingerprints[c].insert(number_fingerprint(static_cast<double>(v)));
        }
        batch.end_row();
      }
      batch.observe(store);
      const auto map = store.take_columns();
      for (int c = 0; c < columns; ++c) {
        SCOPED_TRACE(names[c]);
        const auto record = map->find(names[c]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->total_count(), static_cast<std::uint64_t>((pass + 1) * kRows));
        record->sketch().with_sketch([&](CardinalitySketch& sketch) {
          sketch.fold_pending();
          std::set<std::uint32_t> want;
          for (const std::uint64_t f : fingerprints[c]) {
            want.insert(internal::sparse_code_from_hash(sip_hash13_u64(sketch.item_key(), f)));
          }
          EXPECT_EQ(sketch.sparse_codes(), std::vector<std::uint32_t>(want.begin(), want.end()));
        });
      }
      store.put_back(map);
    }
  }
}

TEST(ObserveRoutes, SignedZerosInOneCallAreTwoValues) {
  // +0.0 has fingerprint 0; neither it nor -0.0 may be taken for seen
  // before the pass has added it, on any route.
  const struct {
    const char* label;
    std::vector<double> values;
    double distinct;
  } cases[] = {
      {"+0.0 -0.0 +0.0", {0.0, -0.0, 0.0}, 2},
      {"-0.0 +0.0 -0.0", {-0.0, 0.0, -0.0}, 2},
      {"+0.0 only", {0.0, 0.0, 0.0}, 1},
      {"-0.0 then 5.0", {-0.0, -0.0, 5.0}, 2},
  };
  for (const Route route : kAllRoutes) {
    SCOPED_TRACE(route_name(route));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      ProfileStore store(test_keys());
      Records batch;
      for (double v : c.values) {
        batch.add("x", v);
        batch.end_row();
      }
      ColumnIndex index;
      batch.observe(store, index, route);
      const auto record = store.take_columns()->find("x");
      ASSERT_TRUE(record);
      EXPECT_EQ(record->total_count(), c.values.size());
      // At most two items: their codes collide with probability 2^-25.
      EXPECT_NEAR(record->sketch().with_sketch([](CardinalitySketch& s) { return s.estimate(); }),
                  c.distinct, 0.01);
    }
  }
}

TEST(ObserveBatch, ConcurrentPassesAndFlushesCountEveryValueOnce) {
  // Passes write into the map they loaded; a flusher takes maps meanwhile.
  // Summed over every map, each value is counted exactly once.
  ProfileStore store(test_keys());
  constexpr int kPassers = 4;
  constexpr int kBatches = 300;
  const std::string names[] = {"a", "b", "c", "d", "e"};
  const auto taken = take_while_writing(store, kPassers, [&](int p) {
    Records batch;
    for (int i = 0; i < kBatches; ++i) {
      batch.clear();
      for (const auto& name : names) batch.add(name, std::int64_t{p * kBatches + i});
      batch.end_row();
      batch.add(names[i % 5], NullValue{});
      batch.end_row();
      batch.observe(store);
    }
  });
  std::uint64_t total = 0, nulls = 0;
  for (const auto& map : taken) {
    map->for_each([&](std::string_view, const ColumnMap::Record& record) {
      total += record->total_count();
      nulls += record->null_count();
    });
  }
  EXPECT_EQ(total, std::uint64_t{kPassers} * kBatches * 6);
  EXPECT_EQ(nulls, std::uint64_t{kPassers} * kBatches);
}

// One value of a record for observe_record, under test_keys.
RecordValue record_value(std::uint32_t id, const TestValue& value) {
  return testing_support::record_value(test_keys(), id, value);
}

TEST(ObserveRecord, GivesWhatABatchOfTheSameRecordsGives) {
  // Records one at a time through one index (which remembers the items it
  // gave each sketch across records, and binds to the map once) against
  // the same records as one batch. A flush half-way sends the rest into a
  // new map: the index must notice without a load and forget what the old
  // sketches took. Estimates are compared with the truth as above (at most
  // 40 distinct values per column and map).
  const std::string texts[] = {"JFK", "LGA", "EWR", "", "JFK "};
  auto values = [&](int i) {
    // Literal names: the batch keeps views of them.
    std::vector<std::pair<std::string_view, TestValue>> row;
    row.emplace_back("few", std::int64_t{i % 7});
    row.emplace_back("zero", i % 3 == 1 ? -0.0 : 0.0);
    row.emplace_back("text", std::string_view(texts[i % 5]));
    row.emplace_back("mixed", i % 4 == 0   ? TestValue{NullValue{}}
                              : i % 4 == 1 ? TestValue{static_cast<double>(i % 40)}
                                           : TestValue{std::int64_t{i % 40}});
    if (i % 5 == 0) row.emplace_back("fifth", std::int64_t{i});
    return row;
  };
  constexpr int kRows = 3000;
  constexpr int kHalf = 1700;
  ProfileStore single, batched;
  ColumnIndex index;
  std::vector<ProfileStore::MapRef> single_maps, batched_maps;
  for (int part = 0; part < 2; ++part) {
    const int begin = part == 0 ? 0 : kHalf;
    const int end = part == 0 ? kHalf : kRows;
    Records batch;
    for (int i = begin; i < end; ++i) {
      std::vector<RecordValue> record;
      for (const auto& [name, value] : values(i)) {
        record.push_back(record_value(index.intern(name), value));
        batch.add(name, value);
      }
      batch.end_row();
      single.observe_record(index, record);
    }
    batch.observe(batched);
    single_maps.push_back(single.take_columns());
    batched_maps.push_back(batched.take_columns());
  }
  const struct {
    const char* name;
    double distinct[2];
  } columns[] = {{"few", {7, 7}},
                 {"zero", {2, 2}},
                 {"text", {5, 5}},
                 {"mixed", {30, 30}},
                 {"fifth", {340, 260}}};
  for (int part = 0; part < 2; ++part) {
    for (const auto& c : columns) {
      SCOPED_TRACE(std::string(c.name) + (part == 0 ? " first map" : " second map"));
      const auto g = single_maps[part]->find(c.name);
      const auto w = batched_maps[part]->find(c.name);
      ASSERT_TRUE(g && w);
      EXPECT_EQ(g->total_count(), w->total_count());
      EXPECT_EQ(g->null_count(), w->null_count());
      EXPECT_TRUE(testing_support::same_bits(g->min_val(), w->min_val()));
      EXPECT_TRUE(testing_support::same_bits(g->max_val(), w->max_val()));
      const auto estimate = [](ColumnStats& r) {
        return r.sketch().with_sketch([](CardinalitySketch& s) { return s.estimate(); });
      };
      const double tolerance = c.distinct[part] > 100 ? 0.01 * c.distinct[part] : 0.01;
      EXPECT_NEAR(estimate(*g), c.distinct[part], tolerance);
      EXPECT_NEAR(estimate(*g), estimate(*w), 1e-9);
    }
  }
}

TEST(ObserveRecord, KnownItemsAreForgottenWithTheMap) {
  // After the index lets go of its map (unbind, or a take that the next
  // record notices), an item it gave the old sketch must reach the new one.
  for (const bool by_unbind : {false, true}) {
    SCOPED_TRACE(by_unbind ? "unbind" : "take");
    ProfileStore store(test_keys());
    ColumnIndex index;
    const std::uint32_t x = index.intern("x");
    const RecordValue one[] = {record_value(x, std::int64_t{5})};
    for (int i = 0; i < 3; ++i) store.observe_record(index, one);
    const auto first = store.take_columns();
    if (by_unbind) index.unbind();
    store.observe_record(index, one);
    const auto second = store.take_columns();
    for (const auto& map : {first, second}) {
      const auto record = map->find("x");
      ASSERT_TRUE(record);
      EXPECT_NEAR(record->sketch().with_sketch([](CardinalitySketch& s) { return s.estimate(); }),
                  1.0, 0.01);
    }
    EXPECT_EQ(first->find("x")->total_count(), 3u);
    EXPECT_EQ(second->find("x")->total_count(), 1u);
  }
}

// The sparse codes a sketch keyed like `record`'s holds after taking
// `fingerprints`, computed the long way.
std::vector<std::uint32_t> codes_of(ColumnStats& record,
                                    const std::set<std::uint64_t>& fingerprints) {
  const HashKey key =
      record.sketch().with_sketch([](CardinalitySketch& s) { return s.item_key(); });
  std::set<std::uint32_t> codes;
  for (std::uint64_t f : fingerprints) {
    codes.insert(internal::sparse_code_from_hash(sip_hash13_u64(key, f)));
  }
  return {codes.begin(), codes.end()};
}

// The registers of a dense sketch keyed like `record`'s that took
// `fingerprints` one at a time.
std::vector<std::uint32_t> registers_of(ColumnStats& record,
                                        const std::set<std::uint64_t>& fingerprints) {
  const HashKey key =
      record.sketch().with_sketch([](CardinalitySketch& s) { return s.item_key(); });
  CardinalitySketch sketch(key, HashKey{1, 2});
  for (std::uint64_t f : fingerprints) sketch.add_item(f);
  sketch.fold_pending();
  std::vector<std::uint32_t> registers;
  for (std::uint32_t j = 0; j < CardinalitySketch::kRegisterCount; ++j) {
    registers.push_back(sketch.is_dense() ? sketch.register_value(j) : 0);
  }
  return registers;
}

std::vector<std::uint32_t> registers_in(ColumnStats& record) {
  return record.sketch().with_sketch([](CardinalitySketch& s) {
    std::vector<std::uint32_t> registers;
    for (std::uint32_t j = 0; j < CardinalitySketch::kRegisterCount; ++j) {
      registers.push_back(s.register_value(j));
    }
    return registers;
  });
}

// Folds `record`'s sketch and expects it dense or sparse as `dense` says,
// holding exactly what `fingerprints` give: their codes while sparse, the
// registers they raise once dense.
void expect_sketch_of(ColumnStats& record, const std::set<std::uint64_t>& fingerprints,
                      bool dense) {
  const bool is_dense = record.sketch().with_sketch([](CardinalitySketch& s) {
    s.fold_pending();
    return s.is_dense();
  });
  EXPECT_EQ(is_dense, dense);
  if (is_dense) {
    EXPECT_EQ(registers_in(record), registers_of(record, fingerprints));
  } else {
    EXPECT_EQ(record.sketch().with_sketch([](CardinalitySketch& s) { return s.sparse_codes(); }),
              codes_of(record, fingerprints));
  }
}

TEST(ObserveBatch, AnIndexFedManyCallsGivesEverySketchItsWholeStream) {
  // Calls through one index, which remembers across calls what it gave each
  // sketch of the bound map: each sketch must end up with exactly the codes
  // of every distinct value its map was sent. Along the way: a call that
  // fails (its batch is filled and never applied), a call nested in another
  // (filled and applied between the outer one's filling and its
  // application), and flushes, noticed by the next call (take) or told to
  // the index (unbind, as the module does). Columns: a few thousand values
  // (the memory keeps them), a few, all new (the memory is dropped), and
  // one that turns dense (the memory is dropped for good, and most of its
  // items are found not to raise their register).
  constexpr int kRecordsPerCall = 2000;
  constexpr int kCalls = 24;
  struct Column {
    const char* name;
    std::int64_t (*value)(std::uint64_t r, int i);
  };
  const Column columns[] = {
      {"thousands", [](std::uint64_t r, int) { return std::int64_t(r % 3000) * 1'000'003; }},
      {"few", [](std::uint64_t r, int) { return std::int64_t(r >> 40) % 5; }},
      {"new", [](std::uint64_t, int i) { return std::int64_t{i}; }},  // one record in eight
      {"dense", [](std::uint64_t r, int) { return std::int64_t(r >> 20) % 12000; }},
  };
  ProfileStore store(test_keys());
  ColumnIndex index;
  std::vector<std::uint32_t> ids;
  for (const Column& c : columns) ids.push_back(index.intern(c.name));
  std::uint64_t state = 7;
  int serial = 0;
  const auto fill = [&](ColumnBatch& batch, std::vector<std::set<std::uint64_t>>* sent,
                        std::vector<std::uint64_t>* counts) {
    for (int k = 0; k < kRecordsPerCall; ++k, ++serial) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      for (std::size_t c = 0; c < std::size(columns); ++c) {
        if (counts != nullptr) ++(*counts)[c];
        if (c == 2 && serial % 8 != 0) {
          batch.add_null(batch.column_of(ids[c]));
          continue;
        }
        const double v = static_cast<double>(columns[c].value(state, serial));
        batch.add_number(batch.column_of(ids[c]), v);
        if (sent != nullptr) (*sent)[c].insert(number_fingerprint(v));
      }
    }
  };
  std::vector<std::set<std::uint64_t>> sent(std::size(columns));
  std::vector<std::uint64_t> counts(std::size(columns));
  const auto check_and_take = [&](bool by_unbind) {
    if (by_unbind) index.unbind();
    const ProfileStore::MapRef map = store.take_columns();
    for (std::size_t c = 0; c < std::size(columns); ++c) {
      SCOPED_TRACE(columns[c].name);
      const auto record = map->find(columns[c].name);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->total_count(), counts[c]);
      // Items that cannot raise their register never reach the lock.
      expect_sketch_of(*record, sent[c], c == 3);
      sent[c].clear();
      counts[c] = 0;
    }
  };
  for (int call = 0; call < kCalls; ++call) {
    SCOPED_TRACE(call);
    if (call % 5 == 2) {
      ColumnBatch failed(index);
      fill(failed, nullptr, nullptr);  // never applied: observes nothing
    }
    ColumnBatch batch(index);
    fill(batch, &sent, &counts);
    if (call % 4 == 1) {
      ColumnBatch nested(index);
      fill(nested, &sent, &counts);
      store.observe_batch(nested);
    }
    store.observe_batch(batch);
    if (call == 11 || call == 17) check_and_take(call == 17);
  }
  check_and_take(false);
}

TEST(ObserveRecord, DenseSketchesEndWithTheRegistersOfEveryValue) {
  // Records one at a time, the fingerprints of dense sketches hashed
  // together per record (in groups of 64 for a record wider than that) and
  // tested against their registers before the lock: every sketch must end
  // exactly as one fed every value it was sent, codes while sparse and
  // registers once dense. Values repeat, so many are found not to raise.
  for (const int columns : {3, 70}) {
    SCOPED_TRACE(testing::Message() << columns << " columns");
    const int records = columns == 3 ? 30000 : 9000;
    ProfileStore store(test_keys());
    ColumnIndex index;
    std::vector<std::string> names;
    std::vector<std::uint32_t> ids;
    for (int c = 0; c < columns; ++c) {
      names.push_back("r" + std::to_string(c));
      ids.push_back(index.intern(names.back()));
    }
    // Column 0 has a few values and stays sparse; the others turn dense.
    const auto value_of = [](int c, int i) {
      return c == 0 ? static_cast<double>(i % 50) : static_cast<double>((i * 7 + c) % 20000);
    };
    std::vector<std::set<std::uint64_t>> sent(columns);
    for (int i = 0; i < records; ++i) {
      std::vector<RecordValue> record;
      for (int c = 0; c < columns; ++c) {
        const double v = value_of(c, i);
        record.push_back(record_value(ids[c], TestValue{v}));
        sent[c].insert(number_fingerprint(v));
      }
      store.observe_record(index, record);
    }
    const ProfileStore::MapRef map = store.take_columns();
    for (int c = 0; c < columns; ++c) {
      SCOPED_TRACE(names[c]);
      const auto stats = map->find(names[c]);
      ASSERT_TRUE(stats);
      expect_sketch_of(*stats, sent[c], c != 0);
    }
  }
}

TEST(ObserveBatch, EverySketchGetsItsWholeStreamNarrowOrWide) {
  // Each column's fingerprints fed to its sketch as one run, from the
  // column's own run (80 columns) or gathered from a wide batch's one
  // buffer (300): columns that stay sparse and columns that turn dense in
  // the first call. Every sketch must end with exactly the codes or
  // registers of everything its column was sent, however many items were
  // found not to raise a register.
  for (const int columns : {80, 300}) {
    SCOPED_TRACE(testing::Message() << columns << " columns");
    constexpr int kRecordsPerCall = 2000;
    constexpr int kCalls = 4;
    ProfileStore store(test_keys());
    ColumnIndex index;
    std::vector<std::uint32_t> ids;
    std::vector<std::string> names;
    for (int c = 0; c < columns; ++c) {
      names.push_back("w" + std::to_string(c));
      ids.push_back(index.intern(names.back()));
    }
    // Distinct values per column: a few, a few thousand, or every value new.
    const auto distinct = [](int c) -> std::uint64_t {
      return c % 4 == 0 ? 7 : c % 4 == 1 ? 3000 : std::uint64_t{1} << 30;
    };
    std::vector<std::set<std::uint64_t>> sent(columns);
    std::uint64_t state = 11;
    for (int call = 0; call < kCalls; ++call) {
      ColumnBatch batch(index);
      for (int r = 0; r < kRecordsPerCall; ++r) {
        for (int c = 0; c < columns; ++c) {
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          const double v = static_cast<double>((state >> 20) % distinct(c));
          batch.add_number(batch.column_of(ids[c]), v);
          sent[c].insert(number_fingerprint(v));
        }
      }
      store.observe_batch(batch);
    }
    const ProfileStore::MapRef map = store.take_columns();
    for (int c = 0; c < columns; ++c) {
      SCOPED_TRACE(names[c]);
      const auto record = map->find(names[c]);
      ASSERT_TRUE(record);
      EXPECT_EQ(record->total_count(), std::uint64_t{kCalls} * kRecordsPerCall);
      expect_sketch_of(*record, sent[c], c % 4 >= 2);
    }
  }
}

TEST(ObserveBatch, ARunOfManyBlocksLeavesItsCodes) {
  // A run longer than a lock's block goes in a block at a time, each sorted
  // by code while the sketch is sparse. A run of 40,000 items, one in ten of
  // them a new value after the first 256 (4,230 values, new ones all along),
  // stays sparse; one of 40,000 distinct values turns dense within a block
  // and goes on against the registers. Either way the sketch must hold
  // exactly the codes or registers of its values.
  for (const bool all_distinct : {false, true}) {
    SCOPED_TRACE(all_distinct);
    ProfileStore store(test_keys());
    ColumnIndex index;
    const std::uint32_t id = index.intern("long");
    std::set<std::uint64_t> sent;
    ColumnBatch batch(index);
    for (std::uint64_t r = 0; r < 40000; ++r) {
      // After the first 256, one item in ten is a new value and the rest
      // are earlier ones, scattered, so that the batch keeps them all.
      const std::uint64_t k = r - 256;
      const std::uint64_t n = all_distinct || r < 256 ? r
                              : k % 10 == 0           ? 256 + k / 10
                                                      : 256 + (k * 7919) % (k / 10 + 1);
      const double v = static_cast<double>(n) * 1.25;
      batch.add_number(batch.column_of(id), v);
      sent.insert(number_fingerprint(v));
    }
    store.observe_batch(batch);
    const ProfileStore::MapRef map = store.take_columns();
    const auto record = map->find("long");
    ASSERT_TRUE(record);
    expect_sketch_of(*record, sent, all_distinct);
  }
}

TEST(ObserveBatch, LongRunsOfNewColumnsLeaveTheSketchesTheirDistinctValuesMake) {
  // A sketch takes each long run in the order of the items' codes, not of
  // their arrival. Each sketch must still end up exactly as its distinct
  // values make it: the codes of those values while sparse, the registers
  // they raise once dense. Columns: all
  // distinct (dense within the first run), a few thousand values repeated
  // (sparse; its run holds repeats), a few values (a short run), values
  // that overlap from one call to the next, and a column whose run is all
  // distinct but stays sparse. The second call finds every column old.
  constexpr int kColumns = 70;
  constexpr int kRecords = 12'000;
  const auto value_of = [](int call, int r, int c) -> std::optional<double> {
    switch (c % 5) {
      case 0: return static_cast<double>(call * kRecords + r) * 3.5 + c;
      case 1: return static_cast<double>(r % 3000);
      case 2: return static_cast<double>((r + c) % 7);
      case 3: return static_cast<double>((r * 7919) % 1500 + call * 700);
      default: return r < 1100 ? std::optional<double>(r + call * 550) : std::nullopt;
    }
  };
  // Once through batches that count as they go, once through batches that
  // keep raw values.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "counting");
    ProfileStore store(test_keys());
    ColumnIndex index;
    std::vector<std::uint32_t> ids;
    for (int c = 0; c < kColumns; ++c) ids.push_back(index.intern("c" + std::to_string(c)));
    std::vector<std::set<std::uint64_t>> sent(kColumns);
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      ColumnBatch batch(index);
      if (raw) batch.keep_raw_values();
      for (int r = 0; r < kRecords; ++r) {
        for (int c = 0; c < kColumns; ++c) {
          const std::uint32_t column = batch.column_of(ids[c]);
          if (const std::optional<double> v = value_of(call, r, c)) {
            add_value(batch, column, *v, test_keys());
            sent[c].insert(number_fingerprint(*v));
          } else {
            add_value(batch, column, NullValue{}, test_keys());
          }
        }
        if (raw) batch.end_raw_record();
      }
      store.observe_batch(batch);
      const ProfileStore::MapRef map = store.take_columns();
      for (int c = 0; c < kColumns; ++c) {
        SCOPED_TRACE(c);
        const auto record = map->find("c" + std::to_string(c));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->total_count(), static_cast<std::uint64_t>((call + 1) * kRecords));
        expect_sketch_of(*record, sent[c], c % 5 == 0);
      }
      store.put_back(map);
    }
  }
}

TEST(ObserveBatch, NarrowWideAndTurningWideBatchesGiveEachSketchItsValues) {
  // A batch keeps each column's fingerprints in a run of its own until it
  // has more than kLastWideColumns columns; from then on in one buffer,
  // which the pass gathers by stride (records alike) or sorts by column.
  // Whichever way a column's values were kept, possibly partly each way,
  // its sketch must hold exactly the codes of its distinct values and its
  // counts every value. Cases: told the record width up front (wide from the
  // start) or not (turns wide within the first record); records alike, one
  // record missing a column, one record with its columns backwards.
  constexpr std::size_t kWide = ColumnBatch::kLastWideColumns + 44;
  const struct {
    const char* label;
    std::size_t columns;
    bool told;
    int irregular;  // 0: records alike; 1: record 5 lacks a column; 2: record 6 backwards
  } cases[] = {
      {"narrow", 20, true, 0},
      {"narrow, one record short", 20, false, 1},
      {"wide from the start, alike", kWide, true, 0},
      {"wide from the start, one record short", kWide, true, 1},
      {"wide from the start, one record backwards", kWide, true, 2},
      {"turns wide, alike", kWide, false, 0},
      {"turns wide, one record backwards", kWide, false, 2},
  };
  constexpr int kRecords = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProfileStore store(test_keys());
    ColumnIndex index;
    std::vector<std::uint32_t> ids;
    for (std::size_t k = 0; k < c.columns; ++k)
      ids.push_back(index.intern("c" + std::to_string(k)));
    std::vector<std::set<std::uint64_t>> sent(c.columns);
    std::vector<std::uint64_t> counts(c.columns);
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      ColumnBatch batch(index);
      if (c.told) batch.expect_records(kRecords, c.columns);
      for (int r = 0; r < kRecords; ++r) {
        for (std::size_t j = 0; j < c.columns; ++j) {
          const std::size_t k = c.irregular == 2 && r == 6 ? c.columns - 1 - j : j;
          if (c.irregular == 1 && r == 5 && k == c.columns / 2) continue;
          // Column k: k % 3 == 0 all distinct, 1 a few values, 2 repeats
          // across calls.
          const double v = k % 3 == 0   ? call * kRecords + r + 0.5
                           : k % 3 == 1 ? static_cast<double>(r % 4)
                                        : static_cast<double>(r + k);
          batch.add_number(batch.column_of(ids[k]), v);
          sent[k].insert(number_fingerprint(v));
          ++counts[k];
        }
      }
      store.observe_batch(batch);
      const ProfileStore::MapRef map = store.load();
      for (std::size_t k = 0; k < c.columns; ++k) {
        SCOPED_TRACE(k);
        const auto record = map->find("c" + std::to_string(k));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->total_count(), counts[k]);
        const auto codes = record->sketch().with_sketch([](CardinalitySketch& s) {
          s.fold_pending();
          return s.sparse_codes();
        });
        EXPECT_EQ(codes, codes_of(*record, sent[k]));
      }
    }
  }
}

TEST(ObserveRecord, ConcurrentRecordsAndFlushesCountEveryValueOnce) {
  // Each writer has its own index (as each Profiler has); a flusher keeps
  // taking maps, which the writers notice by address, without a lock.
  ProfileStore store(test_keys());
  constexpr int kWriters = 4;
  constexpr int kRecords = 3000;
  const auto taken = take_while_writing(store, kWriters, [&](int w) {
    ColumnIndex index;
    const std::uint32_t a = index.intern("a");
    const std::uint32_t b = index.intern("b");
    for (int i = 0; i < kRecords; ++i) {
      const RecordValue record[] = {
          record_value(a, std::int64_t{w * kRecords + i}),
          record_value(b, i % 2 == 0 ? TestValue{NullValue{}} : TestValue{std::int64_t{i % 9}})};
      store.observe_record(index, record);
    }
  });
  std::uint64_t total = 0, nulls = 0;
  double smallest = kInf;
  for (const auto& map : taken) {
    map->for_each([&](std::string_view, const ColumnMap::Record& record) {
      total += record->total_count();
      nulls += record->null_count();
      smallest = std::min(smallest, record->min_val());
    });
  }
  EXPECT_EQ(total, std::uint64_t{kWriters} * kRecords * 2);
  EXPECT_EQ(nulls, std::uint64_t{kWriters} * kRecords / 2);
  EXPECT_EQ(smallest, 0.0);
}

TEST(ObserveBatch, ARawBatchAppliesWhatACountingBatchApplies) {
  // The same records go into one store through batches that count as they
  // go and into another through batches that keep raw values; every
  // column's counters, extremes (to the bit) and sketch codes must match,
  // in a first call (new columns) and a second (old ones). Layouts: rows
  // alike (each run gathered from its place in every row), then rows that
  // break it in each way a row can (the runs are sorted by column).
  constexpr int kColumns = 300;
  constexpr int kRows = 40;
  const std::string texts[] = {"JFK", "LGA", "", "JFK "};
  const auto value_of = [&](int call, int row, int column) -> TestValue {
    switch (column % 6) {
      case 0: return std::int64_t{call} * kRows + row;  // all distinct
      case 1: return row % 3 == 0 ? TestValue{NullValue{}} : TestValue{double(row % 5)};
      case 2: return row % 2 == 0 ? 0.0 : -0.0;  // first zero stays
      case 3: return std::string_view(texts[row % 4]);
      case 4:
        return row % 4 == 0 ? TestValue{std::string_view(texts[0])}
                            : TestValue{std::int64_t{-row}};  // mixed kinds
      default:
        // Integers no double holds, whose extremes are their nearest
        // doubles, among doubles.
        if (row % 3 == 1) return (std::int64_t{1} << 60) + 1 - row * column;
        return row == 5 ? -std::numeric_limits<double>::infinity() : double(row) / 3;
    }
  };
  // The columns of one row, in order.
  using Layout = std::vector<int> (*)(int row);
  const struct {
    const char* name;
    Layout columns;
  } layouts[] = {
      {"alike",
       [](int) {
         std::vector<int> c(kColumns);
         for (int k = 0; k < kColumns; ++k) c[k] = k;
         return c;
       }},
      {"odd rows backwards",
       [](int row) {
         std::vector<int> c(kColumns);
         for (int k = 0; k < kColumns; ++k) c[k] = row % 2 == 1 ? kColumns - 1 - k : k;
         return c;
       }},
      {"one row lacks a column, one row is empty",
       [](int row) {
         std::vector<int> c;
         if (row == 3) return c;
         for (int k = 0; k < kColumns; ++k) {
           if (row != 7 || k != 123) c.push_back(k);
         }
         return c;
       }},
      {"a later row brings a column",
       [](int row) {
         std::vector<int> c(kColumns - 1);
         for (int k = 0; k < kColumns - 1; ++k) c[k] = k;
         if (row >= 20) c.push_back(kColumns - 1);
         return c;
       }},
      {"one row",
       [](int row) {
         std::vector<int> c;
         if (row != 0) return c;
         for (int k = 0; k < kColumns; ++k) c.push_back(k);
         return c;
       }},
  };
  std::vector<std::string> names;
  for (int c = 0; c < kColumns; ++c) names.push_back("c" + std::to_string(c));
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ProfileStore counted(test_keys()), raw(test_keys());
    ColumnIndex counted_index, raw_index;
    std::vector<std::set<std::uint64_t>> fingerprints(kColumns);
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      ColumnBatch counting(counted_index);
      ColumnBatch keeping(raw_index);
      keeping.keep_raw_values();
      for (int row = 0; row < kRows; ++row) {
        for (const int c : layout.columns(row)) {
          const TestValue value = value_of(call, row, c);
          add_value(counting, counting.column_of(counted_index.intern(names[c])), value,
                    test_keys());
          add_value(keeping, keeping.column_of(raw_index.intern(names[c])), value, test_keys());
          if (const auto* d = std::get_if<double>(&value))
            fingerprints[c].insert(number_fingerprint(*d));
          if (const auto* i = std::get_if<std::int64_t>(&value)) {
            fingerprints[c].insert(integer_fingerprint(test_keys(), *i));
          }
          if (const auto* t = std::get_if<std::string_view>(&value))
            fingerprints[c].insert(text_fingerprint(test_keys(), *t));
        }
        keeping.end_raw_record();
      }
      EXPECT_EQ(keeping.records_alike(), std::string_view(layout.name) == "alike" ||
                                             std::string_view(layout.name) == "one row");
      counted.observe_batch(counting);
      raw.observe_batch(keeping);
    }
    const auto want = counted.take_columns();
    const auto got = raw.take_columns();
    EXPECT_EQ(got->size(), want->size());
    for (int c = 0; c < kColumns; ++c) {
      SCOPED_TRACE(names[c]);
      const auto w = want->find(names[c]);
      const auto g = got->find(names[c]);
      ASSERT_EQ(g == nullptr, w == nullptr);
      if (!g) continue;
      EXPECT_EQ(g->total_count(), w->total_count());
      EXPECT_EQ(g->null_count(), w->null_count());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g->min_val()),
                std::bit_cast<std::uint64_t>(w->min_val()));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(g->max_val()),
                std::bit_cast<std::uint64_t>(w->max_val()));
      for (ColumnStats* record : {g.get(), w.get()}) {
        const auto codes = record->sketch().with_sketch([](CardinalitySketch& s) {
          s.fold_pending();
          return s.sparse_codes();
        });
        EXPECT_EQ(codes, codes_of(*record, fingerprints[c]));
      }
    }
  }
}

// --- passes: every call lands whole in exactly one flush ---------------------

// What a flush read of one column, at the moment it read it.
struct ColumnReading {
  std::uint64_t total = 0;
  double min_val = 0;
  double max_val = 0;
};

// Reads every column of a taken map at once, as a flush does.
std::map<std::string, ColumnReading> read_now(const ColumnMap& map) {
  std::map<std::string, ColumnReading> read;
  map.for_each([&](std::string_view name, const ColumnMap::Record& record) {
    read[std::string(name)] =
        ColumnReading{record->total_count(), record->min_val(), record->max_val()};
  });
  return read;
}

TEST(ProfileStorePasses, EveryPassLandsWholeInExactlyOneFlush) {
  // Writers make passes through every route (a batch of rows, one record
  // through a bound index, summaries), each pass giving its number p to
  // every column of its writer; flushers take the map in a loop and read it
  // at once, as a flush does. Then for every writer, each reading holds
  // either all of a pass's values or none: its columns all have one count,
  // and their extremes span exactly that many consecutive passes. Over all
  // readings and the final one, every column has each pass once.
  constexpr int kWriters = 6;
  constexpr int kFlushers = 2;
  constexpr int kPasses = 1500;
  constexpr int kColumns = 24;
  ProfileStore store(test_keys());
  const auto name_of = [](int w, int k) { return std::to_string(w) + "/" + std::to_string(k); };
  std::atomic<int> writers_left{kWriters};
  std::vector<std::map<std::string, ColumnReading>> readings;
  std::mutex readings_lock;
  std::vector<std::thread> threads;
  for (int f = 0; f < kFlushers; ++f) {
    threads.emplace_back([&] {
      while (writers_left.load(std::memory_order_acquire) > 0) {
        auto read = read_now(*store.take_columns());
        std::lock_guard<std::mutex> lock(readings_lock);
        readings.push_back(std::move(read));
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::string> names;
      for (int k = 0; k < kColumns; ++k) names.push_back(name_of(w, k));
      ColumnIndex index;  // kept bound across flushes: the one-record shortcut
      std::vector<std::uint32_t> ids;
      for (const std::string& name : names) ids.push_back(index.intern(name));
      for (int p = 0; p < kPasses; ++p) {
        const double v = p;
        switch (w % 3) {
          case 0: {
            Records rows;
            for (const std::string& name : names) rows.add(name, TestValue{v});
            rows.end_row();
            rows.observe(store);
            break;
          }
          case 1: {
            std::vector<RecordValue> values;
            for (const std::uint32_t id : ids) {
              values.push_back(RecordValue{id, RecordValue::kNumber, number_fingerprint(v)});
            }
            store.observe_record(index, values);
            break;
          }
          default: {
            std::vector<NamedSummary> summaries;
            for (const std::string& name : names) {
              ColumnSummary summary(test_keys().sketch_keys(name));
              summary.count(1, 0);
              summary.observe_extremes(v, v);
              summary.sketch.add_item(number_fingerprint(v));
              summaries.push_back(NamedSummary{name, std::move(summary)});
            }
            store.merge_summaries(summaries);
            break;
          }
        }
      }
      writers_left.fetch_sub(1, std::memory_order_release);
    });
  }
  for (auto& thread : threads) thread.join();
  readings.push_back(read_now(*store.take_columns()));

  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    std::vector<std::uint64_t> totals(kColumns, 0);
    for (const auto& read : readings) {
      const auto first = read.find(name_of(w, 0));
      if (first == read.end()) {
        for (int k = 1; k < kColumns; ++k) ASSERT_EQ(read.count(name_of(w, k)), 0u);
        continue;
      }
      const ColumnReading& r0 = first->second;
      ASSERT_GT(r0.total, 0u);
      // One writer's passes come in order, so a reading holds a run of them.
      ASSERT_EQ(r0.max_val - r0.min_val + 1, static_cast<double>(r0.total));
      for (int k = 0; k < kColumns; ++k) {
        const auto it = read.find(name_of(w, k));
        ASSERT_NE(it, read.end()) << "a pass split across flushes";
        ASSERT_EQ(it->second.total, r0.total) << "a pass split across flushes";
        ASSERT_EQ(it->second.min_val, r0.min_val);
        ASSERT_EQ(it->second.max_val, r0.max_val);
        totals[k] += it->second.total;
      }
    }
    for (int k = 0; k < kColumns; ++k) EXPECT_EQ(totals[k], std::uint64_t{kPasses}) << k;
  }
}

TEST(ProfileStorePasses, TakeColumnsWaitsForAPassOnTheOldMap) {
  ProfileStore store(test_keys());
  auto pass = std::make_unique<ProfileStore::Pass>(store.begin_pass());
  ColumnMap& old_map = pass->map();
  std::atomic<bool> taken{false};
  std::thread flusher([&] {
    const ProfileStore::MapRef map = store.take_columns();
    EXPECT_EQ(map.get(), &old_map);
    EXPECT_EQ(map->size(), 1u);  // what the pass wrote before it ended
    taken.store(true, std::memory_order_release);
  });
  // The exchange happens at once: a new pass goes to the new map.
  while (store.load().get() == &old_map) std::this_thread::yield();
  {
    const ProfileStore::Pass later = store.begin_pass();
    EXPECT_NE(&later.map(), &old_map);
    EXPECT_NE(&store.begin_pass_on(pass->held()).map(), &old_map);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(taken.load(std::memory_order_acquire));
  old_map.find_or_insert("late", [&] { return old_map.make_record("late"); });
  pass.reset();
  flusher.join();
  EXPECT_TRUE(taken.load());
}

TEST(ProfileStorePasses, PutBackWaitsForPassesOnTheMapItReplaces) {
  ProfileStore store(test_keys());
  store.begin_pass().map().find_or_insert("a", make_stats);
  ProfileStore::MapRef taken = store.take_columns();
  auto pass = std::make_unique<ProfileStore::Pass>(store.begin_pass());
  ColumnMap& replaced = pass->map();
  std::thread undo([&] {
    const ProfileStore::MapRef back = store.put_back(std::move(taken));
    EXPECT_EQ(back.get(), &replaced);
    EXPECT_EQ(back->size(), 1u);  // holds the pass's column: the caller sees it
  });
  while (store.load().get() == &replaced) std::this_thread::yield();
  replaced.find_or_insert("b", make_stats);
  pass.reset();
  undo.join();
  EXPECT_EQ(names_of(*store.take_columns()), std::set<std::string>{"a"});
}

TEST(ProfileStorePasses, RestoreKeepsWhatWasObservedSinceTheTake) {
  // A flush undone while a call without the interpreter lock observed into
  // the map the take installed: both land in the restored profile.
  ProfileStore store(test_keys());
  Records first;
  first.add("a", std::int64_t{1});
  first.add("z", 0.0);
  first.end_row();
  first.observe(store);
  ProfileStore::MapRef taken = store.take_columns();
  Records meanwhile;
  meanwhile.add("a", std::int64_t{5});
  meanwhile.add("b", std::string_view("x"));
  meanwhile.add("z", -0.0);
  meanwhile.end_row();
  meanwhile.observe(store);

  store.restore(std::move(taken));
  const ProfileStore::MapRef back = store.take_columns();
  EXPECT_EQ(names_of(*back), (std::set<std::string>{"a", "b", "z"}));
  const auto a = back->find("a");
  EXPECT_EQ(a->total_count(), 2u);
  EXPECT_EQ(a->min_val(), 1.0);
  EXPECT_EQ(a->max_val(), 5.0);
  EXPECT_NEAR(a->sketch().with_sketch([](CardinalitySketch& s) { return s.estimate(); }), 2.0,
              0.01);
  EXPECT_EQ(back->find("b")->total_count(), 1u);
  // The first zero to arrive stays.
  EXPECT_FALSE(std::signbit(back->find("z")->min_val()));
  // The restored map is current: a later pass writes into it.
  EXPECT_EQ(store.take_columns()->size(), 0u);
}

// --- summaries ----------------------------------------------------------------

// A summary of `values` for column `name`, as a columnar pass makes one.
ColumnSummary summary_of(std::string_view name, const std::vector<TestValue>& values) {
  ColumnSummary summary(test_keys().sketch_keys(name));
  std::vector<std::uint64_t> items;
  for (const TestValue& value : values) {
    summary.count(1, std::holds_alternative<NullValue>(value) ? 1 : 0);
    if (const auto* d = std::get_if<double>(&value)) {
      summary.observe_extremes(*d, *d);
      items.push_back(number_fingerprint(*d));
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
      summary.observe_extremes(static_cast<double>(*i), static_cast<double>(*i));
      items.push_back(integer_fingerprint(test_keys(), *i));
    } else if (const auto* t = std::get_if<std::string_view>(&value)) {
      items.push_back(text_fingerprint(test_keys(), *t));
    }
  }
  summary.sketch.add_items(items.data(), items.size());
  return summary;
}

// The column's figures and its sketch's contents after a fold.
struct ColumnState {
  std::uint64_t total, nulls, min_bits, max_bits;
  bool dense;
  std::vector<std::uint32_t> codes;
  std::vector<std::uint8_t> registers;
  friend bool operator==(const ColumnState&, const ColumnState&) = default;
};
ColumnState state_of(ColumnStats& record) {
  ColumnState state{record.total_count(),
                    record.null_count(),
                    std::bit_cast<std::uint64_t>(record.min_val()),
                    std::bit_cast<std::uint64_t>(record.max_val()),
                    false,
                    {},
                    {}};
  record.sketch().with_sketch([&](CardinalitySketch& s) {
    s.fold_pending();
    state.dense = s.is_dense();
    if (state.dense) {
      state.registers = s.register_values();
    } else {
      state.codes = s.sparse_codes();
    }
  });
  return state;
}

TEST(MergeSummaries, LandsAsTheSameValuesObservedAsRows) {
  // Column values in two parts: the first observed as rows in both stores,
  // the second as rows in one and as a summary in the other. Sparse, dense,
  // and a sparse union that turns dense; big integers, texts, nulls and
  // signed zeros (the first to arrive stays).
  const auto values = [](int column, int begin, int end) {
    std::vector<TestValue> v;
    for (int i = begin; i < end; ++i) {
      switch (column) {
        case 0: v.push_back(i % 7 == 0 ? TestValue{NullValue{}} : TestValue{double(i % 50)}); break;
        case 1: v.push_back((std::int64_t{1} << 62) + 3 * i); break;
        case 2: v.push_back(i % 2 == 0 ? 0.0 : -0.0); break;
        default: v.push_back(std::int64_t{i}); break;
      }
    }
    return v;
  };
  const struct {
    const char* name;
    int column, split, end;
  } cases[] = {
      {"few values", 0, 100, 300},
      {"big integers, sparse", 1, 1000, 2000},
      {"big integers, union turns dense", 1, 3000, 6000},
      {"dense and more", 3, 40000, 60000},
      {"signed zeros", 2, 1, 10},
      {"summary only", 3, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileStore rows_store(test_keys());
    ProfileStore summary_store(test_keys());
    const auto observe = [](ProfileStore& store, const std::vector<TestValue>& v) {
      Records rows;
      for (const TestValue& value : v) {
        rows.add("col", value);
        rows.end_row();
      }
      rows.observe(store);
    };
    observe(rows_store, values(c.column, 0, c.split));
    observe(summary_store, values(c.column, 0, c.split));
    observe(rows_store, values(c.column, c.split, c.end));
    std::vector<NamedSummary> summaries;
    summaries.push_back(NamedSummary{"col", summary_of("col", values(c.column, c.split, c.end))});
    summary_store.merge_summaries(summaries);
    const auto want = rows_store.take_columns()->find("col");
    const auto got = summary_store.take_columns()->find("col");
    ASSERT_TRUE(want && got);
    EXPECT_TRUE(state_of(*got) == state_of(*want));
  }
}

TEST(MergeSummaries, ARepeatedNameAndAnEmptySummary) {
  ProfileStore store(test_keys());
  std::vector<NamedSummary> summaries;
  summaries.push_back(NamedSummary{"a", summary_of("a", {1.0, 2.0})});
  summaries.push_back(NamedSummary{"empty", summary_of("empty", {})});
  summaries.push_back(NamedSummary{"a", summary_of("a", {3.0, NullValue{}})});
  store.merge_summaries(summaries);
  const auto map = store.take_columns();
  EXPECT_EQ(names_of(*map), std::set<std::string>{"a"});  // no values: no column
  const auto a = map->find("a");
  EXPECT_EQ(a->total_count(), 4u);
  EXPECT_EQ(a->null_count(), 1u);
  EXPECT_EQ(a->min_val(), 1.0);
  EXPECT_EQ(a->max_val(), 3.0);
  EXPECT_EQ(a->sketch().with_sketch([](CardinalitySketch& s) {
    s.fold_pending();
    return s.sparse_entries();
  }),
            3u);  // 1.0, 2.0 and 3.0
}

TEST(MergeSummaries, ASummaryKeyedForAnotherColumnWritesNothing) {
  ProfileStore store(test_keys());
  std::vector<NamedSummary> summaries;
  summaries.push_back(NamedSummary{"a", summary_of("a", {1.0})});
  summaries.push_back(NamedSummary{"b", summary_of("not b", {2.0})});
  EXPECT_THROW(store.merge_summaries(summaries), std::invalid_argument);
  std::vector<NamedSummary> other_profile;
  other_profile.push_back(
      NamedSummary{"a", ColumnSummary(ProfileKeys::from_root(HashKey{1, 2}).sketch_keys("a"))});
  other_profile.back().summary.count(1, 1);
  EXPECT_THROW(store.merge_summaries(other_profile), std::invalid_argument);
  EXPECT_EQ(store.take_columns()->size(), 0u);
}

}  // namespace
}  // namespace vorel
