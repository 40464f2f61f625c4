// CardinalitySketch: the HyperLogLog++ distinct-count sketch of one column.
//
// PLACEHOLDER INTERFACE: the sketch implementation replaces this file; the
// public members below are what the rest of the core uses.
//
// Not thread-safe: callers serialise add_item and estimate (ColumnStats holds
// its sketch_lock around both).
#pragma once

#include <cstdint>

#include "sketch/thread_hash_key.h"

namespace vorel {

class CardinalitySketch {
 public:
  // An empty sparse sketch keyed from this thread's thread_hash_key.
  CardinalitySketch();
  // An empty sparse sketch with fixed keys; tests use it to pin the hash.
  CardinalitySketch(HashKey key, HashKey pending_key);

  void add_item(std::uint64_t item);
  // May fold pending codes and switch the sketch to dense; never back.
  double estimate();
};

}  // namespace vorel
