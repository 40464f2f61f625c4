// ProfileKeys: every key that decides a value's identity in one profile,
// derived from one 16-byte root key.
//
// A ProfileStore holds one. A plain profiler draws its root from the
// operating system's random source (drawn()), so nobody outside can build
// values that collide, and estimates vary slightly from run to run. A caller
// may choose the root instead (from_root()): two profiles made under the same
// root, in any process on any machine, give every value the same fingerprint
// and every column the same sketch keys, so their sketches can be merged.
//
// Each key is SipHash-1-3 under the root of a text naming its use; knowing
// a derived key (or the key check) tells nothing about the root or the
// other keys:
//   text_key()            fingerprints of texts (fingerprint.h);
//   integer_key()         fingerprints of 64-bit integers a double cannot
//                         hold (fingerprint.h);
//   sketch_keys(name)     the item key and salt key of column `name`'s
//                         sketch, keyed again by the name's bytes: one
//                         column always gets the same sketch keys, and
//                         different columns different ones;
//   key_check()           a 64-bit value that tells roots apart in a saved
//                         profile without revealing them.
// Column names in tables are placed with the process's own key
// (text_hash.h): where a name lands decides no value's identity.
//
// Immutable after construction: safe to read from any thread without a lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/thread_hash_key.h"
#include "sketch/cardinality_sketch.h"

namespace vorel {

class ProfileKeys {
 public:
  // Keys under a root drawn from the operating system's random source.
  // Throws std::system_error only if that source cannot be read at all.
  static ProfileKeys drawn();
  // Keys under the caller's root: k0 from bytes 0..7 of the caller's 16 (in
  // little-endian order), k1 from bytes 8..15.
  static ProfileKeys from_root(HashKey root);

  const HashKey& text_key() const { return text_key_; }
  const HashKey& integer_key() const { return integer_key_; }
  // The keys of the sketch of the column named `column_name` (its UTF-8
  // bytes).
  SketchKeys sketch_keys(std::string_view column_name) const;
  // Identifies the root: equal roots give equal checks, and different
  // roots equal checks with probability 2^-64.
  std::uint64_t key_check() const { return key_check_; }
  // Whether the root was chosen by the caller (from_root) rather than drawn.
  bool is_chosen() const { return is_chosen_; }

 private:
  ProfileKeys(HashKey root, bool is_chosen);

  HashKey text_key_;
  HashKey integer_key_;
  // Keys of the four words of a column's sketch keys.
  HashKey item_k0_key_;
  HashKey item_k1_key_;
  HashKey salt_k0_key_;
  HashKey salt_k1_key_;
  std::uint64_t key_check_;
  bool is_chosen_;
};

}  // namespace vorel
