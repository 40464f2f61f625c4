// flush: closes the current profile of a store and returns its report.
//
// Takes the current column map out of the store in one exchange (observe
// passes from then on write into a new, empty map), waits for the passes
// still writing into the old one (ProfileStore::take_columns), reads every
// column into a ColumnReport, and encodes the reports as the JSON text. So a
// pass is in one report whole: nothing of it is lost or split between two.
// No error result (exhausted memory ends the process); a profile without
// columns gives "{}".
//
// Thread safety: may run beside observe passes and other flushes on the same
// store. Locks: one shard read lock at a time, and inside it one column's
// sketch_lock at a time; none while it waits for passes.
#pragma once

#include <cstdint>
#include <string>

#include "profile/column_stats.h"
#include "profile/profile_store.h"
#include "report/column_report.h"

namespace vorel {

// The estimate rounded half away from zero and saturated into an unsigned
// count: above 2^64 - 2048 (the largest double below 2^64) gives 2^64 - 1;
// negative values and NaN give 0.
std::uint64_t cardinality_count(double estimate);

// A profile taken out of a store: its report text and the map it was read
// from, which the caller may hand back with ProfileStore::restore when the
// text cannot be delivered.
struct TakenProfile {
  std::string text;
  ProfileStore::MapRef columns;
};

// Takes the current map out of `store` (a new empty one takes its place) and
// returns its report text together with the taken map. Reading the report
// estimates each sketch under its sketch_lock, folding its pending codes
// first when they could push its list past the limit; the estimates of a
// map read again afterwards are the same.
TakenProfile take_profile(ProfileStore& store);

}  // namespace vorel
