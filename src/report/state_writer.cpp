#include "report/state_writer.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/crc32.h"
#include "report/state_format.h"
#include "sketch/register_words.h"

namespace vorel {
namespace {

namespace format = state_format;

void append_le(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The shortest LEB128 of `value`.
void append_leb128(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void append_sketch(std::string& out, const CardinalitySketch& sketch) {
  if (sketch.is_dense()) {
    const std::size_t at = out.size();
    out.resize(at + internal::kPackedRegisterBytes);
    internal::pack_register_words(sketch.dense_words(),
                                  reinterpret_cast<std::uint8_t*>(out.data() + at));
    return;
  }
  // The sketch's own list: differences of ascending codes, the first from 0.
  const std::vector<std::uint32_t> codes = sketch.sparse_codes();
  append_leb128(out, codes.size());
  std::uint32_t previous = 0;
  for (const std::uint32_t code : codes) {
    append_leb128(out, code - previous);
    previous = code;
  }
}

void append_column(std::string& out, std::string_view name, ColumnStats& stats) {
  const double min_val = stats.min_val();
  const double max_val = stats.max_val();
  append_leb128(out, name.size());
  out.append(name);
  append_leb128(out, stats.total_count());
  append_leb128(out, stats.null_count());
  stats.sketch().with_sketch([&](CardinalitySketch& sketch) {
    // Only a folded sketch reads out all its codes; folding changes no
    // estimate, and may make the sketch dense, as its next estimate would.
    sketch.fold_pending();
    std::uint8_t shape = sketch.is_dense() ? format::kDense : 0;
    // Still at its starting infinity means no number reached the column.
    const bool has_min = min_val < std::numeric_limits<double>::infinity();
    const bool has_max = max_val > -std::numeric_limits<double>::infinity();
    if (has_min) shape |= format::kMinPresent;
    if (has_max) shape |= format::kMaxPresent;
    out.push_back(static_cast<char>(shape));
    if (has_min) append_le(out, std::bit_cast<std::uint64_t>(min_val), 8);
    if (has_max) append_le(out, std::bit_cast<std::uint64_t>(max_val), 8);
    append_sketch(out, sketch);
  });
}

}  // namespace

TakenState take_state(ProfileStore& store) {
  ProfileStore::MapRef taken = store.take_columns();
  // No pass writes into the taken map any more: its size is exact.
  const std::size_t columns = taken->size();
  std::string out;
  out.reserve(format::kEmptyStateBytes + columns * 64);
  out.append(format::kMagic.begin(), format::kMagic.end());
  out.push_back(static_cast<char>(format::kVersion));
  const ProfileKeys& keys = store.keys();
  out.push_back(static_cast<char>(keys.is_chosen() ? format::kKeyChosen : 0));
  append_le(out, keys.key_check(), 8);
  append_le(out, 0, 8);  // the length, written below
  append_leb128(out, columns);
  std::size_t written = 0;
  taken->for_each([&](std::string_view name, const ColumnMap::Record& record) {
    append_column(out, name, *record);
    ++written;
  });
  if (written != columns) throw std::logic_error("a taken column map changed while it was read");
  const std::uint64_t length = out.size() + format::kChecksumBytes;
  for (std::size_t i = 0; i < 8; ++i) {
    out[format::kLengthOffset + i] = static_cast<char>(length >> (8 * i));
  }
  const std::uint32_t checksum = crc32(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  append_le(out, checksum, format::kChecksumBytes);
  return TakenState{std::move(out), std::move(taken)};
}

}  // namespace vorel
