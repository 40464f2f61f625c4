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
// extreme, and the column's kept fingerprints into its sketch as one run
// (SharedSketch::add_items).
//
// Applying a batch leaves the store as applying its values one by one, in
// order, would: counts add up; the batch's extremes are kept with the same
// strict comparisons, so of +0.0 and -0.0 the first to arrive still stays;
// and a sketch is the same whatever the order and number of times an item
// reaches it.
//
// A batch's columns are found through its ColumnIndex's per-id slots; each
// column's fingerprints wait in a run of its own, 8 bytes each, so the pass
// hands every sketch its run at once, while the sketch's tables are in cache,
// and the loop over a run meets one column's work only. Once a batch has
// more than kLastWideColumns columns, the runs' ends would be scattered over
// more memory than the caches hold, one write to each per record: from then
// on every kept fingerprint goes into one buffer in arrival order, with its
// column (16 bytes), and the pass groups that buffer by column.
//
// Not thread-safe; a batch belongs to the call that fills it.
// A batch of thousands of columns would visit each column's counters at
// every value, thousands of cache lines apart. Told so before its first
// value (keep_raw_values), a batch instead keeps every value, nulls
// included, as it comes, kind and payload, and leaves its columns' counters,
// extremes, runs and wide items untouched: the pass works the counts out
// from each column's run of raw values once it has grouped them by column
// (ProfileStore::observe_batch), and applies exactly what the counting batch
// would have applied. While every record holds columns 0, 1, 2, ... in that
// order (records built alike), a value's column is its place in its record,
// so only its payload (8 bytes) and kind (1 byte) are kept, in two arrays;
// the first record that breaks the pattern turns what was kept into raw
// items, 16 bytes each with their columns, and the batch goes on with them.
//
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/repeat_filter.h"
#include "base/seen_items.h"
#include "profile/column_index.h"
#include "profile/fingerprint.h"
#include "profile/profile_keys.h"

namespace vorel {

class ColumnBatch {
 public:
  // Columns up to which a batch looks for repeats per column (and a pass
  // asks the columns' memories of known items).
  static constexpr std::size_t kLastWideColumns = 256;

  // A column's kept fingerprints, in arrival order.
  using Run = std::vector<std::uint64_t>;

  // What one column of the batch received.
  struct Column {
    std::uint32_t id = 0;          // in the index
    std::uint32_t wide_count = 0;  // its fingerprints in wide_items()
    std::uint64_t total_count = 0;
    std::uint64_t null_count = 0;
    double min_val = std::numeric_limits<double>::infinity();
    double max_val = -std::numeric_limits<double>::infinity();
    std::uint64_t first_item = 0;  // meaningful once has_items
    bool has_items = false;
    // Repeats are not looked for: too rare (`seen` paused), or the batch is
    // wide.
    bool keeps_every_item = false;
    std::uint32_t looked_up = 0;  // fingerprints asked of `seen`
    // The fingerprints kept for the column in this batch, remembered from
    // its second distinct one on.
    internal::RepeatFilter<internal::SeenItems> seen{};
    Run items;  // the fingerprints kept for the column while narrow
  };
  // A fingerprint kept once the batch is wide.
  struct Item {
    std::uint32_t column;  // in columns()
    std::uint64_t fingerprint;
  };
  using Items = std::vector<Item>;

  // A raw value's kind (keep_raw_values).
  static constexpr std::uint32_t kNullItem = 0;    // payload 0
  static constexpr std::uint32_t kNumberItem = 1;  // payload: the double's bits (never NaN)
  static constexpr std::uint32_t kTextItem = 2;    // payload: the text's fingerprint
  // An integer a double cannot hold exactly (fingerprint.h): payload its
  // 64-bit pattern, signed, or unsigned for one of 2^63 or more. It counts
  // for the extremes as its nearest double, and has its own fingerprint.
  static constexpr std::uint32_t kIntegerItem = 3;
  static constexpr std::uint32_t kUnsignedItem = 4;

  // The double an integer item counts as in the extremes: the nearest, ties
  // to even. Precondition: `kind` is kIntegerItem or kUnsignedItem.
  static double integer_item_value(std::uint32_t kind, std::uint64_t payload) {
    return kind == kIntegerItem ? static_cast<double>(static_cast<std::int64_t>(payload))
                                : static_cast<double>(payload);
  }
  // The fingerprint of an integer item under the profile's `keys`.
  static std::uint64_t integer_item_fingerprint(const ProfileKeys& keys, std::uint32_t kind,
                                                std::uint64_t payload) {
    return kind == kIntegerItem ? integer_fingerprint(keys, static_cast<std::int64_t>(payload))
                                : unsigned_fingerprint(keys, payload);
  }
  // A raw value with its column, once records are no longer alike.
  struct RawItem {
    std::uint32_t column;  // in columns()
    std::uint32_t kind;
    std::uint64_t payload;
  };
  static_assert(sizeof(RawItem) == 16);
  using RawItems = std::vector<RawItem>;
  using Payloads = std::vector<std::uint64_t>;
  using Kinds = std::vector<std::uint8_t>;

