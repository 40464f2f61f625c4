// Helpers shared by the tests of src/profile.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "profile/column_map.h"
#include "profile/column_stats.h"
#include "profile/profile_keys.h"

namespace vorel::testing_support {

// Whether two doubles have the same bit pattern (tells -0.0 from +0.0).
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Keys under a fixed root, so that tests see the same fingerprints and
// sketches at every run.
inline const ProfileKeys& test_keys() {
  static const ProfileKeys keys = ProfileKeys::from_root(HashKey{0x5eed, 0xf00d});
  return keys;
}

// A maker of new records for ColumnMap::find_or_insert (sketch keys of an
// unnamed column under test_keys).
inline ColumnMap::Record make_stats() {
  return std::make_shared<ColumnStats>(test_keys().sketch_keys(""));
}

// The names a visit of `map` yields, each checked to come once.
inline std::set<std::string> names_of(const ColumnMap& map) {
  std::set<std::string> names;
  map.for_each([&](std::string_view name, const ColumnMap::Record&) {
    EXPECT_TRUE(names.emplace(name).second) << "visited twice: " << name;
  });
  return names;
}

}  // namespace vorel::testing_support
