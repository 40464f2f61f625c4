// ProfileKeys: the keys of one profile's fingerprints and sketches.
//
// Stand-in until per-profile keys exist: the process's text key, and sketch
// keys that the store's columns do not share (a summary's sketch is landed
// item by item).
#pragma once

#include <string_view>

#include "base/sip_hash.h"
#include "base/text_hash.h"

namespace vorel {

struct SketchKeys {};

class ProfileKeys {
 public:
  HashKey text_key() const { return process_text_key(); }
  SketchKeys sketch_keys(std::string_view) const { return SketchKeys{}; }
};

}  // namespace vorel
