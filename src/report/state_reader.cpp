/*
 * Checks a serialized profile state and turns it into one column summary per column, or into an
 * error message. read_state first tests the header in a fixed order: magic, version, total size,
 * stored length, checksum, flags and then whether the state's key fits `keys`. Only then does a
 * ColumnReader walk the bytes between offset 22 and the checksum, one column at a time. Each check
 * stops at the first fault, and refuse turns that fault into a ReadState that carries only the
 * error text. Every accepted column has passed the range and consistency rules that a real profile
 * keeps.
 */
#include "report/state_reader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/crc32.h"
#include "report/state_format.h"
#include "sketch/register_words.h"
#include "sketch/sparse_code.h"

namespace vorel {
namespace {

namespace format = state_format;

// Little-endian, so byte i supplies bits 8i..8i+7: the length field 35 00 00 00 00 00 00 00 loads
// as 0x35 = 53. `bytes` is at most 8 and the caller makes sure they exist.
std::uint64_t load_le(const std::uint8_t* p, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{p[i]} << (8 * i);
  return value;
}

// Whether `text` is UTF-8 as Python encodes a str: shortest forms only, no
// surrogate, nothing above U+10FFFF. Column names are such text, and the
// report that takes them in must stay UTF-8.
bool is_utf8(std::string_view text) {
  // A lead byte outside C2..F4 fails at once. C0 and C1 could only start overlong two-byte forms,
  // and F5..FF would go past U+10FFFF. For example ED A0 80, a surrogate, fails because after ED
  // the second byte must be at most 0x9F.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;   // bounds of the second byte, which rule
    unsigned char high = 0xBF;  // out overlong forms and surrogates
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The length is checked before p[1] is read, so a multi-byte sequence cut off at the end of
    // the text fails instead of reading past `end`.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

// Reads the columns between the header and the checksum. Every method
// returns false with `error` set on the first thing that is wrong.
class ColumnReader {
 public:
  // Keeps `keys` by reference and hands out views of the state bytes while it reads (column_name_
  // and the set of names). Both the keys and the bytes must outlive read_all.
  ColumnReader(const ProfileKeys& keys, const std::uint8_t* begin, const std::uint8_t* end)
      : keys_(keys), pos_(begin), end_(end) {}

  bool read_all(std::vector<NamedSummary>& columns) {
    std::uint64_t count = 0;
    if (!read_leb128(count, "the column count")) return false;
    // Each column takes at least 5 bytes, so with 100 bytes left a count above 20 cannot be true.
    // It is refused here, before anything is reserved or looped over.
    if (count > remaining() / format::kSmallestColumnBytes) {
      return fail("it holds fewer bytes than its column count needs");
    }
    // Room for the columns as they are read, not for what the count claims:
    // a summary takes far more memory than its fewest bytes in a state.
    constexpr std::uint64_t kColumnsReservedAhead = 1024;
    const auto ahead = static_cast<std::size_t>(std::min(count, kColumnsReservedAhead));
    columns.reserve(ahead);
    // The set holds views into the state bytes, not copies; those bytes stay valid for the whole
    // call.
    std::unordered_set<std::string_view> names;
    names.reserve(ahead);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::optional<NamedSummary> column = read_column();
      if (!column) return false;
      // column_name_ was set by the read_column that just returned, so the check sees this
      // column's name.
      if (!names.insert(column_name_).second) return fail("a column name comes twice");
      columns.push_back(std::move(*column));
    }
    // The last column must end exactly where the checksum begins.
    if (pos_ != end_) return fail("bytes follow the last column");
    return true;
  }

  std::string error;

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // fail serves the methods that return bool and failed serves those that return an optional; both
  // record only the first message, because reading stops as soon as one returns.
  bool fail(std::string_view what) {
    error = "profile state is corrupted: ";
    error += what;
    return false;
  }
  std::nullopt_t failed(std::string_view what) {
    fail(what);
    return std::nullopt;
  }

  // The shortest LEB128 of a 64-bit value.
  bool read_leb128(std::uint64_t& value, std::string_view what) {
    // Adds seven bits per byte, lowest group first. F6 FA FE 0D gives 0x76 + 0x7A·2^7 + 0x7E·2^14
    // + 0x0D·2^21 = 29,343,094. At the tenth byte the shift is 63, so only 0 or 1 fits there.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < format::kMaxLeb128Bytes; ++i) {
      if (pos_ == end_) return fail(std::string(what) + " runs past the columns");
      const std::uint8_t byte = *pos_++;
      // The tenth byte holds bit 63 alone.
      if (i + 1 == format::kMaxLeb128Bytes && byte > 1) break;
      v |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        // A last byte of 0 after other bytes adds nothing, so a shorter encoding existed: 80 00 is
        // a longer form of 0, whose shortest form is 00.
        if (byte == 0 && i > 0) return fail(std::string(what) + " is not in its shortest form");
        value = v;
        return true;
      }
    }
    return fail(std::string(what) + " is beyond 64 bits");
  }

