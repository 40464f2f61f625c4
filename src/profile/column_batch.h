// ColumnBatch: the values of one observe call, gathered per column before
// anything reaches the store.
//
// The Python boundary converts a call's records straight into a batch: every
// value is counted into its column's counters and extremes here, and the
// fingerprint of every non-null value is kept for the column unless the
// batch remembers it from earlier in the call (a column whose values rarely
// repeat stops looking, and a forgotten repeat is kept again, which changes
// no sketch). Nothing touches the store until the
// whole call has been converted, so a call that fails part-way observes
// nothing; then ProfileStore::observe_batch applies the batch: per column one
// atomic add for each counter and one compare-and-swap test for each
// extreme, and every kept fingerprint into the column's sketch, under its
// sketch_lock, one insertion at a time.
//
// Applying a batch leaves the store as applying its values one by one, in
// order, would: counts add up; the batch's extremes are kept with the same
// strict comparisons, so of +0.0 and -0.0 the first to arrive still stays;
// and a sketch is the same whatever the order and number of times an item
// reaches it.
//
// A batch's columns are found through its ColumnIndex's per-id slots; the
// fingerprints wait in one buffer, 16 bytes each, for the columns' sketches.
//
// A batch of thousands of columns would visit each column's counters at
// every value, thousands of cache lines apart. Told so before its first
// value (keep_raw_values), a batch instead keeps every value, nulls
// included, as it comes, kind and payload, and leaves its columns' counters,
// extremes and item counts at their starting values: the pass works them out
// from each column's run once it has grouped the values by column
// (ProfileStore::observe_batch), and applies exactly what the counting batch
// would have applied. While every record holds columns 0, 1, 2, ... in that
// order (records built alike), a value's column is its place in its record,
// so only its payload (8 bytes) and kind (1 byte) are kept, in two arrays;
// the first record that breaks the pattern turns what was kept into items,
// 16 bytes each with their columns, and the batch goes on with items.
//
// Not thread-safe; a batch belongs to the call that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "profile/column_index.h"
#include "profile/fingerprint.h"
#include "sketch/page_allocator.h"
#include "profile/row.h"
#include "sketch/seen_items.h"

namespace vorel {

class ColumnBatch {
 public:
  // Columns up to which a batch looks for repeats per column (and a pass
  // asks the columns' memories of known items).
  static constexpr std::size_t kLastWideColumns = 256;

  // What one column of the batch received.
  struct Column {
    std::uint32_t id;  // in the index
    std::uint64_t total_count = 0;
    std::uint64_t null_count = 0;
    double min_val = std::numeric_limits<double>::infinity();
    double max_val = -std::numeric_limits<double>::infinity();
    std::uint64_t first_item = 0;  // meaningful once has_items
    std::uint32_t kept_items = 0;  // fingerprints in items() for this column
    bool has_items = false;
    bool keeps_every_item = false;  // repeats are too rare to look for
    std::uint32_t lookups = 0;      // in `seen` since it stopped growing
    std::uint32_t hits = 0;
    internal::SeenItems seen{};  // made on the column's second distinct item
  };
  // An item's kind. A counting batch keeps numbers and texts only; a batch
  // that keeps raw values keeps nulls too.
  static constexpr std::uint32_t kNullItem = 0;    // fingerprint 0
  static constexpr std::uint32_t kNumberItem = 1;  // fingerprint: the double's bits (never NaN)
  static constexpr std::uint32_t kTextItem = 2;    // fingerprint: the text's
  struct Item {
    std::uint32_t column;  // in columns()
    std::uint32_t kind;
    std::uint64_t fingerprint;
  };
  static_assert(sizeof(Item) == 16);

  // The vectors a batch fills, so an owner can hand them from one batch to
  // the next instead of allocating them anew for every call.
  using Items = std::vector<Item, PageAllocator<Item>>;
  using Payloads = std::vector<std::uint64_t, PageAllocator<std::uint64_t>>;
  using Kinds = std::vector<std::uint8_t, PageAllocator<std::uint8_t>>;
  struct Storage {
    std::vector<Column> columns;
    Items items;
    Payloads payloads;
    Kinds kinds;
  };

  explicit ColumnBatch(ColumnIndex& index) : index_(index), serial_(index.next_batch_serial()) {}
  // A batch that fills `storage` (emptied first, capacity kept).
  ColumnBatch(ColumnIndex& index, Storage&& storage)
      : index_(index),
        serial_(index.next_batch_serial()),
        columns_(std::move(storage.columns)),
        items_(std::move(storage.items)),
        payloads_(std::move(storage.payloads)),
        kinds_(std::move(storage.kinds)) {
    columns_.clear();
    items_.clear();
    payloads_.clear();
    kinds_.clear();
  }

  // Hands the vectors back (emptied); the batch is empty afterwards.
  Storage take_storage() {
    columns_.clear();
    items_.clear();
    payloads_.clear();
    kinds_.clear();
    return Storage{std::move(columns_), std::move(items_), std::move(payloads_), std::move(kinds_)};
  }
  ColumnBatch(const ColumnBatch&) = delete;
  ColumnBatch& operator=(const ColumnBatch&) = delete;

  ColumnIndex& index() { return index_; }

  // The batch column of index id `id`, started on first use.
  std::uint32_t column_of(std::uint32_t id) {
    ColumnIndex::BatchSlot& slot = index_.batch_slot(id);
    if (slot.serial == serial_) return slot.column;
    const auto column = static_cast<std::uint32_t>(columns_.size());
    columns_.push_back(Column{id});
    slot = ColumnIndex::BatchSlot{serial_, column};
    return column;
  }

