// text_hash: the one hash of outside text in the profiling core.
//
// Column names (to place them in the column map's shards and tables, in a
// ColumnIndex, and in a row's check for repeated names) come from callers,
// and so, possibly, from an adversary. They are hashed with SipHash-1-3
// under a key drawn from the operating system's random source once per
// process: nobody outside can build a set of names that piles into one slot.
// Where a name lands decides no value's identity; the texts of string values
// are fingerprinted under their profile's own key instead (fingerprint.h).
// Equal bytes always hash alike; names are compared as bytes, never
// normalised.
//
// Pure functions of the bytes and the process key; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/sip_hash.h"
#include "base/thread_hash_key.h"

namespace vorel {

// The process's text key, drawn on first use and fixed for the process's
// life.
HashKey process_text_key();

// The keyed hash of `bytes` under the process's text key.
inline std::uint64_t text_hash(std::string_view bytes) {
  return sip_hash13_bytes(process_text_key(), bytes);
}

}  // namespace vorel
