// ColumnIndex: small integer ids for the column names one owner meets, and
// each id's record in the column map the owner last observed into.
//
// The Python boundary keeps one per Profiler, so that a name met again (in
// the next record, the next call) costs an id lookup rather than a hash, a
// shard lock and a table probe in the column map; the observe pass of a
// plain RowBatch makes one for its call. A name gets its id on first sight
// and keeps it until clear(); names are compared as bytes, never normalised,
// and placed by their keyed text_hash.
//
// Records: record_in(map, id) finds or creates the column in `map` once and
// then answers from the index, as long as the index stays bound to that map.
// The index holds a reference to the map it is bound to, which keeps every
// record it hands out alive; binding to another map (after a flush) forgets
// the old records, and unbind() lets the old map go at once.
//
// Known items: per column, a small lossy memory of the fingerprints given to
// its record's sketch in the bound map (observe_record), so that a value the
// column sees again and again skips the sketch, its lock included: an item
// added before changes nothing. A column whose values rarely repeat stops
// looking for a while. Forgotten whenever the index lets go of its map.
//
// Per-batch slots: a ColumnBatch notes here which of its columns an id is,
// under its own serial number, so that finding a column in a batch is one
// load. A batch that does not find its own serial on an id (the id is new to
// it, or a nested batch wrote over the slot) simply starts another column
// for it.
//
// Not thread-safe: its owner serialises every call (the Python boundary
// holds the interpreter lock). The column map it binds to is itself safe for
// concurrent use, and the records it hands out are shared like any others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "profile/column_map.h"
#include "sketch/probe_table.h"
#include "sketch/seen_items.h"

namespace vorel {

class ColumnIndex {
 public:
  struct BatchSlot {
    std::uint64_t serial = 0;  // the batch that wrote it; 0: none
    std::uint32_t column = 0;  // that batch's column
  };

  ColumnIndex() = default;
  ColumnIndex(const ColumnIndex&) = delete;
  ColumnIndex& operator=(const ColumnIndex&) = delete;

  // The id of `name`; a name seen for the first time is copied and gets the
  // next id (ids count from 0).
  std::uint32_t intern(std::string_view name);

  std::size_t size() const { return entries_.size(); }
  std::string_view name(std::uint32_t id) const { return entries_[id].name; }

  // The record of column `id` in `map`: created there (as ColumnMap's
  // find, then find_or_insert) on first use, then answered from the index
  // while it stays bound to `map`. The reference stays valid while the
  // index is bound to `map`.
  ColumnStats& record_in(const ColumnMapRef& map, std::uint32_t id) {
    if (map != bound_) bind(map);
    return bound_record(id);
  }

  // Binds the index to `map` (not null), letting go of the old map's
  // records, unless it is bound to that map already.
  void bind(ColumnMapRef map);
  // The map the index is bound to, or null.
  const ColumnMap* bound_map() const { return bound_.get(); }
  // The record of column `id` in the bound map, as record_in. Precondition:
  // bound.
  ColumnStats& bound_record(std::uint32_t id) {
    Entry& entry = entries_[id];
    if (entry.record == nullptr) entry.record = &find_record(entry);
    return *entry.record;
  }

  // True if the index remembers giving `fingerprint` to the sketch of
  // column `id` in the bound map. Otherwise it may remember it from now on,
  // so the caller must then give it to that sketch.
  bool is_known_item(std::uint32_t id, std::uint64_t fingerprint) {
    KnownItems& known = entries_[id].known;
    if (known.paused != 0) {
      --known.paused;
      return false;
    }
    const bool is_new = known.items.remember(fingerprint);
    if (known.items.capacity() == (std::size_t{1} << kKnownLog2Capacity)) judge(known, is_new);
    return !is_new;
  }

  // Lets go of the bound map and the records taken from it.
  void unbind();

  // Forgets every name (earlier ids become invalid) and unbinds.
  void clear();

  // A serial number no batch of this index has had.
  std::uint64_t next_batch_serial() { return ++last_serial_; }
  BatchSlot& batch_slot(std::uint32_t id) { return entries_[id].batch; }

  // Heap bytes held (names, table, entries).
  std::size_t memory_bytes() const;

 private:
  // At most 128 fingerprints (1 KB) per column.
  static constexpr unsigned kKnownLog2Capacity = 7;
  // A full-grown memory is judged after this many lookups: with fewer than
  // one hit in eight it is dropped, and the column's items go to the sketch
  // without looking for the next kPausedItems of them.
  static constexpr std::uint32_t kLookupsBeforeJudging = 1024;
  static constexpr std::uint32_t kPausedItems = std::uint32_t{1} << 14;

  struct KnownItems {
    internal::SeenItems items;
    std::uint32_t lookups = 0;  // since the memory was full grown
    std::uint32_t hits = 0;
    std::uint32_t paused = 0;  // items still to pass without looking
  };
  struct Entry {
    std::string name;
    std::uint64_t hash;
    ColumnStats* record;  // in bound_, or null
    BatchSlot batch;
    KnownItems known;
  };

  ColumnStats& find_record(const Entry& entry);
  void judge(KnownItems& known, bool missed);
  KnownItems new_known_items() const;
  struct IdSlot {
    std::uint64_t hash;
    std::uint32_t id_plus_one;  // 0: empty
  };
  struct IdTraits {
    static bool is_empty(const IdSlot& slot) { return slot.id_plus_one == 0; }
    std::uint64_t hash_of(const IdSlot& slot) const { return slot.hash; }
  };

  std::vector<Entry> entries_;  // by id
  internal::ProbeTable<IdSlot, IdTraits> by_name_;
  ColumnMapRef bound_;          // the map the records belong to, or null
  std::uint64_t last_serial_ = 0;
  std::size_t name_bytes_ = 0;
};

}  // namespace vorel