  void add_null(std::uint32_t column) {
    Column& c = columns_[column];
    ++c.total_count;
    ++c.null_count;
  }

  // A number (never NaN): counters, extremes, and its fingerprint, the bit
  // pattern of the double.
  void add_number(std::uint32_t column, double v) {
    Column& c = columns_[column];
    ++c.total_count;
    // Strict comparisons: a value equal to the batch's extreme never
    // replaces it, so the first of +0.0 and -0.0 stays, as it would in the
    // record.
    if (v < c.min_val) c.min_val = v;
    if (v > c.max_val) c.max_val = v;
    keep_item(c, column, kNumberItem, number_fingerprint(v));
  }

  // A text, by its fingerprint.
  void add_text(std::uint32_t column, std::uint64_t fingerprint) {
    Column& c = columns_[column];
    ++c.total_count;
    keep_item(c, column, kTextItem, fingerprint);
  }

  // Any RowValue, by its kind: Int as its nearest double (ties to even), Str
  // by its text_fingerprint. Into a batch that keeps raw values, as add_raw
  // (the caller ends each record with end_raw_record).
  void add_value(std::uint32_t column, const RowValue& value);

  // From now on every value is kept as it comes (see the file comment).
  // Precondition: nothing added yet.
  void keep_raw_values() { keeps_raw_values_ = true; }
  bool keeps_raw_values() const { return keeps_raw_values_; }

  // One value of the current record, in a batch that keeps raw values:
  // `kind` as Item's, `fingerprint` as add_number or add_text would keep
  // it (0 for a null). A record's columns must be distinct.
  void add_raw(std::uint32_t column, std::uint32_t kind, std::uint64_t fingerprint) {
    if (records_alike_) {
      if (column == raw_in_record_) {
        ++raw_in_record_;
        payloads_.push_back(fingerprint);
        kinds_.push_back(static_cast<std::uint8_t>(kind));
        return;
      }
      scatter();
    }
    items_.push_back(Item{column, kind, fingerprint});
  }
  // Ends a record of add_raw values. A record without values changes
  // nothing.
  void end_raw_record() {
    if (!records_alike_ || raw_in_record_ == 0) return;
    if (raw_records_ != 0 && raw_in_record_ != raw_width_) {
      scatter();
      return;
    }
    raw_width_ = raw_in_record_;
    ++raw_records_;
    raw_in_record_ = 0;
  }
  // In a batch that keeps raw values: whether every record held columns 0,
  // 1, ..., n - 1 in that order (n: columns().size()), so that column c's
  // values lie at c, c + n, c + 2n, ... of payloads() and kinds(), and
  // items() is empty. True for no records. Once false, every value is in
  // items() and payloads() and kinds() are empty.
  bool records_alike() const { return records_alike_; }

  // Room for `count` fingerprints, so that a large call's buffer is not
  // copied as it grows.
  void reserve_items(std::size_t count) {
    if (keeps_raw_values_) {
      payloads_.reserve(count);
      kinds_.reserve(count);
    } else {
      items_.reserve(count);
    }
  }

  const std::vector<Column>& columns() const { return columns_; }
  const Items& items() const { return items_; }
  const Payloads& payloads() const { return payloads_; }
  const Kinds& kinds() const { return kinds_; }
  bool empty() const { return columns_.empty(); }
  // Values kept, in a batch that keeps raw values.
  std::size_t raw_size() const { return records_alike_ ? payloads_.size() : items_.size(); }

 private:
  // Keeps `fingerprint` for column `column` unless the batch remembers it.
  // Inline for a column that keeps every item (mostly distinct values), the
  // common case of a long call; the rest in keep_looked_up_item.
  void keep_item(Column& c, std::uint32_t column, std::uint32_t kind, std::uint64_t fingerprint) {
    if (c.keeps_every_item) {
      ++c.kept_items;
      items_.push_back(Item{column, kind, fingerprint});
      return;
    }
    keep_looked_up_item(c, column, kind, fingerprint);
  }
  // keep_item for a column that still looks for repeats, or has no item yet.
  void keep_looked_up_item(Column& c, std::uint32_t column, std::uint32_t kind,
                           std::uint64_t fingerprint);

  // Enough for a column of a few hundred values in a long call, small
  // enough that a wide call does not hold megabytes of it.
  static constexpr unsigned kLastSeenLog2Capacity = 9;
  // Once a column's table is full grown, it is judged after this many
  // lookups: with fewer than one hit in four, the column's items are kept
  // without looking (a column of mostly distinct values: ids, timestamps;
  // or of thousands of values, whose repeats the sketch's own larger memory
  // catches about as cheaply as this table would).
  static constexpr std::uint32_t kLookupsBeforeJudging = 512;

  ColumnIndex& index_;
  std::uint64_t serial_;
  std::vector<Column> columns_;
  // Turns the values kept while records were alike into items, and keeps
  // items from now on.
  void scatter();

  Items items_;
  Payloads payloads_;  // while records are alike
  Kinds kinds_;
  bool keeps_raw_values_ = false;
  bool records_alike_ = true;
  std::uint32_t raw_in_record_ = 0;  // values of the current record so far
  std::uint32_t raw_width_ = 0;      // values of each record so far
  std::uint64_t raw_records_ = 0;    // records ended while alike
};

}  // namespace vorel