  std::optional<NamedSummary> read_column() {
    std::uint64_t name_length = 0;
    if (!read_leb128(name_length, "a name length")) return std::nullopt;
    // name_length is compared with the bytes left before pos_ moves, so a huge length can never
    // move the pointer past end_.
    if (name_length > remaining()) return failed("a name runs past the columns");
    column_name_ = std::string_view(reinterpret_cast<const char*>(pos_), name_length);
    pos_ += name_length;
    if (!is_utf8(column_name_)) return failed("a column name is not UTF-8");

    // The sketch keys come from the column name, so a sketch read here can only be rebuilt under
    // the same per-column keys that made it.
    const SketchKeys sketch_keys = keys_.sketch_keys(column_name_);
    ColumnSummary summary(sketch_keys);
    if (!read_leb128(summary.total_count, "a total count") ||
        !read_leb128(summary.null_count, "a null count")) {
      return std::nullopt;
    }
    if (summary.total_count == 0) return failed("a column has no values");
    if (summary.null_count > summary.total_count) {
      return failed("a column has more nulls than values");
    }
    // The check just above ensures this subtraction cannot wrap.
    const std::uint64_t non_null = summary.total_count - summary.null_count;

    if (pos_ == end_) return failed("a shape runs past the columns");
    const std::uint8_t shape = *pos_++;
    if ((shape & ~format::kShapeBits) != 0) return failed("a shape has unknown bits");
    if ((shape & format::kMinPresent) != 0 && !read_extreme(summary.min_val)) return std::nullopt;
    if ((shape & format::kMaxPresent) != 0 && !read_extreme(summary.max_val)) return std::nullopt;
    // An extreme is absent exactly when it is still at its starting
    // infinity, so +inf is never a present minimum, nor -inf a maximum.
    if (summary.min_val == std::numeric_limits<double>::infinity() &&
        (shape & format::kMinPresent) != 0) {
      return failed("a present minimum is +inf");
    }
    if (summary.max_val == -std::numeric_limits<double>::infinity() &&
        (shape & format::kMaxPresent) != 0) {
      return failed("a present maximum is -inf");
    }
    const bool has_number = (shape & (format::kMinPresent | format::kMaxPresent)) != 0;
    // The order of the two extremes is tested only when both are present. -0.0 and 0.0 compare
    // equal, so that pair passes.
    if ((shape & format::kMinPresent) != 0 && (shape & format::kMaxPresent) != 0 &&
        summary.min_val > summary.max_val) {
      return failed("a minimum is above its maximum");
    }
    if (has_number && non_null == 0) {
      return failed("a column of nulls alone has extremes");
    }

    std::uint64_t distinct = 0;  // codes, or registers that are not 0
    const bool is_dense = (shape & format::kDense) != 0;
    std::optional<CardinalitySketch> sketch =
        is_dense ? read_dense(sketch_keys, distinct) : read_sparse(sketch_keys, distinct);
    if (!sketch) return std::nullopt;
    // An empty sketch is allowed exactly when the column has no non-null values; any mismatch in
    // either direction is refused.
    if ((distinct == 0) != (non_null == 0)) {
      return failed(non_null == 0 ? "a column of nulls alone has a sketch"
                                  : "a column with values has an empty sketch");
    }
    // Each non-null value adds at most one code or fills at most one register, so a count above
    // non_null cannot come from a profile.
    if (distinct > non_null) {
      return failed("a sketch holds more distinct codes than its column has values");
    }
    summary.sketch = std::move(*sketch);
    return NamedSummary{std::string(column_name_), std::move(summary)};
  }

