#include "profile/profile_store.h"

#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "profile/fx_hash.h"
#include "profile/pass_items.h"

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
// usual case, one load indexed by the entry's name index: entries with one
// name index share one name, and the converter gives all entries of a key
// the same index.
//
// An index seen for the first time goes to a small table keyed by the
// name's bytes (different indexes may carry equal names), and only then to
// the map (find, then find_or_insert with the name copied before the write
// lock), so each distinct name of a pass reaches the map once. The cache
// holds a counted reference to each record it hands out, and beside it the
// PassItems of that record: one per record, so the fingerprints it
// remembers are exactly ones this pass gave that record's sketch.
//
// Pass-local: not shared between threads.
class PassColumns {
 public:
  struct Column {
    ColumnMap::Record record;  // never null
    PassItems added;           // what this pass gave record's sketch
  };

  PassColumns(ColumnMap& map, std::size_t name_count)
      : map_(map), by_index_(name_count, nullptr) {}

  // The column of entry `i` of `row`.
  Column& resolve(const Row& row, std::size_t i) {
    Column*& slot = by_index_[row.name_index(i)];
    if (slot == nullptr) slot = lookup(row.name(i));
    return *slot;
  }

 private:
  struct NameSlot {
    std::string_view name;
    std::uint64_t hash = 0;
    Column* column = nullptr;  // null: empty slot
  };

  Column* lookup(std::string_view name) {
    const std::uint64_t hash = fx_hash(name);
    if (!by_name_.empty()) {
      const std::size_t mask = by_name_.size() - 1;
      for (std::size_t i = hash & mask; by_name_[i].column != nullptr; i = (i + 1) & mask) {
        if (by_name_[i].hash == hash && same_bytes(by_name_[i].name, name)) {
          return by_name_[i].column;
        }
      }
    }
    Column& column = held_.emplace_back(Column{find_or_create(map_, name), PassItems{}});
    insert(NameSlot{name, hash, &column});
    return &column;
  }

  void insert(const NameSlot& slot) {
    // At most half full, so probes stay short and an empty slot always ends
    // a probe.
    if (2 * held_.size() > by_name_.size()) {
      std::vector<NameSlot> old = std::move(by_name_);
      by_name_.assign(old.empty() ? 16 : 2 * old.size(), NameSlot{});
      for (const NameSlot& s : old) {
        if (s.column != nullptr) place(s);
      }
    }
    place(slot);
  }

  void place(const NameSlot& slot) {
    const std::size_t mask = by_name_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (by_name_[i].column != nullptr) i = (i + 1) & mask;
    by_name_[i] = slot;
  }

  ColumnMap& map_;
  std::vector<Column*> by_index_;  // by name index; null until seen
  std::vector<NameSlot> by_name_;  // power-of-two size, or empty
  std::deque<Column> held_;        // one per distinct name; never moves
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

ProfileStore::MapRef ProfileStore::put_back(MapRef taken) {
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(taken);
  }
  return taken;  // the map that was current, now owned by the caller
}

void ProfileStore::observe_rows(const RowBatch& rows) {
  // One load for the whole batch: every value goes into this map, even if a
  // flush swaps another one in meanwhile.
  const MapRef map = load();
  if (rows.row_count() == 1) {
    // Names are unique within a row: nothing to remember between entries,
    // so neither the column cache nor PassItems would ever pay off here.
    const Row row = rows.row(0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      find_or_create(*map, row.name(i))->observe_value(row.value(i));
    }
    return;
  }
  PassColumns columns(*map, rows.name_count());
  const Row entries = rows.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // No shard lock is held here, so only the column's sketch_lock is ever
    // taken below, and only for a fingerprint this pass has not given the
    // column yet (as far as its PassItems remembers).
    PassColumns::Column& column = columns.resolve(entries, i);
    column.record->observe_value(entries.value(i), column.added);
  }
}

}  // namespace vorel
