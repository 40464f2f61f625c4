// The observe pass: rows into the store's current map.
#include "profile/profile_store.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vorel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RowBatch, LaterDuplicateNameWins) {
  RowBatch batch;
  batch.add("a", std::int64_t{1});
  batch.add("b", std::int64_t{2});
  batch.add("a", std::int64_t{3});
  batch.end_row(/*names_may_repeat=*/true);
  batch.add("a", std::int64_t{4});
  batch.end_row(false);
  ASSERT_EQ(batch.row_count(), 2u);
  const Row first = batch.row(0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].name, "b");
  EXPECT_EQ(first[1].name, "a");
  EXPECT_EQ(std::get<std::int64_t>(first[1].value), 3);
  EXPECT_EQ(batch.row(1).size(), 1u);
}

TEST(RowBatch, DiscardOpenRowKeepsClosedRows) {
  RowBatch batch;
  batch.add("a", NullValue{});
  batch.end_row(false);
  batch.add("b", NullValue{});
  batch.discard_open_row();
  EXPECT_EQ(batch.row_count(), 1u);
  EXPECT_EQ(batch.entries().size(), 1u);
}

TEST(ObserveRows, AbsenceIsNotANull) {
  ProfileStore store;
  RowBatch batch;
  batch.add("a", std::int64_t{1});
  batch.end_row(false);
  batch.add("a", NullValue{});
  batch.add("b", std::string_view("x"));
  batch.end_row(false);
  store.observe_rows(batch);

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

TEST(ObserveRows, EmptyBatchAndEmptyRowsChangeNothing) {
  ProfileStore store;
  RowBatch batch;
  store.observe_rows(batch);
  batch.end_row(false);
  batch.end_row(false);
  store.observe_rows(batch);
  EXPECT_EQ(store.take_columns()->size(), 0u);
}

TEST(ProfileStore, PutBackReinstallsTheTakenMap) {
  ProfileStore store;
  RowBatch batch;
  batch.add("a", std::int64_t{1});
  batch.end_row(false);
  store.observe_rows(batch);

  ProfileStore::MapRef taken = store.take_columns();
  const ColumnMap* taken_address = taken.get();
  const ColumnMap* installed = store.load().get();
  const ProfileStore::MapRef replaced = store.put_back(std::move(taken));
  EXPECT_EQ(replaced.get(), installed);  // the empty map the take installed
  EXPECT_EQ(replaced->size(), 0u);
  EXPECT_EQ(store.load().get(), taken_address);

  // Later passes write into the map that was put back.
  store.observe_rows(batch);
  const auto record = store.take_columns()->find("a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->total_count(), 2u);
}

TEST(ObserveRows, ColumnsAreFoundByTheirBytesWhereverTheNamesLive) {
  // The pass remembers the record found for a name view; a view must never
  // be taken for another name because of where it points. One buffer gives
  // "ab", "abc" and "b" (shared start, different lengths; same bytes as
  // another buffer's name at another address); rows change their key order
  // and leave keys out, so names move between positions.
  const std::string buffer = "abcab";
  const std::string other_ab = "ab";
  const std::string_view ab(buffer.data(), 2);
  const std::string_view abc(buffer.data(), 3);
  const std::string_view b(buffer.data() + 1, 1);
  const std::string_view ab_again(buffer.data() + 3, 2);
  RowBatch batch;
  const std::vector<std::vector<std::string_view>> rows = {
      {ab, abc, b}, {ab, abc, b}, {abc, ab, b}, {b, other_ab}, {ab_again, abc}, {abc},
      {other_ab, b, abc}, {ab, abc, b},
  };
  for (const auto& names : rows) {
    for (std::string_view name : names) batch.add(name, std::int64_t{1});
    batch.end_row(false);
  }
  ProfileStore store;
  store.observe_rows(batch);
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

TEST(ObserveRows, ABufferReusedForOtherBytesIsAnotherColumn) {
  // A caller may reuse a name's buffer between passes; the second pass must
  // see the new bytes, not the column the old bytes named.
  std::string name = "aa";
  RowBatch batch;
  ProfileStore store;
  for (const char* text : {"aa", "bb", "aa"}) {
    name.replace(0, 2, text);
    batch.clear();
    batch.add(name, std::int64_t{1});
    batch.end_row(false);
    batch.add(name, NullValue{});
    batch.end_row(false);
    store.observe_rows(batch);
  }
  const auto map = store.take_columns();
  EXPECT_EQ(map->size(), 2u);
  ASSERT_TRUE(map->find("aa") && map->find("bb"));
  EXPECT_EQ(map->find("aa")->total_count(), 4u);
  EXPECT_EQ(map->find("aa")->null_count(), 2u);
  EXPECT_EQ(map->find("bb")->total_count(), 2u);
}

TEST(ObserveRows, ABatchOfRepeatsGivesWhatOneRowAtATimeGives) {
  // A batch skips the sketch for values it has already given a column; one
  // row at a time never does. Counters and extremes must match exactly, and
  // each estimate must be the column's true distinct count. The stores draw
  // random keys, so the estimates are compared with the truth: at most 30
  // distinct values per column, all in the sparse list of 2^25 indexes,
  // where two of them share a code with probability below 30^2 / 2^26
  // (1.4e-5) per column, and only such a collision moves the estimate.
  const std::string texts[] = {"JFK", "LGA", "EWR", "", "JFK "};
  auto fill = [&](RowBatch& batch, int i) {
    batch.add("few", std::int64_t{i % 7});
    batch.add("zero", i % 3 == 1 ? -0.0 : 0.0);  // +0.0, -0.0, +0.0, ...
    batch.add("text", std::string_view(texts[i % 5]));
    if (i % 4 == 0) {
      batch.add("mixed", NullValue{});
    } else {
      // i % 40 for i not a multiple of 4: 30 values, as Float or Int.
      batch.add("mixed", i % 4 == 1 ? RowValue{static_cast<double>(i % 40)}
                                     : RowValue{std::int64_t{i % 40}});
    }
  };
  constexpr int kRows = 3000;
  ProfileStore batched, one_by_one;
  RowBatch batch;
  for (int i = 0; i < kRows; ++i) {
    fill(batch, i);
    batch.end_row(false);
  }
  batched.observe_rows(batch);
  for (int i = 0; i < kRows; ++i) {
    RowBatch row;
    fill(row, i);
    row.end_row(false);
    one_by_one.observe_rows(row);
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
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g->min_val()), std::bit_cast<std::uint64_t>(w->min_val()));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g->max_val()), std::bit_cast<std::uint64_t>(w->max_val()));
    const auto estimate = [](ColumnStats& r) {
      return r.with_sketch([](CardinalitySketch& s) { return s.estimate(); });
    };
    EXPECT_NEAR(estimate(*g), c.distinct, 0.01);
    EXPECT_NEAR(estimate(*w), c.distinct, 0.01);
  }
}

