#include "report/flush.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "report/json_writer.h"

namespace vorel {

std::uint64_t cardinality_count(double estimate) {
  const double rounded = std::round(estimate);
  if (rounded > 18446744073709549568.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (rounded >= 0.0) return static_cast<std::uint64_t>(rounded);
  return 0;  // negative, or NaN (every comparison with NaN is false)
}

namespace {

// The column's report fields except the estimate, read without sketch_lock.
ColumnReport read_counters(const ColumnStats& stats) {
  ColumnReport report;
  const double min_val = stats.min_val();
  const double max_val = stats.max_val();
  report.total_count = stats.total_count();
  report.null_count = stats.null_count();
  // Still at its starting infinity means no number reached the column. A
  // stored +inf maximum or -inf minimum is present; the encoder writes null.
  if (min_val < std::numeric_limits<double>::infinity()) report.min_val = min_val;
  if (max_val > -std::numeric_limits<double>::infinity()) report.max_val = max_val;
  return report;
}

}  // namespace

TakenProfile take_profile(ProfileStore& store) {
  ProfileStore::MapRef taken = store.take_columns();
  // Each column is written as it is read, in the map's order: no copy of
  // the names and reports is made in between. Names are given room for a typical
  // length; a longer one grows the text.
  constexpr std::size_t kNameBytesAllowed = 24;
  const std::size_t columns = taken->size();
  ReportWriter writer(columns, columns * kNameBytesAllowed);
  taken->for_each([&writer](std::string_view name, const ColumnMap::Record& record) {
    ColumnReport report = read_counters(*record);
    // sketch_lock is held for the estimate only; the report is a plain value
    // from then on.
    const double estimate =
        record->sketch().with_sketch([](CardinalitySketch& sketch) { return sketch.estimate(); });
    report.estimated_cardinality = cardinality_count(estimate);
    writer.add(name, report);
  });
  return TakenProfile{writer.finish(), std::move(taken)};
}

}  // namespace vorel
