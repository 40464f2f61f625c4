// ColumnSummary: the figures of one column gathered apart from any store,
// to be merged into one later (ProfileStore::merge_summaries).
//
// What ColumnStats keeps, as plain fields: the counts, the extremes and the
// sketch. A columnar pass fills one per column of a call without touching
// the store, so nothing of the call is observed until it commits; a saved
// profile is read back into them. The sketch must be keyed with the
// profile's ProfileKeys::sketch_keys of the column's name, so that it can
// be merged into the column's sketch in the store.
//
// The extremes follow the store's rule: strict comparisons, so a value equal
// to the stored extreme never replaces it, and of +0.0 and -0.0 the first to
// arrive stays. min_val starts at +inf and max_val at -inf ("no number").
//
// Not thread-safe and holds no lock: a summary belongs to the one thread
// that fills it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "sketch/cardinality_sketch.h"

namespace vorel {

struct ColumnSummary {
  // An empty summary whose sketch is keyed with `keys`.
  explicit ColumnSummary(SketchKeys keys) : sketch(keys) {}

  // `total` more values, of which `nulls` were null.
  void count(std::uint64_t total, std::uint64_t nulls) {
    total_count += total;
    null_count += nulls;
  }

  // Numbers whose smallest is `low` and largest `high`, in arrival order
  // after every number seen so far (+inf and -inf for none).
  void observe_extremes(double low, double high) {
    if (low < min_val) min_val = low;
    if (high > max_val) max_val = high;
  }

  // Adds a summary of values that arrived after this one's: counts add,
  // extremes combine by the strict rule (so of equal extremes this one's
  // stays), and the sketch takes the union (CardinalitySketch::merge; the
  // item keys must be equal). Associative; commutative except for which of
  // +0.0 and -0.0 an extreme keeps. Throws std::invalid_argument, with
  // nothing changed, when the item keys differ.
  void merge(const ColumnSummary& later) {
    sketch.merge(later.sketch);
    count(later.total_count, later.null_count);
    observe_extremes(later.min_val, later.max_val);
  }

  std::uint64_t total_count = 0;
  std::uint64_t null_count = 0;
  double min_val = std::numeric_limits<double>::infinity();
  double max_val = -std::numeric_limits<double>::infinity();
  CardinalitySketch sketch;
};

// A summary with the name of its column (UTF-8, compared as bytes).
struct NamedSummary {
  std::string name;
  ColumnSummary summary;
};

}  // namespace vorel
