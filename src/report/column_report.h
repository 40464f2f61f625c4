// ColumnReport and ReportMap: what flush hands to the JSON encoder.
//
// A ColumnReport is a plain value read out of one column's statistics; it
// keeps no reference to them. The report map owns copies of the names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "profile/fx_hash.h"

namespace vorel {

struct ColumnReport {
  std::uint64_t total_count = 0;
  std::uint64_t null_count = 0;
  std::optional<double> min_val;  // absent when no number was seen
  std::optional<double> max_val;
  std::uint64_t estimated_cardinality = 0;
};

// Column name (UTF-8) to its report. Iteration order is the table's own and
// is not part of any contract.
using ReportMap =
    std::unordered_map<std::string, ColumnReport, FxHasher, std::equal_to<>>;

}  // namespace vorel
