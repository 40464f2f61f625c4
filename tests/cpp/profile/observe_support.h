// Records for the tests of the observe routes, fed to a store the ways the
// module feeds it: a call's records as one ColumnBatch (counting, or keeping
// raw values as a call of records wider than ColumnBatch::kLastWideColumns
// does) applied with ProfileStore::observe_batch, or each record alone with
// ProfileStore::observe_record. Values are classified as the conversion
// classifies Python values: an integer a double holds is a number, any
// other an integer item with a fingerprint of its own; a NaN is a null.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "profile/column_batch.h"
#include "profile/column_index.h"
#include "profile/fingerprint.h"
#include "profile/profile_keys.h"
#include "profile/profile_store.h"

namespace vorel::testing_support {

struct NullValue {
  friend bool operator==(NullValue, NullValue) = default;
};
// A value of a record: None, a float, an int, a str.
using TestValue = std::variant<NullValue, double, std::int64_t, std::string_view>;

// The entry the conversion makes of `value` for column `id`.
inline RecordValue record_value(const ProfileKeys& keys, std::uint32_t id, const TestValue& value) {
  return std::visit(
      [&](const auto& v) -> RecordValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NullValue>) {
          return RecordValue{id, RecordValue::kNull, 0};
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) return RecordValue{id, RecordValue::kNull, 0};
          return RecordValue{id, RecordValue::kNumber, std::bit_cast<std::uint64_t>(v)};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (double_holds(v)) {
            return RecordValue{id, RecordValue::kNumber,
                               std::bit_cast<std::uint64_t>(static_cast<double>(v))};
          }
          return RecordValue{id, RecordValue::kInteger, static_cast<std::uint64_t>(v)};
        } else {
          return RecordValue{id, RecordValue::kText, text_fingerprint(keys, v)};
        }
      },
      value);
}

// Adds `value` to column `column` of `batch` as the conversion adds a
// record's entry: as a raw value when the batch keeps them, else counted.
inline void add_value(ColumnBatch& batch, std::uint32_t column, const TestValue& value,
                      const ProfileKeys& keys) {
  const RecordValue v = record_value(keys, column, value);
  if (batch.keeps_raw_values()) {
    batch.add_raw(column, v.kind, v.payload);
    return;
  }
  switch (v.kind) {
    case RecordValue::kNull: batch.add_null(column); break;
    case RecordValue::kNumber: batch.add_number(column, std::bit_cast<double>(v.payload)); break;
    case RecordValue::kText: batch.add_text(column, v.payload); break;
    default:
      batch.add_number(column, ColumnBatch::integer_item_value(v.kind, v.payload),
                       ColumnBatch::integer_item_fingerprint(keys, v.kind, v.payload));
  }
}

// How a call's records reach the store.
enum class Route {
  kCountingBatch,  // observe_dicts: counted per column while read
  kRawBatch,       // observe_dicts of records wider than kLastWideColumns
  kOneByOne,       // observe_dict per record
};

inline const char* route_name(Route route) {
  switch (route) {
    case Route::kCountingBatch: return "counting batch";
    case Route::kRawBatch: return "raw batch";
    case Route::kOneByOne: return "one record at a time";
  }
  return "?";
}

// Records built entry by entry, each entry's name and value copied.
class Records {
 public:
  // Adds an entry to the open record. A record's names are distinct.
  void add(std::string_view name, const TestValue& value) {
    if (rows_.empty() || closed_) {
      rows_.emplace_back();
      closed_ = false;
    }
    const auto* text = std::get_if<std::string_view>(&value);
    rows_.back().push_back(Entry{std::string(name), text ? std::string(*text) : std::string(),
                                 text ? TestValue(NullValue{}) : value, text != nullptr});
  }
  // Closes the open record; a record without entries still counts as one.
  void end_row() {
    if (rows_.empty() || closed_) rows_.emplace_back();
    closed_ = true;
  }
  void clear() {
    rows_.clear();
    closed_ = false;
  }
  std::size_t size() const { return rows_.size(); }

  // Observes the closed records as one call of `route`, with the profiler's
  // `index` (the module keeps one per profiler, from call to call).
  void observe(ProfileStore& store, ColumnIndex& index, Route route) const {
    const ProfileKeys& keys = store.keys();
    const std::size_t closed = closed_ || rows_.empty() ? rows_.size() : rows_.size() - 1;
    if (route == Route::kOneByOne) {
      std::vector<RecordValue> values;
      for (std::size_t r = 0; r < closed; ++r) {
        values.clear();
        for (const Entry& entry : rows_[r]) {
          values.push_back(record_value(keys, index.intern(entry.name), entry.value_view()));
        }
        store.observe_record(index, values);
      }
      return;
    }
    ColumnBatch batch(index);
    if (route == Route::kRawBatch) batch.keep_raw_values();
    for (std::size_t r = 0; r < closed; ++r) {
      for (const Entry& entry : rows_[r]) {
        add_value(batch, batch.column_of(index.intern(entry.name)), entry.value_view(), keys);
      }
      if (route == Route::kRawBatch) batch.end_raw_record();
    }
    store.observe_batch(batch);
  }
  // The same with an index of its own.
  void observe(ProfileStore& store, Route route = Route::kCountingBatch) const {
    ColumnIndex index;
    observe(store, index, route);
  }

 private:
  struct Entry {
    std::string name;
    std::string text;  // the value, when it is a text
    TestValue value;
    bool is_text;
    TestValue value_view() const { return is_text ? TestValue(std::string_view(text)) : value; }
  };
  std::vector<std::vector<Entry>> rows_;
  bool closed_ = false;
};

inline constexpr Route kAllRoutes[] = {Route::kCountingBatch, Route::kRawBatch, Route::kOneByOne};

}  // namespace vorel::testing_support
