// ProfileStore: the profile of one Profiler, an atomically swappable shared
// reference to the current ColumnMap, and the ProfileKeys every value's
// identity in the profile derives from.
//
// Every write into the store is a pass (begin_pass): it holds the map that
// was current when it began and counts itself as a writer of that map until
// it ends. take_columns() installs a fresh empty map and returns the old one
// in one exchange (under a lock held for a few instructions; see
// columns_lock_), then waits until every pass that began on the old map has
// ended. So each pass lands whole in exactly one flush: what it writes is
// all in the map the flush takes, or all in a later one, never lost and
// never split. The wait is short and cannot deadlock: a pass never waits
// for anything but a shard lock or a column's sketch_lock, which no waiting
// flush holds, and never runs Python code.
//
// Thread safety: every member may be called from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "profile/column_batch.h"
#include "profile/column_index.h"
#include "profile/column_map.h"
#include "profile/column_summary.h"
#include "profile/profile_keys.h"

namespace vorel {

// One value of a single record, for ProfileStore::observe_record.
struct RecordValue {
  static constexpr std::uint32_t kNull = 0;
  static constexpr std::uint32_t kNumber = 1;  // payload: the double's bits (never NaN)
  static constexpr std::uint32_t kText = 2;    // payload: the text's fingerprint
  // An integer a double cannot hold exactly, payload its 64-bit pattern:
  // signed, or unsigned of 2^63 or more (ColumnBatch::kIntegerItem).
  static constexpr std::uint32_t kInteger = 3;
  static constexpr std::uint32_t kUnsigned = 4;
  std::uint32_t id;  // in the caller's ColumnIndex
  std::uint32_t kind;
  std::uint64_t payload;
};
static_assert(RecordValue::kNull == ColumnBatch::kNullItem &&
                  RecordValue::kNumber == ColumnBatch::kNumberItem &&
                  RecordValue::kText == ColumnBatch::kTextItem &&
                  RecordValue::kInteger == ColumnBatch::kIntegerItem &&
                  RecordValue::kUnsigned == ColumnBatch::kUnsignedItem,
              "a record's values go into a raw batch as they are");

class ProfileStore {
 public:
  using MapRef = ColumnMapRef;

  // A write into the store, from begin_pass to the end of the Pass's life:
  // it holds the map current when it began (map()), and take_columns waits
  // for it before handing that map to a flush. While a pass lasts, its
  // owner must not wait for anything but the map's shard locks and its
  // columns' sketch_locks (no other pass, no flush, no interpreter lock),
  // nor run Python code. Move-only.
  class Pass {
   public:
    Pass(Pass&& other) noexcept
        : held_(std::move(other.held_)), map_(std::exchange(other.map_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      // release: what the pass wrote reaches the flush that sees the count
      // drop (the acquire loads in ProfileStore::wait_for_passes).
      if (map_ != nullptr) map_->passes_.fetch_sub(1, std::memory_order_release);
    }

    ColumnMap& map() const { return *map_; }
    // A reference to map(), or null when the caller's own reference keeps
    // the map (begin_pass_on).
    const MapRef& held() const { return held_; }

   private:
    friend class ProfileStore;
    Pass(MapRef held, ColumnMap* map) : held_(std::move(held)), map_(map) {}

    MapRef held_;
    ColumnMap* map_;  // counted in its passes_
  };

  // A store under keys drawn at random, holding a new empty map.
  ProfileStore() : ProfileStore(ProfileKeys::drawn()) {}
  // A store under `keys`, holding a new empty map.
  explicit ProfileStore(const ProfileKeys& keys)
      : keys_(keys), columns_(std::make_shared<ColumnMap>(keys_)), current_(columns_.get()) {}

  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  // The keys of every fingerprint and sketch of the profile; fixed.
  const ProfileKeys& keys() const { return keys_; }

  // The map current at the moment of the call; the reference keeps it alive
  // across any later exchange. For readers: writes go through a pass.
  MapRef load() const {
    std::lock_guard<std::mutex> lock(columns_lock_);
    return columns_;
  }

