// Row and RowValue: records as rows of classified values.
//
// RowValue is the kind and value of one field, as ColumnStats::observe_value
// and ColumnBatch::add_value take it. A RowBatch holds whole records for
// callers that have them as rows (the core's tests, and any C++ caller):
// ProfileStore::observe_rows reads the batch and keeps nothing of it. The
// Python boundary does not build rows; it converts records straight into a
// ColumnBatch (column_batch.h).
//
// Names and string values are views: the caller keeps the bytes behind them
// alive, unchanged, for as long as the batch is used. Within one row names
// are unique once end_row has settled them, compared as exact bytes, never
// normalised.
//
// Not thread-safe; a batch belongs to the call that built it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorel {

struct NullValue {
  friend bool operator==(NullValue, NullValue) = default;
};

// The kinds, in declaration order: Null, Float (never NaN, may be infinite),
// Int (signed 64-bit), Str (a view of UTF-8 bytes).
using RowValue = std::variant<NullValue, double, std::int64_t, std::string_view>;

// One entry as readers see it: the name and the classified value.
struct RowEntry {
  std::string_view name;
  RowValue value;
};

class RowBatch;

namespace internal {

// One entry as a batch stores it, 16 bytes instead of RowEntry's 40: a
// batch of 10,000 records of 19 columns is written once by its filler and
// read once by the pass, so its size is memory traffic on both sides.
//
//   bytes | 0..7                          | 8..11      | 12..15          |
//         | payload                       | name_index | kind            |
//
//   kind (RowValue index) | payload
//   0 Null                | 0
//   1 Float               | the double's bit pattern
//   2 Int                 | the integer (two's complement)
//   3 Str                 | index of the view in the batch's text table
//
// Names live in the batch's name table: a filler can enter a name once
// (add_name) and add every entry of it under the shared index, so the pass
// finds the column of each index once.
struct PackedEntry {
  std::uint64_t payload;
  std::uint32_t name_index;
  std::uint32_t kind;
};
static_assert(sizeof(PackedEntry) == 16, "the layout drawn above");
static_assert(std::variant_size_v<RowValue> == 4 &&
                  std::is_same_v<std::variant_alternative_t<1, RowValue>, double> &&
                  std::is_same_v<std::variant_alternative_t<2, RowValue>, std::int64_t> &&
                  std::is_same_v<std::variant_alternative_t<3, RowValue>, std::string_view>,
              "kind is the RowValue index");

}  // namespace internal

// A contiguous run of entries of one batch (one row, or every closed row).
// Entries are decoded on access; a view is valid while its batch is
// unchanged.
class Row {
 public:
  Row(const RowBatch& batch, const internal::PackedEntry* entries, std::size_t size)
      : batch_(&batch), entries_(entries), size_(size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  RowEntry operator[](std::size_t i) const { return RowEntry{name(i), value(i)}; }
  inline std::string_view name(std::size_t i) const;
  inline RowValue value(std::size_t i) const;
  // Entries with equal indexes have equal names (the converse need not hold).
  std::uint32_t name_index(std::size_t i) const { return entries_[i].name_index; }

 private:
  const RowBatch* batch_;
  const internal::PackedEntry* entries_;
  std::size_t size_;
};

class RowBatch {
 public:
  RowBatch() = default;
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  // Room for `rows` rows; entries grow as they are added.
  void reserve_rows(std::size_t rows) { row_ends_.reserve(rows); }

  // Enters a name into the batch's name table; entries added with the
  // returned index carry it. `name` must stay valid while the batch is in
  // use.
  std::uint32_t add_name(std::string_view name) {
    const std::uint32_t index = checked_index(names_.size());
    names_.push_back(name);
    return index;
  }

  // Adds an entry to the row being built. Names may repeat until end_row()
  // settles them.
  void add(std::uint32_t name_index, const RowValue& value) {
    internal::PackedEntry entry{0, name_index, static_cast<std::uint32_t>(value.index())};
    switch (value.index()) {
      case 1: entry.payload = std::bit_cast<std::uint64_t>(*std::get_if<1>(&value)); break;
      case 2: entry.payload = static_cast<std::uint64_t>(*std::get_if<2>(&value)); break;
      case 3:
        entry.payload = checked_index(texts_.size());
        texts_.push_back(*std::get_if<3>(&value));
        break;
      default: break;
    }
    entries_.push_back(entry);
  }
  // As above with a name of its own; `name` must stay valid while the batch
  // is in use.
  void add(std::string_view name, const RowValue& value) { add(add_name(name), value); }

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
    names_.clear();
    texts_.clear();
  }

  // Heap memory the batch keeps after clear(), for callers that reuse it.
  std::size_t capacity_bytes() const {
    return entries_.capacity() * sizeof(internal::PackedEntry) +
           row_ends_.capacity() * sizeof(std::size_t) +
           (names_.capacity() + texts_.capacity()) * sizeof(std::string_view);
  }

  std::size_t row_count() const { return row_ends_.size(); }
  std::size_t entry_count() const { return open_row_start(); }
  // Names entered so far; every name index is below it.
  std::size_t name_count() const { return names_.size(); }

  Row row(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : row_ends_[i - 1];
    return Row(*this, entries_.data() + begin, row_ends_[i] - begin);
  }

  // Every entry of every closed row, rows in order.
  Row entries() const { return Row(*this, entries_.data(), open_row_start()); }

 private:
  friend class Row;

  std::size_t open_row_start() const { return row_ends_.empty() ? 0 : row_ends_.back(); }

  // Indexes are 32-bit: a batch would need 64 GB of entries to run out.
  static std::uint32_t checked_index(std::size_t index) {
    if (index > UINT32_MAX) throw std::length_error("row batch too large");
    return static_cast<std::uint32_t>(index);
  }

  std::vector<internal::PackedEntry> entries_;
  std::vector<std::size_t> row_ends_;    // one past each row's last entry
  std::vector<std::string_view> names_;  // by name index
  std::vector<std::string_view> texts_;  // Str values, by payload
};

std::string_view Row::name(std::size_t i) const { return batch_->names_[entries_[i].name_index]; }

RowValue Row::value(std::size_t i) const {
  const internal::PackedEntry& entry = entries_[i];
  switch (entry.kind) {
    case 1: return std::bit_cast<double>(entry.payload);
    case 2: return static_cast<std::int64_t>(entry.payload);
    case 3: return batch_->texts_[entry.payload];
    default: return NullValue{};
  }
}

}  // namespace vorel