  // The vectors a batch fills, so an owner can hand them from one batch to
  // the next instead of allocating them anew for every call. `runs` are
  // the columns' runs, emptied, the last column's first: a batch takes them
  // from the back as it starts columns, so a stream whose records meet
  // their columns in one order gives each column its own run again.
  struct Storage {
    std::vector<Column> columns;
    std::vector<Run> runs;
    Items wide_items;
    // A raw batch's (keep_raw_values).
    Payloads payloads;
    Kinds kinds;
    RawItems raw_items;
  };

  explicit ColumnBatch(ColumnIndex& index) : index_(index), serial_(index.next_batch_serial()) {}
  // A batch that fills `storage` (emptied first, capacity kept).
  ColumnBatch(ColumnIndex& index, Storage&& storage)
      : index_(index),
        serial_(index.next_batch_serial()),
        columns_(std::move(storage.columns)),
        spare_runs_(std::move(storage.runs)),
        wide_items_(std::move(storage.wide_items)),
        payloads_(std::move(storage.payloads)),
        kinds_(std::move(storage.kinds)),
        raw_items_(std::move(storage.raw_items)) {
    columns_.clear();
    for (Run& run : spare_runs_) run.clear();
    wide_items_.clear();
    payloads_.clear();
    kinds_.clear();
    raw_items_.clear();
  }

  // Hands the vectors back (emptied); the batch is empty afterwards.
  Storage take_storage() {
    note_repeats();
    // A raw batch's columns have no runs to hand on.
    for (std::size_t c = keeps_raw_values_ ? 0 : columns_.size(); c-- > 0;) {
      spare_runs_.push_back(std::move(columns_[c].items));
      spare_runs_.back().clear();
    }
    columns_.clear();
    wide_items_.clear();
    wide_ = false;
    payloads_.clear();
    kinds_.clear();
    raw_items_.clear();
    keeps_raw_values_ = false;
    records_alike_ = true;
    raw_in_record_ = raw_width_ = 0;
    raw_records_ = 0;
    return Storage{std::move(columns_),  std::move(spare_runs_), std::move(wide_items_),
                   std::move(payloads_), std::move(kinds_),      std::move(raw_items_)};
  }
  ColumnBatch(const ColumnBatch&) = delete;
  ColumnBatch& operator=(const ColumnBatch&) = delete;
  ~ColumnBatch() { note_repeats(); }

  ColumnIndex& index() { return index_; }

  // The batch column of index id `id`, started on first use.
  std::uint32_t column_of(std::uint32_t id) {
    ColumnIndex::BatchSlot& slot = index_.batch_slot(id);
    if (slot.serial == serial_) return slot.column;
    return start_column(slot, id);
  }

  void add_null(std::uint32_t column) {
    Column& c = columns_[column];
    ++c.total_count;
    ++c.null_count;
  }

  // A number (never NaN): counters, extremes, and its fingerprint, the bit
  // pattern of the double.
  void add_number(std::uint32_t column, double v) { add_number(column, v, number_fingerprint(v)); }
  // A number whose fingerprint is not its double's pattern (an integer a
  // double cannot hold): `v` for the extremes, `fingerprint` for the sketch.
  void add_number(std::uint32_t column, double v, std::uint64_t fingerprint) {
    Column& c = columns_[column];
    ++c.total_count;
    // Strict comparisons: a value equal to the batch's extreme never
    // replaces it, so the first of +0.0 and -0.0 stays, as it would in the
    // record.
    if (v < c.min_val) c.min_val = v;
    if (v > c.max_val) c.max_val = v;
    keep_item(c, column, fingerprint);
  }

  // A text, by its fingerprint.
  void add_text(std::uint32_t column, std::uint64_t fingerprint) {
    Column& c = columns_[column];
    ++c.total_count;
    keep_item(c, column, fingerprint);
  }

  // Tells an empty batch that about `records` records of about
  // `entries_per_record` entries each follow: each column started from now
  // on gets room for `records` fingerprints (up to kMostReservedRunItems,
  // and kMostReservedWideItems for the columns of a record together), and
  // the buffer of a wide batch for them all (up to kMostReservedWideItems),
  // so that a large call's vectors are not copied as they grow. A batch
  // that keeps raw values makes room for them all instead. (Records wider
  // than kLastWideColumns are kept raw: the caller says so first.)
  void expect_records(std::size_t records, std::size_t entries_per_record) {
    if (keeps_raw_values_) {
      const std::size_t values = std::min(records * entries_per_record, kMostReservedWideItems);
      payloads_.reserve(values);
      kinds_.reserve(values);
      return;
    }
    run_reserve_ =
        std::min({records, kMostReservedRunItems,
                  kMostReservedWideItems / std::max<std::size_t>(entries_per_record, 1)});
    wide_reserve_ = std::min(records * entries_per_record, kMostReservedWideItems);
  }

  // From now on every value is kept as it comes (see the file comment).
  // Precondition: nothing added yet.
  void keep_raw_values() { keeps_raw_values_ = true; }
  bool keeps_raw_values() const { return keeps_raw_values_; }

