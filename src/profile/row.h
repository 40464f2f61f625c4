// Row and RowValue: converted records, as the profiling core consumes them.
//
// The Python boundary classifies every value of a record into a RowValue and
// gathers the records of one call into a RowBatch; the observe pass reads the
// batch and keeps nothing of it.
//
// Names and string values are views: the caller keeps the bytes behind them
// alive, unchanged, for as long as the batch is used (the Python boundary
// holds the UTF-8 encodings in its per-call scope). Within one row names are
// unique, compared as exact bytes, never normalised.
//
// Not thread-safe; a batch belongs to the call that built it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vorel {

struct NullValue {
  friend bool operator==(NullValue, NullValue) = default;
};

// The kinds, in declaration order: Null, Float (never NaN, may be infinite),
// Int (signed 64-bit), Str (a view of UTF-8 bytes).
using RowValue = std::variant<NullValue, double, std::int64_t, std::string_view>;

struct RowEntry {
  std::string_view name;
  RowValue value;
};

// One row is a contiguous run of entries; all rows of a batch share one
// entry vector, so a batch costs no allocation per row once it has grown.
using Row = std::span<const RowEntry>;

class RowBatch {
 public:
  RowBatch() = default;
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  // Room for `rows` rows; entries grow as they are added.
  void reserve_rows(std::size_t rows) { row_ends_.reserve(rows); }

  // Adds an entry to the row being built. `name` must stay valid while the
  // batch is in use. Names may repeat until end_row() settles them.
  void add(std::string_view name, RowValue value) {
    entries_.push_back(RowEntry{name, value});
  }

  // Closes the row being built. With `names_may_repeat`, an earlier entry
  // whose name equals a later one's is dropped (the later value wins);
  // without it the caller promises the names are already unique.
  void end_row(bool names_may_repeat);

  // Drops the entries of the row being built, leaving earlier rows intact.
  void discard_open_row() { entries_.resize(open_row_start()); }

  // Empties the batch and keeps its storage.
  void clear() {
    entries_.clear();
    row_ends_.clear();
  }

  // Heap memory the batch keeps after clear(), for callers that reuse it.
  std::size_t capacity_bytes() const {
    return entries_.capacity() * sizeof(RowEntry) +
           row_ends_.capacity() * sizeof(std::size_t);
  }

  std::size_t row_count() const { return row_ends_.size(); }
  std::size_t entry_count() const { return open_row_start(); }

  Row row(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : row_ends_[i - 1];
    return Row(entries_.data() + begin, row_ends_[i] - begin);
  }

  // Every entry of every closed row, rows in order.
  std::span<const RowEntry> entries() const {
    return std::span<const RowEntry>(entries_.data(), open_row_start());
  }

 private:
  std::size_t open_row_start() const {
    return row_ends_.empty() ? 0 : row_ends_.back();
  }

  std::vector<RowEntry> entries_;
  std::vector<std::size_t> row_ends_;  // one past each row's last entry
};

}  // namespace vorel
