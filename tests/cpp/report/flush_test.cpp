#include "report/flush.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profile/observe_support.h"
#include "profile/profile_test_support.h"
#include "report/json_writer.h"

namespace vorel {
namespace {

using testing_support::NullValue;
using testing_support::Records;
using testing_support::test_keys;
using testing_support::TestValue;

// The report text of the profile taken out of `store`.
std::string flush(ProfileStore& store) { return take_profile(store).text; }

// The text of one column's report.
std::string report_of(std::string_view name, const ColumnReport& report) {
  ReportWriter writer(1, name.size());
  writer.add(name, report);
  return writer.finish();
}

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

// What flush adds to the encoder: the figures it reads from the store, and
// that it empties the store. The text of given figures is json_writer_test's
// concern, so each case's expected report is encoded by the same encoder.
// Every case runs on a store that already reported and flushed another
// column, which must not show up again.
TEST(Flush, ReportsTheFiguresAndEmptiesTheStore) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* label;
    std::vector<TestValue> values;  // one record each, all in column "x"
    std::optional<ColumnReport> expected;
  } cases[] = {
      {"nothing observed", {}, std::nullopt},
      {"one integer", {std::int64_t{1}}, ColumnReport{1, 0, 1.0, 1.0, 1}},
      {"one null", {NullValue{}}, ColumnReport{1, 1, std::nullopt, std::nullopt, 0}},
      {"floats, a null and an integer",
       {0.5, NullValue{}, std::int64_t{100}},
       ColumnReport{3, 1, 0.5, 100.0, 2}},
      {"texts have no extremes",
       {std::string_view("a"), std::string_view("b"), std::string_view("a")},
       ColumnReport{3, 0, std::nullopt, std::nullopt, 2}},
      // Present, so the minimum stays 2.0; the encoder writes it as null.
      {"infinite maximum", {kInf, 2.0}, ColumnReport{2, 0, 2.0, kInf, 2}},
      {"infinite minimum", {-kInf, std::int64_t{-3}}, ColumnReport{2, 0, -kInf, -3.0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ProfileStore store(test_keys());
    Records batch;
    batch.add("earlier", std::int64_t{7});
    batch.end_row();
    batch.observe(store);
    ASSERT_NE(flush(store), "{}");

    batch.clear();
    for (const TestValue& value : c.values) {
      batch.add("x", value);
      batch.end_row();
    }
    batch.observe(store);
    EXPECT_EQ(flush(store), c.expected ? report_of("x", *c.expected) : "{}");
    EXPECT_EQ(flush(store), "{}");
  }
}

TEST(Flush, AProfilePutBackIsReportedAgainTheSame) {
  // Reading a report folds each sketch's pending codes; a profile put back
  // after that (a report the caller could not deliver) reports the same.
  // Enough distinct values to leave codes pending in a sparse sketch, and a
  // column past the switch to dense registers.
  ProfileStore store(test_keys());
  Records batch;
  for (std::int64_t i = 0; i < 20000; ++i) {
    if (i < 300) batch.add("sparse", i);
    batch.add("dense", i);
    batch.add("text", std::string_view(i % 2 == 0 ? "even" : "odd"));
    batch.end_row();
  }
  batch.observe(store);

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
