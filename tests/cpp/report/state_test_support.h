// Helpers shared by the tests of the profile state's writer and reader:
// states written by hand, byte by byte, with a correct length and checksum
// unless a test breaks them on purpose.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/crc32.h"
#include "profile/profile_keys.h"
#include "profile/profile_store.h"
#include "report/flush.h"
#include "report/state_format.h"

namespace vorel::testing_support {

inline std::string leb128(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string little_endian(std::uint64_t value, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A sparse sketch's bytes: the code count, then the differences.
inline std::string sparse_sketch(const std::vector<std::uint32_t>& codes) {
  std::string out = leb128(codes.size());
  std::uint32_t previous = 0;
  for (const std::uint32_t code : codes) {
    out += leb128(code - previous);
    previous = code;
  }
  return out;
}

// One column as written, each piece changeable. By default: one value, the
// number 1.0, whose sketch holds the single code 2.
struct ColumnBytes {
  std::string name = "a";
  std::string total = leb128(1);
  std::string nulls = leb128(0);
  std::uint8_t shape = state_format::kMinPresent | state_format::kMaxPresent;
  std::string min = little_endian(std::bit_cast<std::uint64_t>(1.0), 8);
  std::string max = little_endian(std::bit_cast<std::uint64_t>(1.0), 8);
  std::string sketch = sparse_sketch({2});

  std::string bytes() const {
    std::string out = leb128(name.size()) + name + total + nulls;
    out.push_back(static_cast<char>(shape));
    if ((shape & state_format::kMinPresent) != 0) out += min;
    if ((shape & state_format::kMaxPresent) != 0) out += max;
    return out + sketch;
  }
};

// Sets the length field and appends the checksum of everything before it.
inline std::string sealed(std::string body) {
  const std::string length = little_endian(body.size() + state_format::kChecksumBytes, 8);
  body.replace(state_format::kLengthOffset, 8, length);
  return body + little_endian(crc32(bytes_of(body)), state_format::kChecksumBytes);
}

// A whole state for a profile under `keys`, sealed.
inline std::string state_of(const ProfileKeys& keys, const std::vector<ColumnBytes>& columns) {
  std::string body(state_format::kMagic.begin(), state_format::kMagic.end());
  body.push_back(static_cast<char>(state_format::kVersion));
  body.push_back(static_cast<char>(keys.is_chosen() ? state_format::kKeyChosen : 0));
  body += little_endian(keys.key_check(), 8);
  body += little_endian(0, 8);
  body += leb128(columns.size());
  for (const ColumnBytes& column : columns) body += column.bytes();
  return sealed(body);
}

// A column's report figures, for comparing profiles whole: the extremes as
// bit patterns, so -0.0 and +0.0 differ.
using Figures = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double>;

// Takes the profile out of `store` and returns every column's figures,
// estimate included, by name.
inline std::map<std::string, Figures> take_figures(ProfileStore& store) {
  std::map<std::string, Figures> figures;
  const ProfileStore::MapRef taken = store.take_columns();
  taken->for_each([&](std::string_view name, const ColumnMap::Record& record) {
    const double estimate =
        record->sketch().with_sketch([](CardinalitySketch& s) { return s.estimate(); });
    figures.emplace(std::string(name),
                    Figures{record->total_count(), record->null_count(),
                            std::bit_cast<std::uint64_t>(record->min_val()),
                            std::bit_cast<std::uint64_t>(record->max_val()), estimate});
  });
  return figures;
}

}  // namespace vorel::testing_support