  bool read_extreme(double& value) {
    if (remaining() < 8) return fail("an extreme runs past the columns");
    value = std::bit_cast<double>(load_le(pos_, 8));
    pos_ += 8;
    if (std::isnan(value)) return fail("an extreme is NaN");
    return true;
  }

  std::optional<CardinalitySketch> read_sparse(const SketchKeys& sketch_keys,
                                               std::uint64_t& distinct) {
    std::uint64_t count = 0;
    if (!read_leb128(count, "a code count")) return std::nullopt;
    // Each code takes a byte at least, and the list at most the limit.
    if (count > std::min<std::uint64_t>(remaining(), CardinalitySketch::kSparseLimitBytes)) {
      return failed("a code count is larger than its codes can be");
    }
    codes_.clear();
    std::uint64_t code = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t difference = 0;
      if (!read_leb128(difference, "a code")) return std::nullopt;
      // A zero difference after the first code would repeat a code; the first may be 0. The
      // subtraction keeps the sum within 32 bits: with code 0xFFFFFFF0, a difference of 0x20 is
      // refused.
      if ((difference == 0 && i > 0) ||
          difference > std::numeric_limits<std::uint32_t>::max() - code) {
        return failed("sparse codes are not ascending 32-bit values");
      }
      code += difference;
      codes_.push_back(static_cast<std::uint32_t>(code));
    }
    std::optional<CardinalitySketch> sketch =
        CardinalitySketch::from_sparse_codes(sketch_keys, codes_);
    if (!sketch) {
      return failed("sparse codes are not the codes of a sparse sketch");
    }
    // Codes are strictly ascending, so `count` is the number of distinct codes.
    distinct = count;
    return sketch;
  }

  std::optional<CardinalitySketch> read_dense(const SketchKeys& sketch_keys,
                                              std::uint64_t& distinct) {
    if (remaining() < internal::kPackedRegisterBytes) {
      return failed("registers run past the columns");
    }
    // words_ is reused from column to column; resize sets it to the word count that
    // unpack_register_words fills.
    words_.resize(internal::kWordCount);
    internal::unpack_register_words(pos_, words_.data());
    pos_ += internal::kPackedRegisterBytes;
    std::optional<CardinalitySketch> sketch =
        CardinalitySketch::from_register_words(sketch_keys, words_);
    if (!sketch) return failed("a register is above the largest rank");
    // The number of non-zero registers is used as this dense sketch's count of distinct codes.
    distinct = internal::kRegisterCount - sketch->zero_register_count();
    return sketch;
  }

  const ProfileKeys& keys_;
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::string_view column_name_;      // of the column being read
  std::vector<std::uint32_t> codes_;  // scratch of read_sparse
  std::vector<std::uint32_t> words_;  // scratch of read_dense (13 KB: not on the stack)
};

