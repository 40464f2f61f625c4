#include "profile/column_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "profile/column_batch.h"
#include "profile/profile_test_support.h"

namespace vorel {
namespace {

using testing_support::same_bits;
using testing_support::test_keys;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ColumnStats, CountsAndExtremes) {
  const struct {
    const char* label;
    std::vector<RowValue> values;
    std::uint64_t nulls;
    double min_val, max_val;
  } cases[] = {
      {"empty", {}, 0, kInf, -kInf},
      {"null only", {NullValue{}, NullValue{}}, 2, kInf, -kInf},
      {"strings leave extremes alone", {std::string_view("x"), NullValue{}}, 1, kInf, -kInf},
      {"int and float meet", {std::int64_t{5}, 5.0, 5.0, std::string_view("5")}, 0, 5.0, 5.0},
      {"+0.0 first stays", {0.0, -0.0}, 0, 0.0, 0.0},
      {"-0.0 first stays", {-0.0, 0.0}, 0, -0.0, -0.0},
      {"int beyond 2^53 rounds to even",
       {std::int64_t{9007199254740993}},
       0,
       9007199254740992.0,
       9007199254740992.0},
      {"int64 max",
       {std::numeric_limits<std::int64_t>::max()},
       0,
       9223372036854775808.0,
       9223372036854775808.0},
      {"+inf only", {kInf}, 0, kInf, kInf},
      {"-inf only", {-kInf}, 0, -kInf, -kInf},
      {"mixed", {std::int64_t{-3}, 2.5, NullValue{}, std::int64_t{7}, -kInf}, 1, -kInf, 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ColumnStats stats(HashKey{1, 2}, HashKey{3, 4});
    for (const auto& v : c.values) stats.observe_value(v, test_keys());
    EXPECT_EQ(stats.total_count(), c.values.size());
    EXPECT_EQ(stats.null_count(), c.nulls);
    EXPECT_TRUE(same_bits(stats.min_val(), c.min_val)) << stats.min_val();
    EXPECT_TRUE(same_bits(stats.max_val(), c.max_val)) << stats.max_val();
  }
}

// The sketch state both records reached, for comparison: the codes while
// sparse, every register once dense.
std::vector<std::uint32_t> sketch_state(ColumnStats& stats) {
  return stats.with_sketch([](CardinalitySketch& sketch) {
    sketch.fold_pending();
    if (!sketch.is_dense()) return sketch.sparse_codes();
    std::vector<std::uint32_t> registers;
    for (std::uint32_t j = 0; j < CardinalitySketch::kRegisterCount; ++j) {
      registers.push_back(sketch.register_value(j));
    }
    return registers;
  });
}

TEST(ColumnStats, BatchedValuesLeaveTheSameRecord) {
  // One record fed every value, one fed the same values gathered in
  // ColumnBatches of several sizes (which keep a repeated fingerprint once
  // per batch, and add counts and extremes once per batch), both with the
  // same keys: counters, extremes and the sketch (codes or registers) must
  // end exactly alike. So must a third fed the batches' fingerprints with
  // their item hashes computed outside the lock (every other one, and every
  // one once the sketch says it takes them), as a pass feeds a dense sketch.
  auto stream = [](int n, auto value_of) {
    std::vector<RowValue> values;
    for (int i = 0; i < n; ++i) values.push_back(value_of(i));
    return values;
  };
  static const std::string texts[] = {"", "5", "a", std::string("a\0", 2), "carrier"};
  const struct {
    const char* label;
    std::vector<RowValue> values;
    std::uint64_t distinct;  // sparse codes expected; 0: not checked (dense)
  } cases[] = {
      {"signed zeros (fingerprint 0 and its neighbour)",
       {0.0, -0.0, 0.0, std::int64_t{0}, -0.0, NullValue{}, 0.0},
       2},
      {"edge fingerprints, repeated",
       stream(60,
              [](int i) -> RowValue {
                switch (i % 10) {
                  case 0: return 0.0;
                  case 1: return -0.0;
                  case 2: return kInf;
                  case 3: return -kInf;
                  case 4: return std::numeric_limits<std::int64_t>::max();
                  case 5: return std::numeric_limits<std::int64_t>::min();
                  case 6: return std::int64_t{5};
                  case 7: return 5.0;  // same fingerprint as Int 5
                  case 8: return std::string_view(texts[i % 5]);
                  default: return NullValue{};
                }
              }),
       0},
      {"few values, many repeats",
       stream(10000,
              [](int i) -> RowValue {
                if (i % 3 == 0) return std::string_view(texts[i % 5]);
                return std::int64_t{i % 7};
              }),
       12},
      {"more values than slots, repeated",
       stream(9000, [](int i) -> RowValue { return std::int64_t{i % 3000}; }), 0},
      {"dense, repeated", stream(40000, [](int i) -> RowValue { return (i % 12000) * 0.5; }), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ColumnStats every(HashKey{1, 2}, HashKey{3, 4});
    ColumnStats skipping(HashKey{1, 2}, HashKey{3, 4});
    ColumnStats hashing(HashKey{1, 2}, HashKey{3, 4});
    for (const auto& v : c.values) every.observe_value(v, test_keys());
    std::size_t fed = 0;
    ColumnIndex index;
    const std::uint32_t id = index.intern("c");
    std::size_t next = 0;
    for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, c.values.size()}) {
      ColumnBatch batch(index);
      for (; next < c.values.size() && size > 0; ++next, --size) {
        batch.add_value(batch.column_of(id), c.values[next], test_keys());
      }
      for (const ColumnBatch::Column& column : batch.columns()) {
        skipping.add_counts(column.total_count, column.null_count);
        skipping.observe_extremes(column.min_val, column.max_val);
      }
      for (std::uint32_t column = 0; column < batch.columns().size(); ++column) {
        for (const std::uint64_t fingerprint : batch.items(column)) {
          skipping.add_to_sketch(fingerprint);
          if (hashing.takes_hashes() || ++fed % 2 == 0) {
            hashing.add_hashed_to_sketch(fingerprint, hashing.item_hash(fingerprint));
          } else {
            hashing.add_to_sketch(fingerprint);
          }
        }
      }
    }
    EXPECT_EQ(skipping.total_count(), every.total_count());
    EXPECT_EQ(skipping.null_count(), every.null_count());
    EXPECT_TRUE(same_bits(skipping.min_val(), every.min_val())) << skipping.min_val();
    EXPECT_TRUE(same_bits(skipping.max_val(), every.max_val())) << skipping.max_val();
    const auto state = sketch_state(skipping);
    EXPECT_EQ(state, sketch_state(every));
    EXPECT_EQ(sketch_state(hashing), state);
    EXPECT_EQ(hashing.takes_hashes(),
              hashing.with_sketch([](CardinalitySketch& s) { return s.is_dense(); }));
    if (c.distinct != 0) {
      EXPECT_EQ(state.size(), c.distinct);
    }
    const double estimate = skipping.with_sketch([](CardinalitySketch& s) { return s.estimate(); });
    EXPECT_EQ(estimate, every.with_sketch([](CardinalitySketch& s) { return s.estimate(); }));
  }
}

TEST(ColumnStats, ConcurrentUpdatesLoseNothingAndConverge) {
  ColumnStats stats(HashKey{1, 2}, HashKey{3, 4});
  constexpr int kThreads = 8;
  constexpr int kValues = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kValues; ++i) {
        switch (i % 4) {
          case 0: stats.observe_value(NullValue{}, test_keys()); break;
          case 1: stats.observe_value(std::int64_t{t * kValues + i}, test_keys()); break;
          case 2: stats.observe_value(-static_cast<double>(t * kValues + i), test_keys()); break;
          default: stats.observe_value(std::string_view("text"), test_keys()); break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stats.total_count(), std::uint64_t{kThreads} * kValues);
  EXPECT_EQ(stats.null_count(), std::uint64_t{kThreads} * kValues / 4);
  // Largest int: thread 7, the last i with i % 4 == 1; smallest: its negative
  // counterpart with i % 4 == 2.
  EXPECT_EQ(stats.max_val(), static_cast<double>((kThreads - 1) * kValues + kValues - 3));
  EXPECT_EQ(stats.min_val(), -static_cast<double>((kThreads - 1) * kValues + kValues - 2));
}

TEST(ColumnStats, ThreadsFeedingADenseSketchLeaveWhatOneThreadLeaves) {
  // Once dense, a fingerprint whose register already holds its rank is
  // dropped without the lock, while other threads raise registers of the
  // same words. Threads feeding overlapping streams, hashed and unhashed,
  // from before the switch to dense on, must leave the registers one thread
  // leaves with every value.
  constexpr int kThreads = 6;
  constexpr int kValues = 30000;
  auto value_of = [](int t, int i) { return std::int64_t{(t * 7919 + i * 3) % 50000}; };
  // The reference goes straight into the sketch, past ColumnStats.
  ColumnStats alone(HashKey{5, 6}, HashKey{7, 8});
  alone.with_sketch([&value_of](CardinalitySketch& sketch) {
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kValues; ++i) {
        sketch.add_item(number_fingerprint(static_cast<double>(value_of(t, i))));
      }
    }
  });
  for (int round = 0; round < 3; ++round) {
    ColumnStats shared(HashKey{5, 6}, HashKey{7, 8});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&shared, &value_of, t] {
        for (int i = 0; i < kValues; ++i) {
          const auto fingerprint = number_fingerprint(static_cast<double>(value_of(t, i)));
          if (shared.takes_hashes() && (i + t) % 3 != 0) {
            shared.add_hashed_to_sketch(fingerprint, shared.item_hash(fingerprint));
          } else {
            shared.add_to_sketch(fingerprint);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(shared.takes_hashes());
    EXPECT_EQ(sketch_state(shared), sketch_state(alone));
  }
}

TEST(ColumnStats, TwoThreadsOnAFreshRecord) {
  for (int round = 0; round < 200; ++round) {
    ColumnStats stats(HashKey{1, 2}, HashKey{3, 4});
    std::thread a([&] { stats.observe_value(1.0, test_keys()); });
    std::thread b([&] { stats.observe_value(2.0, test_keys()); });
    a.join();
    b.join();
    ASSERT_EQ(stats.min_val(), 1.0);
    ASSERT_EQ(stats.max_val(), 2.0);
  }
}

}  // namespace
}  // namespace vorel
