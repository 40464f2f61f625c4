// Oracles for the tests of the sparse list: the LEB128 difference encoding
// written out byte by byte, and lists built from any codes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sketch/sparse_list.h"

namespace vorel::testing_support {

inline constexpr std::size_t kMaxLeb128Bytes = 5;

// Writes the LEB128 bytes of `value` at `out`; returns the byte count (1..5):
// seven bits per byte, least significant group first, the top bit set on
// every byte but the last.
inline std::size_t encode_leb128(std::uint32_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

// Reads one LEB128 value at `*pos`, advancing `*pos` past it.
inline std::uint32_t decode_leb128(const std::uint8_t*& pos) {
  std::uint32_t value = 0;
  unsigned shift = 0;
  std::uint8_t byte;
  do {
    byte = *pos++;
    value |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  return value;
}

inline std::vector<std::uint32_t> codes_of(const internal::SparseList& list) {
  std::vector<std::uint32_t> out;
  for (internal::SparseList::Reader r(list); !r.done();) out.push_back(r.next());
  return out;
}

// The list's difference encoding: each code's difference from the one
// before (the first from 0) in LEB128.
inline std::vector<std::uint8_t> encoded_bytes(const internal::SparseList& list) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t previous = 0;
  for (const std::uint32_t code : codes_of(list)) {
    std::uint8_t buffer[kMaxLeb128Bytes];
    bytes.insert(bytes.end(), buffer, buffer + encode_leb128(code - previous, buffer));
    previous = code;
  }
  return bytes;
}

// The codes of `a` and `b` once each, ascending (a plain sorted union: codes
// that share a sparse index but differ in rank stay apart).
inline std::vector<std::uint32_t> union_of(std::vector<std::uint32_t> a,
                                           std::vector<std::uint32_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::uint32_t> out;
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The codes of `fresh` that `list` does not hold, ascending, once each.
inline std::vector<std::uint32_t> absent_from(const internal::SparseList& list,
                                              const std::vector<std::uint32_t>& fresh) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t code : union_of(fresh, {})) {
    if (!list.contains(code)) out.push_back(code);
  }
  return out;
}

// A list holding `codes` (any order, repeats allowed).
inline internal::SparseList list_of(const std::vector<std::uint32_t>& codes) {
  internal::SparseList list;
  list.merge_absent(union_of(codes, {}));
  return list;
}

}  // namespace vorel::testing_support
