// state_writer: closes the current profile of a store and returns it as a
// profile state (state_format.h) instead of a report.
//
// The profile is taken as flush takes it (ProfileStore::take_columns: a new
// empty map takes its place, and the passes still writing into the old one
// are waited for), so a pass is whole in one state or in a later profile.
// Each column is written with its counts, its extremes (their exact bits, so
// -0.0 stays -0.0) and its sketch: the sparse codes after a fold, or the
// registers. No error result (exhausted memory ends the process).
//
// Thread safety: as flush (report/flush.h): may run beside passes and other
// flushes; one shard read lock at a time and, inside it, one sketch_lock.
#pragma once

#include <string>

#include "profile/profile_store.h"

namespace vorel {

// A profile taken out of a store as its state, with the map it was read
// from, which the caller may hand back with ProfileStore::put_back when the
// state cannot be delivered.
struct TakenState {
  std::string bytes;
  ProfileStore::MapRef columns;
};

// Takes the current map out of `store` (a new empty one takes its place) and
// returns its state together with the taken map. Folds each sparse sketch's
// pending codes, which changes no estimate.
TakenState take_state(ProfileStore& store);

}  // namespace vorel
