// state_reader: reads a profile state (state_format.h) into column
// summaries that ProfileStore::merge_summaries lands.
//
// Everything is checked before anything is handed on, so a state is merged
// whole or not at all: the magic, the version, the length, the checksum,
// whether the state's key is the reader's, and then that every column is
// one a profile can hold (state_format.h lists the rules). Each sketch is
// rebuilt under the reader's own sketch keys of the column's name, which
// are the writer's exactly when the key checks agree.
//
// Pure function of its arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "profile/column_summary.h"
#include "profile/profile_keys.h"

namespace vorel {

struct ReadState {
  // The state's columns in its order, each summary keyed with the reader's
  // sketch_keys of its name. Empty when the state was refused.
  std::vector<NamedSummary> columns;
  // Why the state was refused, a sentence for the caller; empty if read.
  std::string error;

  bool ok() const { return error.empty(); }
};

// Reads `state` for a profile under `keys`. No exception for any content
// (exhausted memory ends the process).
ReadState read_state(const ProfileKeys& keys, std::span<const std::uint8_t> state);

}  // namespace vorel
