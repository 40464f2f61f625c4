// ColumnSummary: a column's figures gathered apart from the store, by one
// call, without any lock; ProfileStore lands them with merge_summaries.
//
// Until the sketch can be merged, a summary keeps the distinct fingerprints
// it was given (a set), and landing it gives each to the column's sketch.
//
// Not thread-safe: a summary belongs to the call that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <unordered_set>

#include "profile/profile_store.h"

namespace vorel {

struct ColumnSummary {
  std::uint64_t total_count = 0;
  std::uint64_t null_count = 0;
  double min_val = std::numeric_limits<double>::infinity();
  double max_val = -std::numeric_limits<double>::infinity();
  std::unordered_set<std::uint64_t> items;

  void add_items(const std::uint64_t* fingerprints, std::size_t count) {
    items.insert(fingerprints, fingerprints + count);
  }
};

struct NamedSummary {
  std::string_view name;
  const ColumnSummary* summary;
};

// Lands each summary in the store's current map.
inline void merge_summaries(ProfileStore& store, std::span<const NamedSummary> summaries) {
  const ProfileStore::MapRef map = store.load();
  for (const NamedSummary& named : summaries) {
    ColumnMap::Record record = map->find_or_insert(std::string(named.name),
                                                   [] { return std::make_shared<ColumnStats>(); });
    const ColumnSummary& s = *named.summary;
    record->add_counts(s.total_count, s.null_count);
    record->observe_extremes(s.min_val, s.max_val);
    for (std::uint64_t item : s.items) record->add_to_sketch(item);
  }
}

}  // namespace vorel
