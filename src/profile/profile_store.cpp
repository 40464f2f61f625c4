#include "profile/profile_store.h"

#include <bit>
#include <cstdint>
#include <vector>

#include "profile/fingerprint.h"

namespace vorel {
namespace {

// Kept fingerprints from which a column's sketch is told how many follow.
constexpr std::uint32_t kItemsWorthAHint = 32;
// Items between a lookup in a column's memory of known items and the
// prefetch of its slot.
constexpr std::size_t kPrefetchDistance = 16;

// One fingerprint on its way into its column's sketch, already hashed if
// the sketch is dense. Made for the next fingerprint before the current one
// is added: the hash (a chain of some forty dependent operations) then runs
// while the current one waits for its sketch_lock, instead of after it.
class Ahead {
 public:
  Ahead(ColumnStats* record, std::uint64_t fingerprint)
      : record_(record),
        fingerprint_(fingerprint),
        hashed_(record->takes_hashes()),
        hash_(hashed_ ? record->item_hash(fingerprint) : 0) {}

  // Prepares the next fingerprint, then adds this one; returns the next.
  Ahead add_then(ColumnStats* record, std::uint64_t fingerprint) const {
    const Ahead next(record, fingerprint);
    add();
    return next;
  }

  void add() const {
    if (hashed_) {
      record_->add_hashed_to_sketch(fingerprint_, hash_);
    } else {
      record_->add_to_sketch(fingerprint_);
    }
  }

 private:
  ColumnStats* record_;
  std::uint64_t fingerprint_;
  bool hashed_;
  std::uint64_t hash_;
};

}  // namespace

ProfileStore::MapRef ProfileStore::take_columns() {
  MapRef map = std::make_shared<ColumnMap>();
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(map);
    current_.store(columns_.get(), std::memory_order_release);
  }
  return map;  // the previous map, now owned by the caller
}

ProfileStore::MapRef ProfileStore::put_back(MapRef taken) {
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(taken);
    current_.store(columns_.get(), std::memory_order_release);
  }
  return taken;  // the map that was current, now owned by the caller
}

void ProfileStore::observe_batch(ColumnBatch& batch) {
  if (batch.empty()) return;
  // One load for the whole batch: every value goes into this map, even if a
  // flush swaps another one in meanwhile.
  const MapRef map = load();
  ColumnIndex& index = batch.index();
  const std::vector<ColumnBatch::Column>& columns = batch.columns();
  // A batch this wide leaves repeats to the sketches: a memory per column,
  // up to 64 KB each, would cost more than it saves for thousands of them.
  const bool asks_memories = columns.size() <= ColumnBatch::kLastWideColumns;
  // Column after column: its counts, its extremes, then its run of
  // fingerprints into its sketch at once, while the sketch's tables are in
  // cache. The order in which a sketch takes its items never changes it.
  for (const ColumnBatch::Column& column : columns) {
    ColumnStats& record = index.record_in(map, column.id);
    const bool fresh = record.add_counts(column.total_count, column.null_count) == 0;
    record.observe_extremes(column.min_val, column.max_val);
    const std::uint64_t* const run = column.items.data();
    const std::size_t count = column.items.size();
    if (count == 0) continue;
    // record_in bound the index to `map`, so its memory of items given to
    // this sketch holds for this pass.
    ColumnIndex::BatchKnownItems* const known =
        asks_memories ? index.ask_batch_known_items(column.id, record, static_cast<std::uint32_t>(count))
                      : nullptr;
    // A sketch told how many fingerprints follow makes its tables at the
    // size they will reach instead of growing them on the way. Only for runs
    // long enough to grow them several times: a short run is not worth the
    // extra lock.
    if (count >= kItemsWorthAHint) record.expect_items(count);
    std::size_t i = 0;
    if (fresh) {
      // The column had no values before this pass, so its run is new to
      // its sketch, up to repeats within the run (the batch may keep some):
      // its items go in past the sketch's memory of recent items, each
      // hashed while the one before waits for its lock, until one turns out
      // to be held already. The rest then go in as usual.
      std::uint64_t fingerprint = run[0];
      std::uint64_t hash = record.item_hash(fingerprint);
      bool all_new = true;
      while (++i < count) {
        const std::uint64_t next = run[i];
        const std::uint64_t next_hash = record.item_hash(next);
        if (!record.add_new_hashed_to_sketch(fingerprint, hash)) {
          all_new = false;
          break;
        }
        fingerprint = next;
        hash = next_hash;
      }
      // i is count, or the index of `next`, whose item is not added yet.
      if (all_new) record.add_new_hashed_to_sketch(fingerprint, hash);
    }
    if (i == count) continue;
    if (known == nullptr) {
      // One item ahead: a dense sketch's next item is hashed before this
      // item's lock, so the hash does not wait behind the lock.
      Ahead ahead(&record, run[i]);
      for (++i; i < count; ++i) ahead = ahead.add_then(&record, run[i]);
      ahead.add();
      continue;
    }
    // A fingerprint the column's memory knows was given to this very sketch
    // before, and changes nothing there. (A fresh column's memory is empty:
    // the run above leaves it so, which only costs the next call lookups.)
    // The memory can outgrow the first-level cache, so each lookup's slot
    // is asked for some items ahead.
    const auto is_known = [&](std::size_t at) {
      if (at + kPrefetchDistance < count) known->prefetch(run[at + kPrefetchDistance]);
      return known->is_known(run[at]);
    };
    while (i < count && is_known(i)) ++i;
    if (i < count) {
      Ahead ahead(&record, run[i]);
      for (++i; i < count; ++i) {
        if (!is_known(i)) ahead = ahead.add_then(&record, run[i]);
      }
      ahead.add();
    }
  }
}

void ProfileStore::observe_record(ColumnIndex& index, std::span<const RecordValue> values) {
  if (values.empty()) return;
  // The index holds a reference to its bound map, so if that map is the
  // current one at this instant, the pass is the same as one that loaded
  // it now: its values go into this map even if a flush swaps another one
  // in meanwhile, as with load().
  if (index.bound_map() == nullptr ||
      index.bound_map() != current_.load(std::memory_order_acquire)) {
    index.bind(load());
  }
  for (const RecordValue& value : values) {
    ColumnStats& record = index.bound_record(value.id);
    if (value.kind == RecordValue::kNull) {
      record.add_counts(1, 1);
      continue;
    }
    record.add_counts(1, 0);
    if (value.kind == RecordValue::kNumber) {
      const double v = std::bit_cast<double>(value.payload);
      record.observe_extremes(v, v);
    }
    if (!index.is_known_item(value.id, value.payload)) record.add_to_sketch(value.payload);
  }
}

void ProfileStore::observe_rows(const RowBatch& rows) {
  ColumnIndex index;
  ColumnBatch batch(index);
  const Row entries = rows.entries();
  // Entries with one name index share one name, so each index is interned
  // once.
  std::vector<std::uint32_t> column_by_name_index(rows.name_count(), UINT32_MAX);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint32_t& id = column_by_name_index[entries.name_index(i)];
    if (id == UINT32_MAX) id = index.intern(entries.name(i));
    batch.add_value(batch.column_of(id), entries.value(i));
  }
  observe_batch(batch);
}

}  // namespace vorel