  // Begins a pass on the current map. Never waits for a flush.
  Pass begin_pass();
  // The same for a caller that holds a reference to `map` (not null) and
  // keeps it for the whole pass: if `map` is current, the pass begins on it
  // without the lock and the reference count changes of begin_pass; else
  // it begins as begin_pass would, on the current map.
  Pass begin_pass_on(const MapRef& map);

  // Installs a new empty map and returns the previous one once every pass
  // that began on it has ended, so it holds all they wrote. Waits for
  // nothing else; passes that begin meanwhile go to the new map. The caller
  // holds none of the old map's shard locks or sketch_locks (a pass may be
  // waiting for one) and is not itself in a pass.
  MapRef take_columns();

  // Undoes take_columns: installs `taken` (not null) again and returns the
  // map it replaces, once every pass on that map has ended. For a flush
  // whose report cannot be delivered. Whatever was observed into the
  // replaced map since the take is not in `taken`, so the caller must rule
  // that out (the module holds the interpreter lock from the take to the
  // put back, and runs no Python code in between) or check that the
  // returned map is empty.
  MapRef put_back(MapRef taken);

  // Undoes take_columns for a flush whose report cannot be delivered, with
  // nothing lost: installs `taken` again (put_back), then lands in it, in
  // one pass, whatever calls observed into the map the take installed
  // meanwhile (a call that runs without the interpreter lock can). Their
  // values arrived after taken's, so of +0.0 and -0.0 an extreme keeps
  // taken's.
  void restore(MapRef taken);

  // Applies a gathered batch to the current map, in one pass: each of its
  // columns found or created once through the batch's index, its counts
  // added, its extremes merged, and its fingerprints added to the column's
  // sketch as one run (SharedSketch::add_items), except those the index
  // remembers giving that very sketch in an earlier pass
  // (ColumnIndex::ask_batch_known_items). Never holds two locks at once. No
  // error result; exhausted memory ends the process.
  void observe_batch(ColumnBatch& batch);

  // Applies the values of one record, each of a different column of
  // `index`, as observe_batch would apply a batch holding just them, in one
  // pass: per value one atomic add (two for a null), the extremes by
  // compare-and-swap, and the fingerprint into the column's sketch
  // (SharedSketch::add_each, the record's fingerprints together), unless the
  // index remembers giving that sketch this fingerprint before
  // (ColumnIndex::is_known_item). While `index` is bound
  // to the current map nothing is loaded (begin_pass_on).
  void observe_record(ColumnIndex& index, std::span<const RecordValue> values);

  // Lands every summary in the current map, in one pass: each named column
  // found or created, its counts added, its extremes combined by the strict
  // rule, and its sketch merged with the summary's (SharedSketch::merge;
  // a sketch whose lock another thread holds after all the others). A
  // summary of no values adds nothing, not even its column. Each summary's
  // sketch must be keyed with keys().sketch_keys of its name: otherwise
  // throws std::invalid_argument before anything is written.
  void merge_summaries(std::span<const NamedSummary> summaries);

 private:
  // Waits until no pass counts itself on `map`: spins briefly, then yields,
  // then sleeps between looks. No time-out: every pass ends on its own.
  static void wait_for_passes(const ColumnMap& map);

  const ProfileKeys keys_;
  // A short lock around the reference itself: load copies it and the
  // exchange swaps it, each in a few instructions. The map is built before
  // the lock is taken, and the old one is released after it is dropped.
  // (Passes begin once per batch, so this lock is off the per-value path.)
  mutable std::mutex columns_lock_;
  MapRef columns_;  // guarded by columns_lock_; never null
  // columns_.get(), written with it under columns_lock_ and read without the
  // lock. Only ever compared with a map the reader holds a reference to, so
  // an address that matches is that very map: never a freed one reused.
  std::atomic<const ColumnMap*> current_;
};

}  // namespace vorel