  // One value of the current record, in a batch that keeps raw values:
  // `kind` one of the raw kinds above with its payload. A record's columns
  // must be distinct.
  void add_raw(std::uint32_t column, std::uint32_t kind, std::uint64_t payload) {
    if (records_alike_) {
      if (column == raw_in_record_) {
        ++raw_in_record_;
        payloads_.push_back(payload);
        kinds_.push_back(static_cast<std::uint8_t>(kind));
        return;
      }
      scatter();
    }
    raw_items_.push_back(RawItem{column, kind, payload});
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
  // raw_items() is empty. True for no records. Once false, every value is
  // in raw_items() and payloads() and kinds() are empty.
  bool records_alike() const { return records_alike_; }
  const Payloads& payloads() const { return payloads_; }
  const Kinds& kinds() const { return kinds_; }
  const RawItems& raw_items() const { return raw_items_; }

  const std::vector<Column>& columns() const { return columns_; }
  // The fingerprints kept for batch column `column` while the batch was
  // narrow, in arrival order.
  const Run& items(std::uint32_t column) const { return columns_[column].items; }
  // The fingerprints kept since the batch turned wide, in arrival order.
  const Items& wide_items() const { return wide_items_; }
  bool empty() const { return columns_.empty(); }

 private:
  // Keeps `fingerprint` for column `column` unless the batch remembers it.
  // Inline for a column that keeps every item (mostly distinct values), the
  // common case of a long call; the rest in keep_looked_up_item.
  void keep_item(Column& c, std::uint32_t column, std::uint64_t fingerprint) {
    if (c.keeps_every_item) {
      push_item(c, column, fingerprint);
      return;
    }
    keep_looked_up_item(c, column, fingerprint);
  }
  // keep_item for a column that still looks for repeats, or has no item yet.
  void keep_looked_up_item(Column& c, std::uint32_t column, std::uint64_t fingerprint);
  void push_item(Column& c, std::uint32_t column, std::uint64_t fingerprint) {
    if (wide_) [[unlikely]] {
      ++c.wide_count;
      wide_items_.push_back(Item{column, fingerprint});
    } else {
      c.items.push_back(fingerprint);
    }
  }
  // Turns the values kept while records were alike into raw items, and
  // keeps raw items from now on.
  void scatter();
  void turn_wide() {
    wide_ = true;
    if (wide_items_.capacity() < wide_reserve_) wide_items_.reserve(wide_reserve_);
  }
  // Leaves in each column's index slot what the batch learned about its
  // repeats, for the next batch.
  void note_repeats();
  // Starts a column for index id `id`, whose slot is `slot`.
  std::uint32_t start_column(ColumnIndex::BatchSlot& slot, std::uint32_t id);

  // 8 MB of fingerprints per column at most: a guess never reserves more
  // than that ahead of use. A reservation is address space until it is
  // written, and a run that outgrows it is copied and clears its pages
  // twice, so a long call's columns get room for the whole call.
  static constexpr std::size_t kMostReservedRunItems = std::size_t{1} << 20;
  // 16M fingerprints for all columns together at most (128 MB in runs),
  // likewise.
  static constexpr std::size_t kMostReservedWideItems = std::size_t{16} << 20;

  // Enough for a column of a few hundred values in a long call, small
  // enough that a wide call does not hold megabytes of it.
  static constexpr unsigned kLastSeenLog2Capacity = 9;
  // A column's memory of seen items is worth a probe per value when at
  // least one in four hits (a kept repeat costs its 8 bytes in the run and
  // its work in the sketch); else it stops looking for 65,536 items (some
  // calls of 10,000 records), longer each time (a column of mostly distinct
  // values: ids, timestamps; or of thousands of values, whose repeats the
  // sketch drops about as cheaply as this table would).
  static constexpr internal::RepeatPolicy kSeenPolicy{4, std::uint32_t{1} << 16,
                                                      std::uint32_t{1} << 20};

  ColumnIndex& index_;
  std::uint64_t serial_;
  std::vector<Column> columns_;
  std::vector<Run> spare_runs_;   // emptied runs of an earlier batch, for new columns
  Items wide_items_;              // kept since the batch turned wide
  bool wide_ = false;             // more than kLastWideColumns columns
  std::size_t run_reserve_ = 0;   // items each new column's run has room for
  std::size_t wide_reserve_ = 0;  // items the wide buffer has room for
  Payloads payloads_;             // a raw batch's, while records are alike
  Kinds kinds_;
  RawItems raw_items_;  // a raw batch's, once they are not
  bool keeps_raw_values_ = false;
  bool records_alike_ = true;
  std::uint32_t raw_in_record_ = 0;  // values of the current record so far
  std::uint32_t raw_width_ = 0;      // values of each record so far
  std::uint64_t raw_records_ = 0;    // records ended while alike
};

static_assert(ColumnBatch::kNullItem == 0 && ColumnBatch::kNumberItem == 1 &&
              ColumnBatch::kTextItem == 2 && ColumnBatch::kIntegerItem == 3 &&
              ColumnBatch::kUnsignedItem == 4);

}  // namespace vorel
