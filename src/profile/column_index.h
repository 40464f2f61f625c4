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
// Known batch items: per column, an exact memory of up to 4,096 fingerprints
// given to its record's sketch in the bound map by observe_batch, kept from
// one call to the next, so that a column of a few thousand values fed in
// many calls skips the sketch (and its lock) for nearly every repeat. It is
// made as the column's items arrive and dropped for good once the column's
// sketch is dense; a column whose values rarely repeat has it dropped, and
// its items pass without looking for a while that doubles each time.
// Forgotten whenever the index lets go of its map.
//
// Per-batch slots: a ColumnBatch notes here which of its columns an id is,
// under its own serial number, so that finding a column in a batch is one
// load. A batch that does not find its own serial on an id (the id is new to
// it, or a nested batch wrote over the slot) simply starts another column
// for it. The slot also keeps what batches learned about the id's repeats,
// so the next batch of a stream starts where the last one ended instead of
// learning it again.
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
#include "base/seen_items.h"
#include "profile/column_map.h"

namespace vorel {

class ColumnIndex {
 public:
  struct BatchSlot {
    std::uint64_t serial = 0;  // the batch that wrote it; 0: none
    std::uint32_t column = 0;  // that batch's column
    // What the batches of this id learned about its repeats, for the next
    // batch to start from (a hint, which changes no result): batches still
    // to keep its every item without looking, and the size its table of
    // seen items grew to in the last batch that made one (log2; 0: none).
    std::uint8_t keeps_every_for = 0;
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
    KnownItems& known = entries_[id].known;
    if (known.paused != 0) {
      --known.paused;
      return false;
    }
    const bool is_new = known.items.remember(fingerprint);
    if (known.items.capacity() == (std::size_t{1} << kKnownLog2Capacity)) judge(known, is_new);
    return !is_new;
  }

  // The batch memory of column `id`: its fingerprints that observe_batch
  // gave to the column's sketch in the bound map.
  class BatchKnownItems {
   public:
    BatchKnownItems() = default;
    explicit BatchKnownItems(std::uint64_t salt) : items_(kBatchKnownLog2Capacity, salt) {}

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
        items_.release();
        return false;
      }
      if (paused_ == 0) return true;
      paused_ = paused_ > count ? paused_ - count : 0;
      return false;
    }

    // True if `fingerprint` was given to the sketch of the column's record
    // in the bound map. Otherwise it may be remembered from now on, so the
    // caller must then give it to that sketch.
    bool is_known(std::uint64_t fingerprint) {
      if (paused_ != 0) return false;
      const bool is_new = items_.remember(fingerprint);
      hits_ += is_new ? 0 : 1;
      if (++lookups_ == kBatchLookupsBeforeJudging) judge();
      return !is_new;
    }

    // Asks the cache for what is_known(fingerprint) will read first.
    void prefetch(std::uint64_t fingerprint) const { items_.prefetch(fingerprint); }

    std::size_t memory_bytes() const { return items_.memory_bytes(); }

   private:
    friend class ColumnIndex;
    void judge();

    internal::ItemSet items_;
    std::uint32_t lookups_ = 0;  // since the last judgement
    std::uint32_t hits_ = 0;
    std::uint32_t paused_ = 0;  // items still to pass without looking
    std::uint32_t next_pause_ = kFirstBatchPause;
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

  // Up to 2^13 slots (64 KB), at most half of them items, per column.
  static constexpr unsigned kBatchKnownLog2Capacity = 13;
  // Columns of a bound map that may have a batch memory (16 MB at most).
  static constexpr std::uint32_t kMostBatchMemories = 256;
  // Every this many lookups, a memory holding at least
  // kBatchItemsBeforeJudging items is judged: with fewer than one hit in
  // sixty-four (one in eight once it is full) it is dropped, and the
  // column's items pass without looking for the next kFirstBatchPause of
  // them, twice that after a second such judgement, and so on up to
  // kLastBatchPause. A smaller memory costs little and is left to fill. (A
  // column of 3,000 values, its repeats within a call already caught by the
  // batch, has some twenty hits in its first 512 lookups: well above eight.)
  static constexpr std::uint32_t kBatchLookupsBeforeJudging = 512;
  static constexpr std::size_t kBatchItemsBeforeJudging = 256;
  static constexpr std::uint32_t kFirstBatchPause = std::uint32_t{1} << 16;
  static constexpr std::uint32_t kLastBatchPause = std::uint32_t{1} << 24;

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
    KnownItems known;
    BatchKnownItems batch_known;
  };

  ColumnStats& find_record(const Entry& entry);
  // Names a std::string holds without allocating (in libstdc++ and libc++
  // alike, at least).
  static constexpr std::size_t kShortNameBytes = 15;
  void judge(KnownItems& known, bool missed);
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