// "1 byte", "2 bytes".
std::string byte_count(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Leaves columns empty, so a caller learns of the failure only from `error`.
ReadState refuse(std::string error) {
  ReadState result;
  result.error = std::move(error);
  return result;
}

// Why a state under `state_check` (chosen or drawn) cannot be merged into a
// profile under `keys`, or nothing when it can.
std::optional<std::string> key_mismatch(const ProfileKeys& keys, bool state_chosen,
                                        std::uint64_t state_check) {
  // A mismatch in the chosen flag is reported before the key checks are compared, so that case
  // gets its own message.
  if (state_chosen && !keys.is_chosen()) {
    return "profile state was made under a hash key (Profiler.with_hash_key) and cannot be "
           "merged into a Profiler() without one";
  }
  if (!state_chosen && keys.is_chosen()) {
    return "profile state was made by a Profiler() without a hash key and cannot be merged "
           "into a profiler made with Profiler.with_hash_key";
  }
  if (state_check == keys.key_check()) return std::nullopt;
  if (state_chosen) return "profile state was made under another hash key";
  // Reached only when neither side chose its key and the checks differ.
  return "profile state was made by another Profiler(): each draws its own random key, so its "
         "states merge only into itself; profilers made with one Profiler.with_hash_key key "
         "merge each other's states";
}

}  // namespace

ReadState read_state(const ProfileKeys& keys, std::span<const std::uint8_t> state) {
  const std::size_t size = state.size();
  const std::uint8_t* bytes = state.data();
  // Only the bytes present are compared with the magic. An input that begins like the magic but is
  // shorter passes here and is reported as truncated below; empty input is "not a profile state".
  const std::size_t magic_bytes = std::min(size, format::kMagic.size());
  if (magic_bytes == 0 || std::memcmp(bytes, format::kMagic.data(), magic_bytes) != 0) {
    return refuse("not a profile state: it does not begin with the bytes 89 56 52 4C");
  }
  // With 4 bytes or fewer there is no version byte to read.
  if (size <= format::kVersionOffset) {
    return refuse("profile state is truncated: " + byte_count(size));
  }
  if (bytes[format::kVersionOffset] != format::kVersion) {
    return refuse("profile state has version " + std::to_string(bytes[format::kVersionOffset]) +
                  "; this vorel reads version " + std::to_string(format::kVersion));
  }
  // Below 27 bytes the header, the column count and the checksum cannot all be there. This also
  // ensures the reads at offsets 6 and 14 stay inside the input.
  if (size < format::kEmptyStateBytes) {
    return refuse("profile state is truncated: " + byte_count(size));
  }
  const std::uint64_t length = load_le(bytes + format::kLengthOffset, 8);
  // `length` is the state's own claim, so a size above or below it is refused before the checksum
  // is computed.
  if (size < length) {
    return refuse("profile state is truncated: " + std::to_string(size) + " of its " +
                  std::to_string(length) + " bytes");
  }
  if (size > length) {
    const std::uint64_t extra = size - length;
    return refuse("profile state is corrupted: " + byte_count(extra) +
                  (extra == 1 ? " follows" : " follow") + " its end");
  }
  // size is at least 27 here, so `checked` is at least 23 and the checksum's four bytes exist.
  const std::size_t checked = size - format::kChecksumBytes;
  if (crc32(state.first(checked)) != load_le(bytes + checked, format::kChecksumBytes)) {
    return refuse("profile state is corrupted: its checksum does not match");
  }
  const std::uint8_t flags = bytes[format::kFlagsOffset];
  if ((flags & ~format::kKeyChosen) != 0) {
    return refuse("profile state is corrupted: its flags have unknown bits");
  }
  // The flag and the key check are read from the header that the checksum has just covered.
  if (std::optional<std::string> mismatch = key_mismatch(
          keys, (flags & format::kKeyChosen) != 0, load_le(bytes + format::kKeyCheckOffset, 8))) {
    return refuse(std::move(*mismatch));
  }
  // Columns are read only after the key test, because each column's sketch keys come from `keys`.
  ColumnReader reader(keys, bytes + format::kColumnsOffset, bytes + checked);
  ReadState result;
  if (!reader.read_all(result.columns)) return refuse(std::move(reader.error));
  return result;
}

}  // namespace vorel
