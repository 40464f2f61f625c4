#include "profile/profile_store.h"

#include <string>

namespace vorel {

ProfileStore::MapRef ProfileStore::take_columns() {
  MapRef map = std::make_shared<ColumnMap>();
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(map);
  }
  return map;  // the previous map, now owned by the caller
}

void ProfileStore::observe_rows(const RowBatch& rows) {
  // One load for the whole batch: every value goes into this map, even if a
  // flush swaps another one in meanwhile.
  const MapRef map = load();
  for (const RowEntry& entry : rows.entries()) {
    ColumnMap::Record record = map->find(entry.name);
    if (!record) {
      // The copy is made before the write lock is taken.
      record = map->find_or_insert(std::string(entry.name), [] {
        return std::make_shared<ColumnStats>();
      });
    }
    // No shard lock is held here, so only the column's sketch_lock is ever
    // taken below.
    record->observe_value(entry.value);
  }
}

}  // namespace vorel
