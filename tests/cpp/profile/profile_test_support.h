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

namespace vorel::testing_support {

// Whether two doubles have the same bit pattern (tells -0.0 from +0.0).
inline bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A maker of new records for ColumnMap::find_or_insert.
inline ColumnMap::Record make_stats() { return std::make_shared<ColumnStats>(); }

// The names a visit of `map` yields, each checked to come once.
inline std::set<std::string> names_of(const ColumnMap& map) {
  std::set<std::string> names;
  map.for_each([&](std::string_view name, const ColumnMap::Record&) {
    EXPECT_TRUE(names.emplace(name).second) << "visited twice: " << name;
  });
  return names;
}

}  // namespace vorel::testing_support