TEST(ObserveRows, SignedZerosInOneBatchAreTwoValues) {
  // +0.0 has fingerprint 0; neither it nor -0.0 may be taken for seen
  // before the pass has added it.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProfileStore store;
    RowBatch batch;
    for (double v : c.values) {
      batch.add("x", v);
      batch.end_row(false);
    }
    store.observe_rows(batch);
    const auto record = store.take_columns()->find("x");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->total_count(), c.values.size());
    // At most two items: their codes collide with probability 2^-25.
    EXPECT_NEAR(record->with_sketch([](CardinalitySketch& s) { return s.estimate(); }),
                c.distinct, 0.01);
  }
}

TEST(ObserveRows, ConcurrentPassesAndFlushesCountEveryValueOnce) {
  // Passes write into the map they loaded; a flusher takes maps meanwhile.
  // Summed over every map, each value is counted exactly once.
  ProfileStore store;
  constexpr int kPassers = 4;
  constexpr int kBatches = 300;
  const std::string names[] = {"a", "b", "c", "d", "e"};
  std::atomic<bool> done{false};
  std::vector<ProfileStore::MapRef> taken;
  std::thread flusher([&] {
    while (!done.load(std::memory_order_acquire)) taken.push_back(store.take_columns());
  });
  std::vector<std::thread> passers;
  for (int p = 0; p < kPassers; ++p) {
    passers.emplace_back([&, p] {
      RowBatch batch;
      for (int i = 0; i < kBatches; ++i) {
        batch.clear();
        for (const auto& name : names) batch.add(name, std::int64_t{p * kBatches + i});
        batch.end_row(false);
        batch.add(names[i % 5], NullValue{});
        batch.end_row(false);
        store.observe_rows(batch);
      }
    });
  }
  for (auto& passer : passers) passer.join();
  done.store(true, std::memory_order_release);
  flusher.join();
  taken.push_back(store.take_columns());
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

}  // namespace
}  // namespace vorel
