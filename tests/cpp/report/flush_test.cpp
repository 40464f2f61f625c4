#include "report/flush.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vorel {
namespace {

TEST(CardinalityCount, RoundsHalfAwayAndSaturates) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    double estimate;
    std::uint64_t count;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {0.4, 0},
      {0.49, 0},
      {0.5, 1},
      {1.00000002980232, 1},
      {2.5, 3},
      {4096.500081395098, 4097},
      {-3.0, 0},
      {std::nan(""), 0},
      {18446744073709549568.0, 18446744073709549568ULL},  // largest double below 2^64
      {18446744073709551616.0, kMax},                     // 2^64
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.estimate);
    EXPECT_EQ(cardinality_count(c.estimate), c.count);
  }
}

TEST(Flush, ReportsAndEmptiesTheStore) {
  ProfileStore store;
  EXPECT_EQ(flush(store), "{}");

  RowBatch batch;
  batch.add("x", std::int64_t{1});
  batch.end_row(false);
  store.observe_rows(batch);
  EXPECT_EQ(flush(store),
            R"({"x":{"total_count":1,"null_count":0,"min_val":1.0,"max_val":1.0,)"
            R"("estimated_cardinality":1}})");
  EXPECT_EQ(flush(store), "{}");

  batch.clear();
  batch.add("x", NullValue{});
  batch.end_row(false);
  store.observe_rows(batch);
  EXPECT_EQ(flush(store),
            R"({"x":{"total_count":1,"null_count":1,"min_val":null,"max_val":null,)"
            R"("estimated_cardinality":0}})");
}

TEST(Flush, InfiniteExtremesArePresentButWrittenAsNull) {
  ProfileStore store;
  RowBatch batch;
  batch.add("up", std::numeric_limits<double>::infinity());
  batch.end_row(false);
  batch.add("up", 2.0);
  batch.end_row(false);
  store.observe_rows(batch);
  EXPECT_EQ(flush(store),
            R"({"up":{"total_count":2,"null_count":0,"min_val":2.0,"max_val":null,)"
            R"("estimated_cardinality":2}})");
}

TEST(Flush, NoCarryOverBetweenProfiles) {
  ProfileStore store;
  RowBatch batch;
  batch.add("A", std::string_view("a"));
  batch.end_row(false);
  store.observe_rows(batch);
  flush(store);
  batch.clear();
  batch.add("B", std::string_view("b"));
  batch.end_row(false);
  store.observe_rows(batch);
  EXPECT_EQ(flush(store),
            R"({"B":{"total_count":1,"null_count":0,"min_val":null,"max_val":null,)"
            R"("estimated_cardinality":1}})");
}

TEST(Flush, AProfilePutBackIsReportedAgainTheSame) {
  // Reading a report folds each sketch's pending codes; a profile put back
  // after that (a report the caller could not deliver) reports the same.
  // Enough distinct values to leave codes pending in a sparse sketch, and a
  // column past the switch to dense registers.
  ProfileStore store;
  RowBatch batch;
  for (std::int64_t i = 0; i < 20000; ++i) {
    if (i < 300) batch.add("sparse", i);
    batch.add("dense", i);
    batch.add("text", std::string_view(i % 2 == 0 ? "even" : "odd"));
    batch.end_row(false);
  }
  store.observe_rows(batch);

  TakenProfile first = take_profile(store);
  EXPECT_EQ(flush(store), "{}");  // the take left an empty map behind
  store.put_back(std::move(first.columns));
  const std::string again = flush(store);
  EXPECT_EQ(again, first.text);
  EXPECT_NE(again.find(R"("text":{"total_count":20000,)"), std::string::npos);
  EXPECT_EQ(flush(store), "{}");
}

}  // namespace
}  // namespace vorel
