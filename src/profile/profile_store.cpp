#include "profile/profile_store.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "profile/fx_hash.h"

namespace vorel {
namespace {

// The record of `name` in `map`, created if absent: find under the shard's
// read lock, and on a miss find_or_insert under its write lock, with the
// name copied before that lock is taken. Never holds two locks at once.
ColumnMap::Record find_or_create(ColumnMap& map, std::string_view name) {
  ColumnMap::Record record = map.find(name);
  if (!record) {
    record = map.find_or_insert(std::string(name), [] {
      return std::make_shared<ColumnStats>();
    });
  }
  return record;
}

bool same_bytes(std::string_view a, std::string_view b) {
  // Equal views are the common case: the converter hands out one view per
  // key object, and records usually share their key objects.
  return a.size() == b.size() &&
         (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// The records one pass has already looked up, by name.
//
// Within a pass the map it loaded never loses a column, so the record found
// for a name stays the record of that name until the pass ends: asking the
// map again would give the same answer. The cache turns the per-value map
// lookup (hash, shard read lock, table probe, reference count) into, in the
// usual case, one comparison of a name view with the view at the same
// position in the previous row; names are always confirmed byte for byte,
// so a hit is exact whatever the views point to.
//
// Lookups that miss go to a small table keyed by the name's bytes, and only
// then to the map (find, then find_or_insert with the name copied before
// the write lock), so each distinct name of a pass reaches the map once.
// The cache holds a counted reference to each record it hands out.
//
// Pass-local: not shared between threads.
class PassColumns {
 public:
  explicit PassColumns(ColumnMap& map) : map_(map) {}

  // The record of `name`, the entry at `position` of its row.
  ColumnStats& resolve(std::size_t position, std::string_view name) {
    if (position < by_position_.size()) {
      const PositionSlot& previous = by_position_[position];
      if (same_bytes(previous.name, name)) return *previous.record;
    } else {
      by_position_.resize(position + 1);
    }
    ColumnStats* record = lookup(name);
    by_position_[position] = PositionSlot{name, record};
    return *record;
  }

 private:
  struct PositionSlot {
    std::string_view name;
    ColumnStats* record = nullptr;  // null: no name seen at this position yet
  };
  struct NameSlot {
    std::string_view name;
    std::uint64_t hash = 0;
    ColumnStats* record = nullptr;  // null: empty slot
  };

  ColumnStats* lookup(std::string_view name) {
    const std::uint64_t hash = fx_hash(name);
    if (!by_name_.empty()) {
      const std::size_t mask = by_name_.size() - 1;
      for (std::size_t i = hash & mask; by_name_[i].record != nullptr; i = (i + 1) & mask) {
        if (by_name_[i].hash == hash && same_bytes(by_name_[i].name, name)) {
          return by_name_[i].record;
        }
      }
    }
    ColumnMap::Record record = find_or_create(map_, name);
    ColumnStats* const stats = record.get();
    held_.push_back(std::move(record));
    insert(NameSlot{name, hash, stats});
    return stats;
  }

  void insert(const NameSlot& slot) {
    // At most half full, so probes stay short and an empty slot always ends
    // a probe.
    if (2 * held_.size() > by_name_.size()) {
      std::vector<NameSlot> old = std::move(by_name_);
      by_name_.assign(old.empty() ? 16 : 2 * old.size(), NameSlot{});
      for (const NameSlot& s : old) {
        if (s.record != nullptr) place(s);
      }
    }
    place(slot);
  }

  void place(const NameSlot& slot) {
    const std::size_t mask = by_name_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (by_name_[i].record != nullptr) i = (i + 1) & mask;
    by_name_[i] = slot;
  }

  ColumnMap& map_;
  std::vector<PositionSlot> by_position_;  // one per entry position of a row
  std::vector<NameSlot> by_name_;          // power-of-two size, or empty
  std::vector<ColumnMap::Record> held_;    // one per distinct name looked up
};

}  // namespace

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
  if (rows.row_count() == 1) {
    // Names are unique within a row: nothing to remember between entries.
    for (const RowEntry& entry : rows.row(0)) {
      find_or_create(*map, entry.name)->observe_value(entry.value);
    }
    return;
  }
  PassColumns columns(*map);
  for (std::size_t i = 0; i < rows.row_count(); ++i) {
    const Row row = rows.row(i);
    for (std::size_t position = 0; position < row.size(); ++position) {
      const RowEntry& entry = row[position];
      // No shard lock is held here, so only the column's sketch_lock is ever
      // taken below; each value still takes it once.
      columns.resolve(position, entry.name).observe_value(entry.value);
    }
  }
}

}  // namespace vorel
