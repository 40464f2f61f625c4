// ColumnReport: what flush hands to the JSON encoder for one column.
//
// A plain value read out of one column's statistics; it keeps no reference
// to them.
#pragma once

#include <cstdint>
#include <optional>

namespace vorel {

struct ColumnReport {
  std::uint64_t total_count = 0;
  std::uint64_t null_count = 0;
  std::optional<double> min_val;  // absent when no number was seen
  std::optional<double> max_val;
  std::uint64_t estimated_cardinality = 0;
};

}  // namespace vorel
