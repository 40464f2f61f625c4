// ProfileStore: the profile of one Profiler, an atomically swappable shared
// reference to the current ColumnMap, and the ProfileKeys every value's
// identity in the profile derives from.
//
// load() hands out the current map; take_columns() installs a fresh empty
// map and returns the old one in one exchange (under a lock held for a few
// instructions; see columns_lock_), without waiting for
// passes that still hold the old map. Such a pass keeps writing into the map
// it loaded: what reaches a column before flush reads it is reported, what
// arrives later is freed with the map, and nothing is counted twice.
//
// Thread safety: every member may be called from any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "profile/column_batch.h"
#include "profile/column_index.h"
#include "profile/column_map.h"
#include "profile/profile_keys.h"
#include "profile/row.h"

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
  // across any later exchange.
  MapRef load() const {
    std::lock_guard<std::mutex> lock(columns_lock_);
    return columns_;
  }

  // Installs a new empty map and returns the previous one.
  MapRef take_columns();

  // Undoes take_columns: installs `taken` (not null) again and returns the
  // map it replaces. For a flush whose report cannot be delivered. Whatever
  // was observed into the replaced map since the take is not in `taken`, so
  // the caller must rule that out (the module holds the interpreter lock
  // from the take to the put back, and runs no Python code in between) or
  // check that the returned map is empty.
  MapRef put_back(MapRef taken);

  // Folds a batch of rows into the current map: one load for the batch,
  // each column found or created, each value applied. Gathers the rows into
  // a ColumnBatch with an index of its own and applies that. No error
  // result; exhausted memory ends the process. An empty batch changes
  // nothing.
  void observe_rows(const RowBatch& rows);

  // Applies a gathered batch to the current map (one load for the whole
  // batch): each of its columns found or created once through the batch's
  // index, its counts added, its extremes merged, and its fingerprints added
  // to the column's sketch one at a time under the column's sketch_lock,
  // except those the index remembers giving that very sketch in an earlier
  // pass (ColumnIndex::batch_known_items).
  // Never holds two locks at once. No error result; exhausted memory ends
  // the process.
  void observe_batch(ColumnBatch& batch);

  // Applies the values of one record, each of a different column of
  // `index`, as observe_batch would apply a batch holding just them: per
  // value one atomic add (two for a null), the extremes by compare-and-swap,
  // and the fingerprint into the column's sketch under its sketch_lock,
  // unless the index remembers giving that sketch this fingerprint before
  // (ColumnIndex::is_known_item). While `index` is bound to the current map
  // nothing is loaded: a pointer compare stands for load(), which costs a
  // lock and two reference count changes per call.
  void observe_record(ColumnIndex& index, std::span<const RecordValue> values);

 private:
  const ProfileKeys keys_;
  // A short lock around the reference itself: load copies it and the
  // exchange swaps it, each in a few instructions, so neither ever waits for
  // a pass or a flush. The map is built before the lock is taken, and the
  // old one is released after it is dropped. (Passes load once per batch, so
  // this lock is off the per-value path.)
  mutable std::mutex columns_lock_;
  MapRef columns_;  // guarded by columns_lock_; never null
  // columns_.get(), written with it under columns_lock_ and read without the
  // lock. Only ever compared with a map the reader holds a reference to, so
  // an address that matches is that very map: never a freed one reused.
  std::atomic<const ColumnMap*> current_;
};

}  // namespace vorel
