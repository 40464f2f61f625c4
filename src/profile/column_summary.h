// ColumnSummary: a column's figures gathered apart from the store, by one
// call, without any lock; merge_summaries lands them.
//
// Stand-in until sketches can be merged: the sketch keeps the distinct
// fingerprints it was given, and landing it gives each to the column's
// sketch.
//
// Not thread-safe: a summary belongs to the call that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "profile/profile_keys.h"
#include "profile/profile_store.h"

namespace vorel {

struct ItemSet {
  std::unordered_set<std::uint64_t> items;
  void add_items(const std::uint64_t* fingerprints, std::size_t count) {
    items.insert(fingerprints, fingerprints + count);
  }
};

struct ColumnSummary {
  explicit ColumnSummary(SketchKeys) {}
  void count(std::uint64_t total, std::uint64_t nulls) {
    total_count += total;
    null_count += nulls;
  }
  void observe_extremes(double low, double high) {
    if (low < min_val) min_val = low;
    if (high > max_val) max_val = high;
  }
  std::uint64_t total_count = 0;
  std::uint64_t null_count = 0;
  double min_val = std::numeric_limits<double>::infinity();
  double max_val = -std::numeric_limits<double>::infinity();
  ItemSet sketch;
};

struct NamedSummary {
  std::string name;
  ColumnSummary summary;
};

inline const ProfileKeys& profile_keys_of(const ProfileStore&) {
  static const ProfileKeys keys;
  return keys;
}

// Lands each summary in the store's current map.
inline void merge_summaries(ProfileStore& store, std::span<const NamedSummary> summaries) {
  const ProfileStore::MapRef map = store.load();
  for (const NamedSummary& named : summaries) {
    ColumnMap::Record record =
        map->find_or_insert(named.name, [] { return std::make_shared<ColumnStats>(); });
    const ColumnSummary& s = named.summary;
    record->add_counts(s.total_count, s.null_count);
    record->observe_extremes(s.min_val, s.max_val);
    for (std::uint64_t item : s.sketch.items) record->add_to_sketch(item);
  }
}

}  // namespace vorel
