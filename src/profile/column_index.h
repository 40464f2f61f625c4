// ColumnIndex: small integer ids for the column names one owner meets, and
// each id's record in the column map the owner last observed into.
//
// The Python boundary keeps one per Profiler, so that a name met again (in
// the next record, the next call) costs an id lookup rather than a hash, a
// shard lock and a table probe in the column map. A name gets its id on first sight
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
// looking for a while (RepeatFilter's rule). Forgotten whenever the index
// lets go of its map.
//
// Known batch items: per column, an exact memory of up to 4,096 fingerprints
// given to its record's sketch in the bound map by observe_batch, kept from
// one call to the next, so that a column of a few thousand values fed in
// many calls skips the sketch (and its lock) for nearly every repeat. It is
// made as the column's items arrive and dropped for good once the column's
// sketch is dense; a column whose values rarely repeat has it dropped, and
// its items pass without looking for a while that doubles each time
// (RepeatFilter's rule). Forgotten whenever the index lets go of its map.
//
// Per-batch slots: a ColumnBatch notes here which of its columns an id is,
// under its own serial number, so that finding a column in a batch is one
// load. A batch that does not find its own serial on an id (the id is new to
// it, or a nested batch wrote over the slot) simply starts another column
// for it. Beside the slots, the index keeps what batches learned about the
// id's repeats (BatchHints), so the next batch of a stream starts where the
// last one ended instead of learning it again.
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

#include "base/item_set.h"
#include "base/probe_table.h"
#include "base/repeat_filter.h"
#include "base/seen_items.h"
#include "profile/column_map.h"

namespace vorel {

class ColumnIndex {
 public:
  struct BatchSlot {
    std::uint64_t serial = 0;  // the batch that wrote it; 0: none
    std::uint32_t column = 0;  // that batch's column
  };
  // What the batches of an id learned about its repeats, for the next batch
  // to start from (a hint, which changes no result): the pause of its
  // memory of seen items, and the size that memory grew to in the last
  // batch that made one (log2; 0: none).
  struct BatchHints {
    internal::RepeatState seen_state;
    std::uint8_t seen_log2_capacity = 0;
  };

  ColumnIndex() = default;
  ColumnIndex(const ColumnIndex&) = delete;
  ColumnIndex& operator=(const ColumnIndex&) = delete;

  // The id of `name`; a name seen for the first time is copied and gets the
  // next id (ids count from 0).
  std::uint32_t intern(std::string_view name);

  std::size_t size() const { return entries_.size(); }
  // Room for `count` names in all, made in one step (a call whose first
  // record brings thousands of names would otherwise grow the index a
  // dozen times, copying it each time).
  void reserve(std::size_t count) {
    entries_.reserve(count);
    batch_slots_.reserve(count);
    by_name_.reserve(count);
  }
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
  const ColumnMapRef& bound() const { return bound_; }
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
    return entries_[id].known.is_repeat(fingerprint);
  }

  // The batch memory of column `id`: its fingerprints that observe_batch
  // gave to the column's sketch in the bound map.
  class BatchKnownItems {
   public:
    BatchKnownItems() = default;
    explicit BatchKnownItems(std::uint64_t salt)
        : items_(internal::ItemSet(kBatchKnownLog2Capacity, salt), kBatchKnownPolicy) {}

    // Whether the memory is to be asked about the `count` fingerprints a
    // batch keeps for this column, into `record` of the bound map: not once
    // that sketch is dense, nor while paused (the pause runs down by
    // `count`).
    bool start_batch(const ColumnStats& record, std::uint32_t count) {
      if (dense_) return false;
      if (record.sketch().is_dense_hint()) {
        // A dense sketch takes a repeat as cheaply, and holds thousands of
        // values this memory cannot.
        dense_ = true;
        items_ = Filter();
        return false;
      }
      if (!items_.is_paused()) return true;
      items_.pass_without_looking(count);
      return false;
    }

    // True if `fingerprint` was given to the sketch of the column's record
    // in the bound map. Otherwise it may be remembered from now on, so the
    // caller must then give it to that sketch.
    bool is_known(std::uint64_t fingerprint) { return items_.is_repeat(fingerprint); }

    // Asks the cache for what is_known(fingerprint) will read first.
    void prefetch(std::uint64_t fingerprint) const { items_.memory().prefetch(fingerprint); }

    std::size_t memory_bytes() const { return items_.memory().memory_bytes(); }

