// flush: closes the current profile of a store and returns its report.
//
// Takes the current column map out of the store in one exchange (observe
// passes from then on write into a new, empty map), reads every column into a
// ColumnReport, and encodes the reports as the JSON text. Never fails; a
// profile without columns gives "{}".
//
// Thread safety: may run beside observe passes and other flushes on the same
// store. Locks: one shard read lock at a time, and inside it one column's
// sketch_lock at a time.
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

std::string flush(ProfileStore& store);

}  // namespace vorel
