#include "profile/profile_store.h"

#include <vector>

#include "profile/fingerprint.h"

namespace vorel {

ProfileStore::MapRef ProfileStore::take_columns() {
  MapRef map = std::make_shared<ColumnMap>();
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(map);
  }
  return map;  // the previous map, now owned by the caller
}

ProfileStore::MapRef ProfileStore::put_back(MapRef taken) {
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(taken);
  }
  return taken;  // the map that was current, now owned by the caller
}

void ProfileStore::observe_batch(ColumnBatch& batch) {
  if (batch.empty()) return;
  // One load for the whole batch: every value goes into this map, even if a
  // flush swaps another one in meanwhile.
  const MapRef map = load();
  ColumnIndex& index = batch.index();
  // The batch's columns' records, by batch column. Kept by the thread so
  // that one-record calls allocate nothing here.
  thread_local std::vector<ColumnStats*> records;
  records.clear();
  for (const ColumnBatch::Column& column : batch.columns()) {
    ColumnStats& record = index.record_in(map, column.id);
    record.add_counts(column.total_count, column.null_count);
    record.observe_extremes(column.min_val, column.max_val);
    records.push_back(&record);
  }
  for (const ColumnBatch::Item& item : batch.items()) {
    records[item.column]->add_to_sketch(item.fingerprint);
  }
  if (records.capacity() > 4096) std::vector<ColumnStats*>().swap(records);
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