   private:
    friend class ColumnIndex;
    using Filter = internal::RepeatFilter<internal::ItemSet>;

    Filter items_;
    bool dense_ = false;
    bool counted_ = false;  // among the index's batch_memories_
  };
  // The batch memory of column `id`, if it is to be asked about the `count`
  // fingerprints a batch keeps for the column, into `record` of the bound
  // map (BatchKnownItems::start_batch); else null. At most
  // kMostBatchMemories columns of a bound map get one, so a profiler holds
  // at most 16 MB of them however many columns it meets.
  BatchKnownItems* ask_batch_known_items(std::uint32_t id, const ColumnStats& record,
                                         std::uint32_t count) {
    BatchKnownItems& known = entries_[id].batch_known;
    if (!known.counted_ && batch_memories_ >= kMostBatchMemories) return nullptr;
    if (!known.start_batch(record, count)) return nullptr;
    if (!known.counted_) {
      known.counted_ = true;
      ++batch_memories_;
    }
    return &known;
  }

  // Lets go of the bound map and the records taken from it.
  void unbind();

  // Whether column `id`'s record in the bound map has been found (or made)
  // already. Precondition: bound.
  bool has_bound_record(std::uint32_t id) const { return entries_[id].record != nullptr; }

  // Forgets every name (earlier ids become invalid) and unbinds.
  void clear();

  // A serial number no batch of this index has had.
  std::uint64_t next_batch_serial() { return ++last_serial_; }
  BatchSlot& batch_slot(std::uint32_t id) { return batch_slots_[id]; }
  const BatchSlot& batch_slot(std::uint32_t id) const { return batch_slots_[id]; }
  BatchHints& batch_hints(std::uint32_t id) { return entries_[id].batch_hints; }

  // Heap bytes held (names, table, entries).
  std::size_t memory_bytes() const;

 private:
  // At most 128 fingerprints (1 KB) per column; dropped when fewer than one
  // lookup in eight hits, for 16,384 items at first.
  static constexpr unsigned kKnownLog2Capacity = 7;
  static constexpr internal::RepeatPolicy kKnownPolicy{8, std::uint32_t{1} << 14,
                                                       std::uint32_t{1} << 20};
  using KnownItems = internal::RepeatFilter<internal::SeenItems>;

  // Up to 2^13 slots (64 KB), at most half of them items, per column;
  // dropped when fewer than one lookup in sixteen hits, for 65,536 items at
  // first, up to 2^24. (A column of 3,000 values hits its memory about one
  // time in seven while it fills in the first call, and nearly every time
  // from then on.)
  static constexpr unsigned kBatchKnownLog2Capacity = 13;
  static constexpr internal::RepeatPolicy kBatchKnownPolicy{16, std::uint32_t{1} << 16,
                                                            std::uint32_t{1} << 24};
  // Columns of a bound map that may have a batch memory (16 MB at most).
  static constexpr std::uint32_t kMostBatchMemories = 256;

  struct Entry {
    std::string name;
    std::uint64_t hash;
    ColumnStats* record;  // in bound_, or null
    KnownItems known;
    BatchKnownItems batch_known;
    BatchHints batch_hints;
  };

  ColumnStats& find_record(const Entry& entry);
  // Names a std::string holds without allocating (in libstdc++ and libc++
  // alike, at least).
  static constexpr std::size_t kShortNameBytes = 15;
  KnownItems new_known_items() const;
  BatchKnownItems new_batch_known_items() const;
  struct IdSlot {
    std::uint64_t hash;
    std::uint32_t id_plus_one;  // 0: empty
  };
  struct IdTraits {
    static bool is_empty(const IdSlot& slot) { return slot.id_plus_one == 0; }
    std::uint64_t hash_of(const IdSlot& slot) const { return slot.hash; }
  };

  std::vector<Entry> entries_;  // by id
  // By id, apart from the entries: a batch reads one for every value, and
  // 16 bytes each keep a wide record's slots in a few cache lines.
  std::vector<BatchSlot> batch_slots_;
  internal::ProbeTable<IdSlot, IdTraits> by_name_;
  ColumnMapRef bound_;  // the map the records belong to, or null
  std::uint64_t last_serial_ = 0;
  std::size_t name_bytes_ = 0;
  std::uint32_t batch_memories_ = 0;  // batch memories counted since bound
};

}  // namespace vorel
