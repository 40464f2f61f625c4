// ProfileStore: the profile of one Profiler, an atomically swappable shared
// reference to the current ColumnMap.
//
// load() hands out the current map; take_columns() installs a fresh empty
// map and returns the old one in one atomic exchange, without waiting for
// passes that still hold the old map. Such a pass keeps writing into the map
// it loaded: what reaches a column before flush reads it is reported, what
// arrives later is freed with the map, and nothing is counted twice.
//
// Thread safety: every member may be called from any number of threads.
#pragma once

#include <atomic>
#include <memory>

#include "profile/column_map.h"
#include "profile/row.h"

namespace vorel {

class ProfileStore {
 public:
  using MapRef = std::shared_ptr<ColumnMap>;

  // A store holding a new empty map.
  ProfileStore() : columns_(std::make_shared<ColumnMap>()) {}

  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  // The map current at the moment of the call; the reference keeps it alive
  // across any later exchange.
  MapRef load() const { return columns_.load(std::memory_order_acquire); }

  // Installs a new empty map and returns the previous one.
  MapRef take_columns();

  // Folds a batch of rows into the current map: one load for the batch,
  // each column found or created, each value applied. Never fails; an empty
  // batch changes nothing.
  void observe_rows(const RowBatch& rows);

 private:
  // Exchanges pair acquire loads with the release half of the exchange, so
  // a thread that loads a new map sees it fully built.
  std::atomic<MapRef> columns_;
};

}  // namespace vorel
