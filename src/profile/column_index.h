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
  ColumnStats& record_in(const ColumnMapRef& map, std::uint32_t id);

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
  struct Entry {
    std::string name;
    std::uint64_t hash;
    ColumnStats* record;  // in bound_, or null
    BatchSlot batch;
  };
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
