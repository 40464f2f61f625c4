// ColumnReport and ReportMap: what flush hands to the JSON encoder.
//
// A ColumnReport is a plain value read out of one column's statistics; it
// keeps no reference to them. The report map owns copies of the names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorel {

struct ColumnReport {
  std::uint64_t total_count = 0;
  std::uint64_t null_count = 0;
  std::optional<double> min_val;  // absent when no number was seen
  std::optional<double> max_val;
  std::uint64_t estimated_cardinality = 0;
};

// Column name (UTF-8) to its report, in the order the entries were added
// (for flush, the order in which it visits the column map), which is not
// part of any contract. The caller adds each name once: flush reads every
// column of a map once, and a map holds a name once, so nothing here needs
// looking up, and no name is hashed again.
class ReportMap {
 public:
  using Entry = std::pair<std::string, ColumnReport>;

  void reserve(std::size_t count) { entries_.reserve(count); }
  // Precondition: `name` is not in the map yet.
  void emplace(std::string name, const ColumnReport& report) {
    entries_.emplace_back(std::move(name), report);
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace vorel
