#include "profile/columnar_pass.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/kept_scratch.h"
#include "base/sip_hash_lanes.h"
#include "profile/fingerprint.h"
#include "sketch/dense_registers.h"

namespace vorel {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// --- formats -----------------------------------------------------------------

ValueLayout integer_layout(std::string_view format) {
  if (format.size() != 1) return ValueLayout::kAllNull;
  switch (format[0]) {
    case 'c': return ValueLayout::kInt8;
    case 's': return ValueLayout::kInt16;
    case 'i': return ValueLayout::kInt32;
    case 'l': return ValueLayout::kInt64;
    case 'C': return ValueLayout::kUInt8;
    case 'S': return ValueLayout::kUInt16;
    case 'I': return ValueLayout::kUInt32;
    case 'L': return ValueLayout::kUInt64;
    default: return ValueLayout::kAllNull;
  }
}

// "d:P,S" or "d:P,S,N": decimal of precision P, scale S, N bits (128 if
// absent). False for anything else.
bool parse_decimal(std::string_view format, FieldLayout& layout) {
  if (format.substr(0, 2) != "d:") return false;
  int values[3] = {0, 0, 128};
  std::size_t count = 0;
  std::size_t i = 2;
  while (count < 3) {
    bool negative = false;
    if (i < format.size() && format[i] == '-') {
      negative = true;
      ++i;
    }
    const std::size_t start = i;
    long value = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && value < 100000) {
      value = value * 10 + (format[i] - '0');
      ++i;
    }
    if (i == start || value >= 100000) return false;
    values[count++] = static_cast<int>(negative ? -value : value);
    if (i == format.size()) break;
    if (format[i] != ',') return false;
    ++i;
  }
  if (i != format.size() || count < 2) return false;
  const int bits = values[2];
  if (bits != 32 && bits != 64 && bits != 128 && bits != 256) return false;
  layout.values = ValueLayout::kDecimal;
  layout.decimal_bits = static_cast<std::uint16_t>(bits);
  layout.decimal_scale = values[1];
  return true;
}

FieldLayout value_layout(const char* format_text) {
  FieldLayout layout;
  if (format_text == nullptr) return layout;
  const std::string_view format(format_text);
  if (format == "b") {
    layout.values = ValueLayout::kBool;
  } else if (format == "e") {
    layout.values = ValueLayout::kFloat16;
  } else if (format == "f") {
    layout.values = ValueLayout::kFloat32;
  } else if (format == "g") {
    layout.values = ValueLayout::kFloat64;
  } else if (format == "u") {
    layout.values = ValueLayout::kUtf8;
  } else if (format == "U") {
    layout.values = ValueLayout::kLargeUtf8;
  } else if (format == "vu") {
    layout.values = ValueLayout::kUtf8View;
  } else if (!parse_decimal(format, layout)) {
    layout.values = integer_layout(format);
  }
  return layout;
}

// --- bits --------------------------------------------------------------------

// Bits [i, i + n) of the bitmap `bits`, 0 < n <= 64, as the low n bits of a
// word. Reads no byte outside the bitmap.
inline std::uint64_t load_bits(const std::uint8_t* bits, std::int64_t i, unsigned n) {
  const std::uint8_t* p = bits + (i >> 3);
  const unsigned shift = static_cast<unsigned>(i & 7);
  const unsigned bytes = (shift + n + 7) >> 3;  // 1..9
  std::uint64_t word = 0;
  std::memcpy(&word, p, bytes < 8 ? bytes : 8);
  word >>= shift;
  if (bytes == 9) word |= static_cast<std::uint64_t>(p[8]) << (64 - shift);
  return n == 64 ? word : word & ((std::uint64_t{1} << n) - 1);
}

inline std::uint64_t low_bits(unsigned n) {
  return n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The validity bitmap of `array`, or null when every value is valid.
inline const std::uint8_t* validity_of(const ArrowArray& array) {
  if (array.null_count == 0 || array.n_buffers < 1) return nullptr;
  return static_cast<const std::uint8_t*>(array.buffers[0]);
}

// --- numbers -----------------------------------------------------------------

// An IEEE binary16 value as the double it is exactly.
double half_to_double(std::uint16_t h) {
  const unsigned sign = h >> 15;
  const unsigned exponent = (h >> 10) & 0x1f;
  const unsigned mantissa = h & 0x3ff;
  double value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<double>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? kInfinity : std::numeric_limits<double>::quiet_NaN();
  } else {
    value = std::ldexp(static_cast<double>(mantissa | 0x400), static_cast<int>(exponent) - 25);
  }
  return sign ? -value : value;
}

__extension__ using Uint128 = unsigned __int128;

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The decimal integer*10^-scale held in `words` 64-bit little-endian words
// of two's complement (1, 2 or 4), as the correctly rounded double, which
// is what float(Decimal) gives.
double decimal_to_double(const std::uint64_t* words, unsigned word_count, std::int32_t scale) {
  const bool negative = (words[word_count - 1] >> 63) != 0;
  std::uint64_t magnitude[4] = {0, 0, 0, 0};
  // Two's complement negation: invert, add one.
  std::uint64_t carry = 1;
  for (unsigned i = 0; i < word_count; ++i) {
    std::uint64_t w = words[i];
    if (negative) {
      w = ~w + carry;
      carry = carry && w == 0;
    }
    magnitude[i] = w;
  }
  bool small = magnitude[0] <= (std::uint64_t{1} << 53);
  for (unsigned i = 1; i < word_count; ++i) small = small && magnitude[i] == 0;
  if (small && scale >= -22 && scale <= 22) {
    // Both operands exact: one IEEE operation rounds correctly.
    const double m = static_cast<double>(magnitude[0]);
    const double v = scale >= 0 ? m / kPowersOfTen[scale] : m * kPowersOfTen[-scale];
    return negative ? -v : v;
  }
  // The digits, then strtod (correctly rounded). No decimal point, so the
  // locale plays no part.
  char digits[96];
  std::size_t n = 0;
  bool zero = false;
  while (!zero) {
    // magnitude /= 10, remainder -> next digit (least significant first).
    Uint128 rest = 0;
    zero = true;
    for (int i = static_cast<int>(word_count) - 1; i >= 0; --i) {
      const Uint128 current = (rest << 64) | magnitude[i];
      magnitude[i] = static_cast<std::uint64_t>(current / 10);
      rest = current % 10;
      zero = zero && magnitude[i] == 0;
    }
    digits[n++] = static_cast<char>('0' + static_cast<int>(rest));
  }
  char text[128];
  std::size_t t = 0;
  if (negative) text[t++] = '-';
  while (n > 0) text[t++] = digits[--n];
  std::snprintf(text + t, sizeof text - t, "e%d", -scale);
  return std::strtod(text, nullptr);
}

// --- text --------------------------------------------------------------------

bool is_ascii(const char* data, std::size_t size) {
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    any |= w;
  }
  for (; i < size; ++i) any |= static_cast<unsigned char>(data[i]);
  return (any & 0x8080808080808080ULL) == 0;
}

// Whether the bytes are well-formed UTF-8 (Unicode 15, table 3-7): no
// overlong forms, no surrogates, nothing above U+10FFFF. Exactly the texts
// a Python str encodes to.
bool is_utf8(const char* text, std::size_t size) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < size) {
    if (i + 8 <= size) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto continuation = [&](std::size_t k, unsigned low, unsigned high) {
      return i + k < size && s[i + k] >= low && s[i + k] <= high;
    };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!continuation(1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned low = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = c == 0xED ? 0x9F : 0xBF;
      if (!continuation(1, low, high) || !continuation(2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned low = c == 0xF0 ? 0x90 : 0x80;
      const unsigned high = c == 0xF4 ? 0x8F : 0xBF;
      if (!continuation(1, low, high) || !continuation(2, 0x80, 0xBF) ||
          !continuation(3, 0x80, 0xBF)) {
        return false;
      }
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A text's bytes in two words: for up to 16 bytes all of them (so two
// such texts of one length are equal exactly when their words are), for a
// longer text its first and last eight.
struct TextWords {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
};

inline TextWords text_words(const char* text, std::size_t size) {
  TextWords w;
  if (size >= 8) {
    std::memcpy(&w.head, text, 8);
    std::memcpy(&w.tail, text + size - 8, 8);
  } else if (size >= 4) {
    std::uint32_t h;
    std::uint32_t t;
    std::memcpy(&h, text, 4);
    std::memcpy(&t, text + size - 4, 4);
    w.head = h;
    w.tail = t;
  } else if (size > 0) {
    // Bytes 0, size/2 and size-1 cover a text of one to three bytes.
    const auto* u = reinterpret_cast<const unsigned char*>(text);
    w.head = u[0] | (std::uint64_t{u[size / 2]} << 8) | (std::uint64_t{u[size - 1]} << 16);
  }
  return w;
}

// A slot of a text memo of 2^bits slots: a cheap mix of the text's words
// and length. Not keyed: texts built to collide only make the memo miss,
// and every miss is hashed with the keyed text fingerprint.
inline std::size_t memo_slot(const TextWords& w, std::size_t size, unsigned bits) {
  const std::uint64_t mixed =
      ((w.head * 0x9E3779B97F4A7C15ULL) ^ (w.tail + size)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::size_t>(mixed >> (64 - bits));
}

// --- fingerprints of the columnar values ------------------------------------

// An integer of up to 32 bits: a double always holds it.
template <class T>
inline std::uint64_t small_integer_fingerprint(T v) {
  return number_fingerprint(static_cast<double>(v));
}

// Raises registers (one byte each, 16,384 of them) to the ranks of `count`
// items hashed under `key`: what a dense sketch of those items holds. No
// branch on the register's value, which a fresh array would mispredict for
// most items.
void raise_registers(std::uint8_t* registers, HashKey key, const std::uint64_t* items,
                     std::size_t count) {
  constexpr std::size_t kRun = 256;
  std::uint64_t hashes[kRun];
  for (std::size_t start = 0; start < count; start += kRun) {
    const std::size_t n = std::min(kRun, count - start);
    internal::sip_hash13_u64_run(key, items + start, hashes, n);
    for (std::size_t i = 0; i < n; ++i) {
      const internal::RegisterUpdate u = internal::dense_update_from_hash(hashes[i]);
      const auto rank = static_cast<std::uint8_t>(u.rank);
      registers[u.index] = registers[u.index] < rank ? rank : registers[u.index];
    }
  }
}

// The fingerprints one numeric column of a batch kept last, by a cheap hash
// of their bits: a fingerprint found here went to the column's sketch
// already, and is neither hashed nor looked up there again. Most values of
// a column of a few thousand distinct numbers end here. Started anew for
// every column of every batch.
struct ItemMemo {
  // Up to 2^12 slots (32 KB), fewer for a short batch, which would
  // otherwise spend its time emptying them.
  static constexpr unsigned kLeastBits = 6;
  static constexpr unsigned kMostBits = 12;
  // Left alone for the rest of a column's batch once it has failed to help:
  // fewer than one hit in kHitShare lookups, judged after kJudgedAfter.
  static constexpr std::uint32_t kJudgedAfter = 4096;
  static constexpr std::uint32_t kHitShare = 8;
  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;

  std::vector<std::uint64_t> slots;
  unsigned bits = kLeastBits;
  bool on = true;
  std::uint32_t lookups = 0;
  std::uint32_t hits = 0;

  std::size_t slot_of(std::uint64_t item) const {
    return static_cast<std::size_t>(((item ^ (item >> 32)) * kMultiplier) >> (64 - bits));
  }

  void start(std::int64_t rows) {
    bits = std::clamp(static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(rows))),
                      kLeastBits, kMostBits);
    // Every slot holds a value that belongs to another slot, so that no
    // fingerprint (any 64-bit value may be one) is found before it is put
    // there: 0 belongs to slot 0, which holds 1 (the multiplier's top bit
    // is set).
    slots.assign(std::size_t{1} << bits, 0);
    slots[0] = 1;
    on = true;
    lookups = 0;
    hits = 0;
  }

  // Copies to `out` those of `count` items the memo does not hold, and
  // remembers them; returns how many it copied.
  std::size_t keep_new(const std::uint64_t* items, std::size_t count, std::uint64_t* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint64_t& slot = slots[slot_of(items[i])];
      out[n] = items[i];
      n += slot != items[i];
      slot = items[i];
    }
    lookups += static_cast<std::uint32_t>(count);
    hits += static_cast<std::uint32_t>(count - n);
    if (lookups >= kJudgedAfter && hits * kHitShare < lookups) on = false;
    return n;
  }
};
static_assert((ItemMemo::kMultiplier >> 63) == 1);

}  // namespace

FieldLayout field_layout(const ArrowSchema& field) {
  if (field.format != nullptr && std::string_view(field.format) == "+r") {
    // Run-end encoded: children run_ends, then values (not encoded again).
    if (field.n_children != 2 || field.children == nullptr || field.children[0] == nullptr ||
        field.children[1] == nullptr || field.children[1]->dictionary != nullptr) {
      return FieldLayout{};
    }
    const ValueLayout ends = field.children[0]->format == nullptr
                                 ? ValueLayout::kAllNull
                                 : integer_layout(field.children[0]->format);
    if (ends != ValueLayout::kInt16 && ends != ValueLayout::kInt32 && ends != ValueLayout::kInt64) {
      return FieldLayout{};
    }
    FieldLayout layout = value_layout(field.children[1]->format);
    if (layout.values == ValueLayout::kAllNull) return FieldLayout{};
    layout.run_ends = ends;
    return layout;
  }
  if (field.dictionary == nullptr) return value_layout(field.format);
  FieldLayout layout = value_layout(field.dictionary->format);
  // A dictionary of dictionaries is not valid Arrow; its values are null.
  if (field.dictionary->dictionary != nullptr) layout = FieldLayout{};
  layout.indices = field.format == nullptr ? ValueLayout::kAllNull : integer_layout(field.format);
  if (layout.indices == ValueLayout::kAllNull) return FieldLayout{};
  return layout;
}

// --- a column's state during the call ----------------------------------------

struct ColumnarPass::Column {
  static constexpr std::size_t kSinkSize = 1024;
  static constexpr std::size_t kBlock = 64;

  ColumnSummary* summary = nullptr;
  // Fingerprints on their way to the summary's sketch, in the pass's one
  // sink: a column empties it (flush_sink) before the pass turns to another.
  // A value equal to the one before it is not kept again: sorted and
  // run-heavy columns give their sketch each value about once.
  std::uint64_t* sink = nullptr;
  std::size_t sink_count = 0;
  std::uint64_t last_item = 0;
  // While a numeric kernel runs: the pass's memo of the items kept, else
  // null.
  ItemMemo* item_memo = nullptr;
  // Once the column's sketch is dense (in the store at the start of the
  // call, or the summary's own on the way), its items go to registers of a
  // byte each, kept in `register_storage` until finish hands them to the
  // summary; null before.
  std::vector<std::uint8_t>* register_storage = nullptr;
  std::uint8_t* registers = nullptr;
  bool registers_raised = false;
  // The batch's figures, given to the summary by finish_batch.
  std::uint64_t total = 0;
  std::uint64_t nulls = 0;
  double min_val = kInfinity;
  double max_val = -kInfinity;
  // Dictionary-encoded: per entry of the batch's dictionary, its number
  // (NaN for none) and how many rows used it.
  std::vector<double>* entry_numbers = nullptr;
  std::vector<std::uint32_t>* entry_uses = nullptr;

  // Makes the state that of a new column of `target`, with the pass's sink
  // and the field's storage.
  void reset(ColumnSummary* target, std::uint64_t* pass_sink,
             std::vector<std::uint8_t>& registers_of_field, std::vector<double>& numbers,
             std::vector<std::uint32_t>& uses) {
    summary = target;
    sink = pass_sink;
    sink_count = 0;
    last_item = 0;
    item_memo = nullptr;
    register_storage = &registers_of_field;
    registers = nullptr;
    registers_raised = false;
    total = 0;
    nulls = 0;
    min_val = kInfinity;
    max_val = -kInfinity;
    entry_numbers = &numbers;
    entry_uses = &uses;
    numbers.clear();
    uses.clear();
  }

  // From now on the items go to registers, all 0.
  void start_registers() {
    register_storage->assign(internal::kRegisterCount, 0);
    registers = register_storage->data();
  }
  // The summary's sketch turned dense: its registers go on as bytes.
  void take_registers() {
    start_registers();
    const std::uint32_t* words = summary->sketch.dense_words();
    for (std::uint32_t j = 0; j < internal::kRegisterCount; ++j) {
      registers[j] = static_cast<std::uint8_t>(
          (words[internal::register_word(j)] >> internal::register_shift(j)) &
          internal::kRegisterMask);
    }
    registers_raised = true;
  }
  // Gives the registers to the summary: its sketch becomes the dense one of
  // every item the column was given. A column whose registers no item
  // reached keeps its sketch as it is.
  void finish_registers() {
    if (registers == nullptr || !registers_raised) return;
    summary->sketch = CardinalitySketch::from_register_values(
                          summary->sketch.keys(),
                          std::span<const std::uint8_t>(registers, internal::kRegisterCount))
                          .value();
  }

  void flush_sink() {
    if (sink_count == 0) return;
    if (registers != nullptr) {
      raise_registers(registers, summary->sketch.item_key(), sink, sink_count);
      registers_raised = true;
    } else {
      summary->sketch.add_items(sink, sink_count);
      if (summary->sketch.is_dense()) take_registers();
    }
    sink_count = 0;
  }
  // Keeps `count` (at most kBlock) fingerprints, each unless the item memo
  // holds it or it equals the one kept before it.
  void keep_items(const std::uint64_t* items, std::size_t count) {
    if (count == 0) return;
    if (sink_count + count > kSinkSize) flush_sink();
    if (item_memo != nullptr && item_memo->on) {
      sink_count += item_memo->keep_new(items, count, sink + sink_count);
      // Kept now or before: a repeat of it may be dropped.
      last_item = items[count - 1];
      return;
    }
    std::uint64_t last = sink_count == 0 ? ~items[0] : last_item;
    std::size_t n = sink_count;
    for (std::size_t i = 0; i < count; ++i) {
      sink[n] = items[i];
      n += items[i] != last;
      last = items[i];
    }
    sink_count = n;
    last_item = last;
  }
  void keep_item(std::uint64_t item) { keep_items(&item, 1); }
  // Strict comparisons, in row order: of +0.0 and -0.0 the first stays.
  void observe_number(double v) {
    min_val = v < min_val ? v : min_val;
    max_val = v > max_val ? v : max_val;
  }
};

// The texts of one column of a batch met last, by a cheap hash of their
// bytes, with what they were found to be. A text met again is neither
// checked nor hashed again, and its fingerprint, kept once, is not kept
// again. Points into the batch's buffers: started anew for every column of
// every batch. Starting anew only changes the stamp the slots must carry to
// count (the slots of earlier starts are empty from then on, and their
// texts are not looked at), so a start costs nothing however many slots
// there are; they are cleared only when the stamp comes round again.
struct ColumnarPass::TextMemo {
  struct Slot {
    TextWords words;
    const char* text = nullptr;
    std::uint32_t size = 0;   // a longer text is not kept
    std::uint16_t stamp = 0;  // the start that filled the slot; 0 for none
    bool is_text = false;

    bool holds(const TextWords& w, const char* other, std::size_t other_size,
               std::uint16_t current) const {
      return stamp == current && size == other_size && words.head == w.head &&
             words.tail == w.tail &&
             (size <= 16 || std::memcmp(text + 8, other + 8, size - 16) == 0);
    }
  };
  // Up to 2^13 slots (256 KB), fewer for a short batch, whose slots would
  // otherwise be spread over more memory than its texts need.
  static constexpr unsigned kLeastBits = 6;
  static constexpr unsigned kMostBits = 13;
  // The memo is left alone for the rest of a column's batch once it has
  // failed to help: fewer than one hit in kHitShare lookups, judged after
  // kJudgedAfter lookups.
  static constexpr std::uint32_t kJudgedAfter = 4096;
  static constexpr std::uint32_t kHitShare = 8;

  std::vector<Slot> slots;  // at least 2^bits; those past 2^bits unused
  unsigned bits = kLeastBits;
  std::uint16_t stamp = 0;  // of the current start
  bool on = true;
  std::uint32_t lookups = 0;
  std::uint32_t hits = 0;

  void start(std::int64_t rows) {
    bits = std::clamp(static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(rows))),
                      kLeastBits, kMostBits);
    ++stamp;
    if (slots.size() < (std::size_t{1} << bits) || stamp == 0) {
      // New slots, or the stamp came round: every slot is cleared.
      slots.assign(std::max(slots.size(), std::size_t{1} << bits), Slot{});
      stamp = 1;
    }
    on = true;
    lookups = 0;
    hits = 0;
  }
};

static_assert(sizeof(ColumnarPass::TextMemo::Slot) == 32);

// The working memory of a pass, which a thread keeps for its next pass
// within its kept-scratch budget (base/kept_scratch.h), so that a stream of
// small calls does not map and unmap it every time: the columns' states,
// the one sink (8 KB), the text memo (up to 256 KB), the item memo (up to
// 32 KB), per field its
// registers (16 KB once dense) and its dictionary's tables. A pass that
// finds it taken (none can, as no Python code runs during a pass, but
// nothing here relies on it) makes its own, and frees it at its end.
struct ColumnarPass::Scratch {
  std::vector<Column> columns;  // by field
  std::vector<std::uint64_t> sink;
  TextMemo memo;
  ItemMemo items;
  std::vector<std::vector<std::uint8_t>> registers;  // by field
  std::vector<std::vector<double>> entry_numbers;    // by field
  std::vector<std::vector<std::uint32_t>> entry_uses;
  KeptScratch budget;
  bool taken = false;

  void settle() {
    budget.settle(columns, sink, memo.slots, items.slots, registers, entry_numbers, entry_uses);
  }
};

namespace {

[[gnu::noinline]] ColumnarPass::Scratch& thread_scratch() {
  thread_local ColumnarPass::Scratch scratch;
  return scratch;
}

}  // namespace

namespace {

using Column = ColumnarPass::Column;
constexpr std::size_t kBlock = Column::kBlock;

// One value of a field, classified as the dict route would.
struct Classified {
  enum Kind : std::uint8_t { kNull, kNumber, kText };
  Kind kind = kNull;
  double number = 0;
  std::uint64_t fingerprint = 0;
};

// The text of value `i` (physical index) of a text array, or false for a
// malformed one.
inline bool text_at(ValueLayout layout, const ArrowArray& array, std::int64_t i, const char*& text,
                    std::size_t& size) {
  const void* data = array.buffers[1];
  std::int64_t length;
  if (layout == ValueLayout::kUtf8View) {
    const auto* view = static_cast<const std::uint8_t*>(data) + 16 * i;
    std::int32_t view_length;
    std::memcpy(&view_length, view, 4);
    length = view_length;
    if (view_length < 0) return false;
    if (view_length <= 12) {
      text = reinterpret_cast<const char*>(view + 4);
    } else {
      std::int32_t buffer;
      std::int32_t offset;
      std::memcpy(&buffer, view + 8, 4);
      std::memcpy(&offset, view + 12, 4);
      // Buffers: validity, views, the variadic data buffers, their sizes.
      if (buffer < 0 || buffer + 3 >= array.n_buffers || offset < 0) return false;
      const char* base = static_cast<const char*>(array.buffers[2 + buffer]);
      if (base == nullptr) return false;
      text = base + offset;
    }
  } else {
    std::int64_t begin;
    if (layout == ValueLayout::kUtf8) {
      begin = static_cast<const std::int32_t*>(data)[i];
      length = static_cast<const std::int32_t*>(data)[i + 1] - begin;
    } else {
      begin = static_cast<const std::int64_t*>(data)[i];
      length = static_cast<const std::int64_t*>(data)[i + 1] - begin;
    }
    if (length < 0) return false;
    const char* base = static_cast<const char*>(array.buffers[2]);
    if (base == nullptr && length > 0) return false;
    text = length == 0 ? "" : base + begin;
  }
  size = static_cast<std::size_t>(length);
  return true;
}

// Value `i` (physical index, the array's offset included) of an array of
// `layout`, validity aside. For a dictionary's entries and decimals.
Classified classify(const ProfileKeys& keys, const FieldLayout& layout, const ArrowArray& array,
                    std::int64_t i) {
  Classified out;
  const auto number = [&](double v) {
    if (v != v) return;
    out.kind = Classified::kNumber;
    out.number = v;
    out.fingerprint = number_fingerprint(v);
  };
  const auto integer = [&](std::int64_t v) {
    out.kind = Classified::kNumber;
    out.number = static_cast<double>(v);
    out.fingerprint = integer_fingerprint(keys, v);
  };
  const void* data = array.buffers[1];
  switch (layout.values) {
    case ValueLayout::kAllNull: break;
    case ValueLayout::kBool:
      integer(load_bits(static_cast<const std::uint8_t*>(data), i, 1) != 0 ? 1 : 0);
      break;
    case ValueLayout::kInt8: integer(static_cast<const std::int8_t*>(data)[i]); break;
    case ValueLayout::kInt16: integer(static_cast<const std::int16_t*>(data)[i]); break;
    case ValueLayout::kInt32: integer(static_cast<const std::int32_t*>(data)[i]); break;
    case ValueLayout::kInt64: integer(static_cast<const std::int64_t*>(data)[i]); break;
    case ValueLayout::kUInt8: integer(static_cast<const std::uint8_t*>(data)[i]); break;
    case ValueLayout::kUInt16: integer(static_cast<const std::uint16_t*>(data)[i]); break;
    case ValueLayout::kUInt32: integer(static_cast<const std::uint32_t*>(data)[i]); break;
    case ValueLayout::kUInt64: {
      const std::uint64_t v = static_cast<const std::uint64_t*>(data)[i];
      out.kind = Classified::kNumber;
      out.number = static_cast<double>(v);
      out.fingerprint = unsigned_fingerprint(keys, v);
      break;
    }
    case ValueLayout::kFloat16:
      number(half_to_double(static_cast<const std::uint16_t*>(data)[i]));
      break;
    case ValueLayout::kFloat32: number(static_cast<const float*>(data)[i]); break;
    case ValueLayout::kFloat64: number(static_cast<const double*>(data)[i]); break;
    case ValueLayout::kDecimal: {
      const unsigned bytes = layout.decimal_bits / 8u;
      std::uint64_t words[4];
      if (bytes == 4) {
        words[0] = static_cast<std::uint64_t>(
            static_cast<std::int64_t>(static_cast<const std::int32_t*>(data)[i]));
      } else {
        std::memcpy(words, static_cast<const char*>(data) + i * bytes, bytes);
      }
      number(decimal_to_double(words, bytes <= 8 ? 1 : bytes / 8, layout.decimal_scale));
      break;
    }
    case ValueLayout::kUtf8:
    case ValueLayout::kLargeUtf8:
    case ValueLayout::kUtf8View: {
      const char* text = nullptr;
      std::size_t size = 0;
      if (!text_at(layout.values, array, i, text, size) || !is_utf8(text, size)) break;
      out.kind = Classified::kText;
      out.fingerprint = text_fingerprint(keys, std::string_view(text, size));
      break;
    }
  }
  return out;
}

// Buffers an array of `layout` has, at least.
std::int64_t buffer_count(ValueLayout layout) {
  switch (layout) {
    case ValueLayout::kAllNull: return 0;
    case ValueLayout::kUtf8:
    case ValueLayout::kLargeUtf8: return 3;
    case ValueLayout::kUtf8View: return 3;  // validity, views, sizes
    default: return 2;
  }
}

// Why `array` cannot hold values of `layout`, or null.
const char* shape_error(ValueLayout layout, const ArrowArray& array) {
  if (array.length < 0 || array.offset < 0) return "a negative length or offset";
  if (array.length == 0 || layout == ValueLayout::kAllNull) return nullptr;
  if (array.n_buffers < buffer_count(layout) || array.buffers == nullptr) {
    return "fewer buffers than its type has";
  }
  if (array.buffers[1] == nullptr) return "a missing buffer";
  if (array.null_count > 0 && array.buffers[0] == nullptr) return "nulls without a validity bitmap";
  return nullptr;
}

// The validity of rows [at, at + n) as the low n bits of a word.
inline std::uint64_t block_validity(const std::uint8_t* validity, std::int64_t at, unsigned n) {
  return validity != nullptr ? load_bits(validity, at, n) : low_bits(n);
}

// --- kernels: rows [first, first + count) of one column ----------------------
// `first` counts from the array's own offset.

// The smallest and largest of values in four independent lanes, so that
// each comparison does not wait for the one before it. Strict comparisons:
// lanes keep the first of equal values in each lane, but the lanes are
// combined out of order, which matters only for +0.0 and -0.0 (add_floats).
template <class T>
struct Lanes {
  T lo[4];
  T hi[4];

  Lanes(T low, T high) : lo{low, low, low, low}, hi{high, high, high, high} {}

  void add_low(const T* v, unsigned n) {
    T a = lo[0], b = lo[1], c = lo[2], d = lo[3];
    unsigned j = 0;
    for (; j + 4 <= n; j += 4) {
      a = v[j] < a ? v[j] : a;
      b = v[j + 1] < b ? v[j + 1] : b;
      c = v[j + 2] < c ? v[j + 2] : c;
      d = v[j + 3] < d ? v[j + 3] : d;
    }
    for (; j < n; ++j) a = v[j] < a ? v[j] : a;
    lo[0] = a, lo[1] = b, lo[2] = c, lo[3] = d;
  }
  void add_high(const T* v, unsigned n) {
    T a = hi[0], b = hi[1], c = hi[2], d = hi[3];
    unsigned j = 0;
    for (; j + 4 <= n; j += 4) {
      a = v[j] > a ? v[j] : a;
      b = v[j + 1] > b ? v[j + 1] : b;
      c = v[j + 2] > c ? v[j + 2] : c;
      d = v[j + 3] > d ? v[j + 3] : d;
    }
    for (; j < n; ++j) a = v[j] > a ? v[j] : a;
    hi[0] = a, hi[1] = b, hi[2] = c, hi[3] = d;
  }
  void add(const T* v, unsigned n) {
    add_low(v, n);
    add_high(v, n);
  }
  T low() const {
    const T x = lo[1] < lo[0] ? lo[1] : lo[0];
    const T y = lo[3] < lo[2] ? lo[3] : lo[2];
    return y < x ? y : x;
  }
  T high() const {
    const T x = hi[1] > hi[0] ? hi[1] : hi[0];
    const T y = hi[3] > hi[2] ? hi[3] : hi[2];
    return y > x ? y : x;
  }
};

// Integers of type T: the extremes in T (conversion to double is monotonic,
// so the extremes of the doubles are the doubles of the extremes), the
// fingerprints of the valid values a block at a time.
template <class T, class Fingerprint>
void add_integers(Column& c, const ArrowArray& a, std::int64_t first, std::int64_t count,
                  Fingerprint fingerprint) {
  const T* values = static_cast<const T*>(a.buffers[1]) + a.offset + first;
  const std::uint8_t* validity = validity_of(a);
  T low = std::numeric_limits<T>::max();
  T high = std::numeric_limits<T>::lowest();
  std::uint64_t valid_count = 0;
  std::uint64_t items[kBlock];
  for (std::int64_t block = 0; block < count; block += kBlock) {
    const auto n = static_cast<unsigned>(std::min<std::int64_t>(kBlock, count - block));
    const std::uint64_t valid = block_validity(validity, a.offset + first + block, n);
    const T* v = values + block;
    std::size_t kept = 0;
    if (valid == low_bits(n)) {
      Lanes<T> lanes(low, high);
      lanes.add(v, n);
      low = lanes.low();
      high = lanes.high();
      bool same = true;
      for (unsigned j = 0; j < n; ++j) same &= v[j] == v[0];
      valid_count += n;
      if (same) {
        // A run of one value: one fingerprint.
        c.keep_item(fingerprint(v[0]));
        continue;
      }
      for (unsigned j = 0; j < n; ++j) items[j] = fingerprint(v[j]);
      kept = n;
    } else {
      for (unsigned j = 0; j < n; ++j) {
        const bool ok = ((valid >> j) & 1) != 0;
        low = ok && v[j] < low ? v[j] : low;
        high = ok && v[j] > high ? v[j] : high;
        items[kept] = fingerprint(v[j]);
        kept += ok;
      }
      valid_count += kept;
    }
    c.keep_items(items, kept);
  }
  c.total += static_cast<std::uint64_t>(count);
  c.nulls += static_cast<std::uint64_t>(count) - valid_count;
  if (valid_count != 0) {
    c.observe_number(static_cast<double>(low));
    c.observe_number(static_cast<double>(high));
  }
}

// The first value of v[0..n) that is a number (ok) and equal to zero, for a
// block whose extreme is a zero: of +0.0 and -0.0 the one that came first.
inline double first_zero(const double* v, const bool* ok, unsigned n) {
  for (unsigned j = 0; j < n; ++j) {
    if (ok[j] && v[j] == 0.0) return v[j];
  }
  return 0.0;
}

// Floats converted to double by `to_double`; NaN is null. The extremes of a
// block are found in four independent lanes and then combined; lanes lose
// only the order of equal values, which matters for +0.0 and -0.0 alone,
// so a block whose extreme is a zero takes its first zero.
template <class T, class ToDouble>
void add_floats(Column& c, const ArrowArray& a, std::int64_t first, std::int64_t count,
                ToDouble to_double) {
  const T* values = static_cast<const T*>(a.buffers[1]) + a.offset + first;
  const std::uint8_t* validity = validity_of(a);
  std::uint64_t number_count = 0;
  double d[kBlock];
  bool ok[kBlock];
  std::uint64_t items[kBlock];
  for (std::int64_t block = 0; block < count; block += kBlock) {
    const auto n = static_cast<unsigned>(std::min<std::int64_t>(kBlock, count - block));
    const std::uint64_t valid = block_validity(validity, a.offset + first + block, n);
    const T* v = values + block;
    std::size_t kept = 0;
    double lows[kBlock];
    double highs[kBlock];
    for (unsigned j = 0; j < n; ++j) {
      d[j] = to_double(v[j]);
      ok[j] = ((valid >> j) & 1) != 0 && d[j] == d[j];
      lows[j] = ok[j] ? d[j] : kInfinity;
      highs[j] = ok[j] ? d[j] : -kInfinity;
    }
    Lanes<double> lanes(kInfinity, -kInfinity);
    lanes.add_low(lows, n);
    lanes.add_high(highs, n);
    for (unsigned j = 0; j < n; ++j) {
      items[kept] = number_fingerprint(d[j]);
      kept += ok[j];
    }
    number_count += kept;
    c.keep_items(items, kept);
    double block_low = lanes.low();
    double block_high = lanes.high();
    if (block_low == 0.0) block_low = first_zero(d, ok, n);
    if (block_high == 0.0) block_high = first_zero(d, ok, n);
    c.min_val = block_low < c.min_val ? block_low : c.min_val;
    c.max_val = block_high > c.max_val ? block_high : c.max_val;
  }
  c.total += static_cast<std::uint64_t>(count);
  c.nulls += static_cast<std::uint64_t>(count) - number_count;
}

void add_bools(Column& c, const ProfileKeys& keys, const ArrowArray& a, std::int64_t first,
               std::int64_t count) {
  const auto* values = static_cast<const std::uint8_t*>(a.buffers[1]);
  const std::uint8_t* validity = validity_of(a);
  std::uint64_t ones = 0;
  std::uint64_t zeros = 0;
  for (std::int64_t block = 0; block < count; block += kBlock) {
    const auto n = static_cast<unsigned>(std::min<std::int64_t>(kBlock, count - block));
    const std::int64_t at = a.offset + first + block;
    const std::uint64_t valid = block_validity(validity, at, n);
    const std::uint64_t bits = load_bits(values, at, n);
    ones += static_cast<std::uint64_t>(std::popcount(valid & bits));
    zeros += static_cast<std::uint64_t>(std::popcount(valid & ~bits));
  }
  c.total += static_cast<std::uint64_t>(count);
  c.nulls += static_cast<std::uint64_t>(count) - ones - zeros;
  // False and True are the integers 0 and 1; which came first does not
  // matter, since neither is a -0.0.
  if (zeros != 0) {
    c.observe_number(0.0);
    c.keep_item(integer_fingerprint(keys, 0));
  }
  if (ones != 0) {
    c.observe_number(1.0);
    c.keep_item(integer_fingerprint(keys, 1));
  }
}

// Texts of any of the three layouts. A value equal to the one before it
// (same bytes) has its fingerprint kept already and is not hashed again.
template <ValueLayout kLayout>
void add_texts(Column& c, ColumnarPass::TextMemo& m, const ProfileKeys& keys, const ArrowArray& a,
               std::int64_t first, std::int64_t count) {
  const std::uint8_t* validity = validity_of(a);
  const std::int64_t start = a.offset + first;
  // Offsets: a range of all-ASCII bytes needs no check value by value.
  bool all_ascii = false;
  if constexpr (kLayout != ValueLayout::kUtf8View) {
    using Offset = std::conditional_t<kLayout == ValueLayout::kUtf8, std::int32_t, std::int64_t>;
    const Offset* offsets = static_cast<const Offset*>(a.buffers[1]) + start;
    const char* data = static_cast<const char*>(a.buffers[2]);
    const std::int64_t bytes = static_cast<std::int64_t>(offsets[count]) - offsets[0];
    all_ascii = data == nullptr ||
                (bytes >= 0 && is_ascii(data + offsets[0], static_cast<std::size_t>(bytes)));
  }
  std::uint64_t text_count = 0;
  std::uint64_t items[kBlock];
  ColumnarPass::TextMemo::Slot* const memo = m.slots.data();
  bool memo_on = m.on;
  const unsigned memo_bits = m.bits;
  const std::uint16_t stamp = m.stamp;
  std::uint32_t lookups = m.lookups;
  std::uint32_t hits = m.hits;
  for (std::int64_t block = 0; block < count; block += kBlock) {
    const auto n = static_cast<unsigned>(std::min<std::int64_t>(kBlock, count - block));
    const std::uint64_t valid = block_validity(validity, start + block, n);
    std::size_t kept = 0;
    for (unsigned j = 0; j < n; ++j) {
      if (((valid >> j) & 1) == 0) continue;
      const char* text;
      std::size_t size;
      if (!text_at(kLayout, a, start + block + j, text, size)) continue;
      ColumnarPass::TextMemo::Slot* slot = nullptr;
      const TextWords words = text_words(text, size);
      if (memo_on) {
        slot = &memo[memo_slot(words, size, memo_bits)];
        ++lookups;
        if (slot->holds(words, text, size, stamp)) {
          ++hits;
          text_count += slot->is_text;
          continue;
        }
      }
      const bool is_text = all_ascii || is_utf8(text, size);
      if (slot != nullptr && size <= std::numeric_limits<std::uint32_t>::max()) {
        *slot = ColumnarPass::TextMemo::Slot{words, text, static_cast<std::uint32_t>(size), stamp,
                                             is_text};
      }
      if (!is_text) continue;
      ++text_count;
      items[kept++] = text_fingerprint(keys, std::string_view(text, size));
    }
    c.keep_items(items, kept);
    if (memo_on && lookups >= ColumnarPass::TextMemo::kJudgedAfter &&
        hits * ColumnarPass::TextMemo::kHitShare < lookups) {
      memo_on = false;
    }
  }
  m.on = memo_on;
  m.lookups = lookups;
  m.hits = hits;
  c.total += static_cast<std::uint64_t>(count);
  c.nulls += static_cast<std::uint64_t>(count) - text_count;
}

void add_decimals(Column& c, const ProfileKeys& keys, const FieldLayout& layout,
                  const ArrowArray& a, std::int64_t first, std::int64_t count) {
  const std::uint8_t* validity = validity_of(a);
  std::uint64_t numbers = 0;
  for (std::int64_t r = 0; r < count; ++r) {
    const std::int64_t at = a.offset + first + r;
    if (validity != nullptr && load_bits(validity, at, 1) == 0) continue;
    const Classified value = classify(keys, layout, a, at);
    ++numbers;
    c.observe_number(value.number);
    c.keep_item(value.fingerprint);
  }
  c.total += static_cast<std::uint64_t>(count);
  c.nulls += static_cast<std::uint64_t>(count) - numbers;
}

// Run-end encoded rows [first, first + count) (counting from the array's
// offset), run ends of type E: each run that covers them counts its rows
// once, its value's number goes to the extremes and its fingerprint is
// kept, once per run. False if the runs end before the rows do.
template <class E>
bool add_runs(Column& c, const ProfileKeys& keys, const FieldLayout& layout, const ArrowArray& a,
              std::int64_t first, std::int64_t count) {
  const ArrowArray& run_ends = *a.children[0];
  const ArrowArray& values = *a.children[1];
  const E* ends = static_cast<const E*>(run_ends.buffers[1]) + run_ends.offset;
  const std::int64_t runs = run_ends.length;
  const std::uint8_t* validity = validity_of(values);
  std::int64_t row = a.offset + first;
  const std::int64_t last = row + count;
  // The first run that ends after `row`: run ends ascend.
  std::int64_t run =
      std::upper_bound(ends, ends + runs, row, [](std::int64_t r, E end) { return r < end; }) -
      ends;
  c.total += static_cast<std::uint64_t>(count);
  while (row < last && run < runs) {
    const std::int64_t run_last = std::min<std::int64_t>(ends[run], last);
    const auto rows = static_cast<std::uint64_t>(run_last - row);
    const std::int64_t at = values.offset + run;
    const bool valid = validity == nullptr || load_bits(validity, at, 1) != 0;
    const Classified value = valid ? classify(keys, layout, values, at) : Classified{};
    if (value.kind == Classified::kNull) {
      c.nulls += rows;
    } else {
      if (value.kind == Classified::kNumber) c.observe_number(value.number);
      c.keep_item(value.fingerprint);
    }
    row = run_last;
    ++run;
  }
  if (row < last) {
    c.nulls += static_cast<std::uint64_t>(last - row);
    return false;
  }
  return true;
}

// Dictionary indices of type I: each valid row counts a use of its entry,
// and its number (if any) goes to the extremes in row order. False if an
// index is outside the dictionary.
template <class I>
bool add_indices(Column& c, const ArrowArray& a, std::int64_t first, std::int64_t count,
                 bool numeric) {
  const I* indices = static_cast<const I*>(a.buffers[1]) + a.offset + first;
  const std::uint8_t* validity = validity_of(a);
  const std::uint64_t entries = c.entry_uses->size();
  std::uint32_t* uses = c.entry_uses->data();
  const double* numbers = c.entry_numbers->data();
  std::uint64_t valid_count = 0;
  bool in_range = true;
  for (std::int64_t block = 0; block < count; block += kBlock) {
    const auto n = static_cast<unsigned>(std::min<std::int64_t>(kBlock, count - block));
    const std::uint64_t valid = block_validity(validity, a.offset + first + block, n);
    valid_count += static_cast<std::uint64_t>(std::popcount(valid));
    for (unsigned j = 0; j < n; ++j) {
      if (((valid >> j) & 1) == 0) continue;
      // Negative indices wrap to huge ones: out of range too.
      const auto index = static_cast<std::uint64_t>(indices[block + j]);
      if (index >= entries) {
        in_range = false;
        continue;
      }
      ++uses[index];
      if (numeric) c.observe_number(numbers[index]);
    }
  }
  c.total += static_cast<std::uint64_t>(count);
  // Rows whose entry is null are counted at finish_batch.
  c.nulls += static_cast<std::uint64_t>(count) - valid_count;
  return in_range;
}

// Calls fn(begin, end) for each run of rows in [begin, end) that the
// batch's own validity bitmap marks valid (all of them when it has none).
template <class Fn>
void for_each_record_run(const ArrowArray& batch, std::int64_t begin, std::int64_t end, Fn&& fn) {
  const std::uint8_t* validity = validity_of(batch);
  if (validity == nullptr) {
    if (begin < end) fn(begin, end);
    return;
  }
  std::int64_t run_start = -1;
  for (std::int64_t row = begin; row < end; ++row) {
    const bool valid = load_bits(validity, batch.offset + row, 1) != 0;
    if (valid && run_start < 0) run_start = row;
    if (!valid && run_start >= 0) {
      fn(run_start, row);
      run_start = -1;
    }
  }
  if (run_start >= 0) fn(run_start, end);
}

bool is_numeric(ValueLayout layout) {
  return layout != ValueLayout::kAllNull && layout != ValueLayout::kUtf8 &&
         layout != ValueLayout::kLargeUtf8 && layout != ValueLayout::kUtf8View;
}

}  // namespace

ColumnarPass::ColumnarPass(const ProfileKeys& keys, std::vector<FieldLayout> layouts,
                           std::vector<std::size_t> column_of_field,
                           std::vector<NamedSummary> columns)
    : keys_(keys),
      layouts_(std::move(layouts)),
      column_of_field_(std::move(column_of_field)),
      summaries_(std::move(columns)) {
  Scratch& thread = thread_scratch();
  if (!thread.taken) {
    thread.taken = true;
    scratch_ = &thread;
  } else {
    own_scratch_ = std::make_unique<Scratch>();
    scratch_ = own_scratch_.get();
  }
  Scratch& s = *scratch_;
  const std::size_t fields = layouts_.size();
  s.columns.resize(fields);
  s.sink.resize(Column::kSinkSize);
  s.registers.resize(fields);
  s.entry_numbers.resize(fields);
  s.entry_uses.resize(fields);
  for (std::size_t f = 0; f < fields; ++f) {
    s.columns[f].reset(
        column_of_field_[f] != kNoColumn ? &summaries_[column_of_field_[f]].summary : nullptr,
        s.sink.data(), s.registers[f], s.entry_numbers[f], s.entry_uses[f]);
  }
}

ColumnarPass::~ColumnarPass() {
  if (own_scratch_) return;
  scratch_->settle();
  scratch_->taken = false;
}

void ColumnarPass::start_dense(std::size_t column) {
  for (std::size_t f = 0; f < layouts_.size(); ++f) {
    if (column_of_field_[f] == column) scratch_->columns[f].start_registers();
  }
}

std::string ColumnarPass::start_batch(const ArrowArray& batch) {
  batch_ = nullptr;
  if (batch.length < 0 || batch.offset < 0) return "a record batch with a negative length";
  if (batch.n_children != static_cast<std::int64_t>(layouts_.size())) {
    return "a record batch with " + std::to_string(batch.n_children) + " columns, not the " +
           std::to_string(layouts_.size()) + " of its schema";
  }
  if (batch.n_children > 0 && batch.children == nullptr) return "a record batch without columns";
  if (batch.null_count > 0 && (batch.n_buffers < 1 || batch.buffers == nullptr)) {
    return "a record batch without its buffers";
  }
  for (std::size_t f = 0; f < layouts_.size(); ++f) {
    if (column_of_field_[f] == kNoColumn) continue;
    const ArrowArray* child = batch.children[f];
    const FieldLayout& layout = layouts_[f];
    const auto fail = [&](const char* what) {
      return "column " + std::to_string(f) + " of a record batch has " + what;
    };
    if (child == nullptr) return fail("no array");
    if (child->length < batch.offset + batch.length) return fail("fewer rows than its batch");
    if (layout.is_run_end_encoded()) {
      if (child->n_children != 2 || child->children == nullptr || child->children[0] == nullptr ||
          child->children[1] == nullptr) {
        return fail("no run ends and values");
      }
      if (const char* error = shape_error(layout.run_ends, *child->children[0])) return fail(error);
      if (const char* error = shape_error(layout.values, *child->children[1])) return fail(error);
      if (child->children[1]->length < child->children[0]->length) return fail("too few values");
      continue;
    }
    if (!layout.is_dictionary()) {
      if (const char* error = shape_error(layout.values, *child)) return fail(error);
      continue;
    }
    if (const char* error = shape_error(layout.indices, *child)) return fail(error);
    const ArrowArray* dictionary = child->dictionary;
    if (dictionary == nullptr) return fail("no dictionary");
    if (const char* error = shape_error(layout.values, *dictionary)) return fail(error);
    // Each entry is classified once per batch: its number for the extremes
    // now (rows take theirs in order); whether it is null, and its
    // fingerprint, only for the entries rows use (finish_batch).
    Column& column = scratch_->columns[f];
    const auto entries = static_cast<std::size_t>(dictionary->length);
    column.entry_uses->assign(entries, 0);
    column.entry_numbers->clear();
    if (is_numeric(layout.values)) {
      column.entry_numbers->resize(entries);
      const std::uint8_t* validity = validity_of(*dictionary);
      for (std::size_t e = 0; e < entries; ++e) {
        const auto at = dictionary->offset + static_cast<std::int64_t>(e);
        const bool valid = validity == nullptr || load_bits(validity, at, 1) != 0;
        const Classified value = valid ? classify(keys_, layout, *dictionary, at) : Classified{};
        (*column.entry_numbers)[e] = value.kind == Classified::kNumber
                                         ? value.number
                                         : std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  batch_ = &batch;
  memo_field_ = kNoColumn;
  return std::string();
}

std::string ColumnarPass::add_rows(std::int64_t begin, std::int64_t end) {
  std::string error;
  for (std::size_t f = 0; f < layouts_.size() && error.empty(); ++f)
    error = add_rows(f, begin, end);
  return error;
}

std::string ColumnarPass::add_rows(std::size_t f, std::int64_t begin, std::int64_t end) {
  const ArrowArray& batch = *batch_;
  std::string error;
  {
    if (column_of_field_[f] == kNoColumn) return error;
    Column& c = scratch_->columns[f];
    const ArrowArray& a = *batch.children[f];
    const FieldLayout& layout = layouts_[f];
    for_each_record_run(batch, begin, end, [&](std::int64_t run_begin, std::int64_t run_end) {
      // The batch's offset applies to its children too.
      const std::int64_t first = batch.offset + run_begin;
      const std::int64_t count = run_end - run_begin;
      if (layout.is_run_end_encoded()) {
        bool whole = true;
        switch (layout.run_ends) {
          case ValueLayout::kInt16:
            whole = add_runs<std::int16_t>(c, keys_, layout, a, first, count);
            break;
          case ValueLayout::kInt32:
            whole = add_runs<std::int32_t>(c, keys_, layout, a, first, count);
            break;
          default: whole = add_runs<std::int64_t>(c, keys_, layout, a, first, count); break;
        }
        if (!whole && error.empty()) {
          error = "column " + std::to_string(f) + " of a record batch has runs that end too early";
        }
        return;
      }
      if (layout.is_dictionary()) {
        const bool numeric = is_numeric(layout.values);
        bool in_range = true;
        switch (layout.indices) {
          case ValueLayout::kInt8:
            in_range = add_indices<std::int8_t>(c, a, first, count, numeric);
            break;
          case ValueLayout::kInt16:
            in_range = add_indices<std::int16_t>(c, a, first, count, numeric);
            break;
          case ValueLayout::kInt32:
            in_range = add_indices<std::int32_t>(c, a, first, count, numeric);
            break;
          case ValueLayout::kInt64:
            in_range = add_indices<std::int64_t>(c, a, first, count, numeric);
            break;
          case ValueLayout::kUInt8:
            in_range = add_indices<std::uint8_t>(c, a, first, count, numeric);
            break;
          case ValueLayout::kUInt16:
            in_range = add_indices<std::uint16_t>(c, a, first, count, numeric);
            break;
          case ValueLayout::kUInt32:
            in_range = add_indices<std::uint32_t>(c, a, first, count, numeric);
            break;
          default: in_range = add_indices<std::uint64_t>(c, a, first, count, numeric); break;
        }
        if (!in_range && error.empty()) {
          error = "column " + std::to_string(f) +
                  " of a record batch has a dictionary index out of range";
        }
        return;
      }
      // Texts have their memo; other numbers than bools theirs.
      const bool numeric = is_numeric(layout.values) && layout.values != ValueLayout::kBool;
      if (layout.values != ValueLayout::kAllNull && layout.values != ValueLayout::kBool &&
          memo_field_ != f) {
        if (numeric) {
          scratch_->items.start(batch.length);
        } else {
          scratch_->memo.start(batch.length);
        }
        memo_field_ = f;
      }
      c.item_memo = numeric ? &scratch_->items : nullptr;
      const auto small = [](auto v) { return small_integer_fingerprint(v); };
      const auto signed64 = [&](std::int64_t v) { return integer_fingerprint(keys_, v); };
      const auto unsigned64 = [&](std::uint64_t v) { return unsigned_fingerprint(keys_, v); };
      switch (layout.values) {
        case ValueLayout::kAllNull:
          c.total += static_cast<std::uint64_t>(count);
          c.nulls += static_cast<std::uint64_t>(count);
          break;
        case ValueLayout::kBool: add_bools(c, keys_, a, first, count); break;
        case ValueLayout::kInt8: add_integers<std::int8_t>(c, a, first, count, small); break;
        case ValueLayout::kInt16: add_integers<std::int16_t>(c, a, first, count, small); break;
        case ValueLayout::kInt32: add_integers<std::int32_t>(c, a, first, count, small); break;
        case ValueLayout::kInt64: add_integers<std::int64_t>(c, a, first, count, signed64); break;
        case ValueLayout::kUInt8: add_integers<std::uint8_t>(c, a, first, count, small); break;
        case ValueLayout::kUInt16: add_integers<std::uint16_t>(c, a, first, count, small); break;
        case ValueLayout::kUInt32: add_integers<std::uint32_t>(c, a, first, count, small); break;
        case ValueLayout::kUInt64:
          add_integers<std::uint64_t>(c, a, first, count, unsigned64);
          break;
        case ValueLayout::kFloat16:
          add_floats<std::uint16_t>(c, a, first, count, half_to_double);
          break;
        case ValueLayout::kFloat32:
          add_floats<float>(c, a, first, count, [](float v) { return static_cast<double>(v); });
          break;
        case ValueLayout::kFloat64:
          add_floats<double>(c, a, first, count, [](double v) { return v; });
          break;
        case ValueLayout::kDecimal: add_decimals(c, keys_, layout, a, first, count); break;
        case ValueLayout::kUtf8:
          add_texts<ValueLayout::kUtf8>(c, scratch_->memo, keys_, a, first, count);
          break;
        case ValueLayout::kLargeUtf8:
          add_texts<ValueLayout::kLargeUtf8>(c, scratch_->memo, keys_, a, first, count);
          break;
        case ValueLayout::kUtf8View:
          add_texts<ValueLayout::kUtf8View>(c, scratch_->memo, keys_, a, first, count);
          break;
      }
    });
    // The sink and the item memo are the pass's: the next field finds the
    // sink empty.
    c.flush_sink();
    c.item_memo = nullptr;
  }
  return error;
}

void ColumnarPass::finish_batch() {
  const ArrowArray& batch = *batch_;
  for (std::size_t f = 0; f < layouts_.size(); ++f) {
    if (column_of_field_[f] == kNoColumn) continue;
    Column& c = scratch_->columns[f];
    const FieldLayout& layout = layouts_[f];
    if (layout.is_dictionary()) {
      const ArrowArray& dictionary = *batch.children[f]->dictionary;
      const std::uint8_t* validity = validity_of(dictionary);
      const std::vector<std::uint32_t>& uses = *c.entry_uses;
      for (std::size_t e = 0; e < uses.size(); ++e) {
        if (uses[e] == 0) continue;
        const auto at = dictionary.offset + static_cast<std::int64_t>(e);
        const bool valid = validity == nullptr || load_bits(validity, at, 1) != 0;
        const Classified value = valid ? classify(keys_, layout, dictionary, at) : Classified{};
        if (value.kind == Classified::kNull) {
          c.nulls += uses[e];
        } else {
          c.keep_item(value.fingerprint);
        }
      }
      c.flush_sink();
    }
    c.summary->count(c.total, c.nulls);
    c.summary->observe_extremes(c.min_val, c.max_val);
    c.total = 0;
    c.nulls = 0;
    c.min_val = kInfinity;
    c.max_val = -kInfinity;
  }
  batch_ = nullptr;
}

void ColumnarPass::finish() {
  for (Column& c : scratch_->columns) {
    if (c.summary == nullptr) continue;
    c.flush_sink();
    c.finish_registers();
    // Its pending codes folded here, the sketch is merged into the store's
    // under the column's lock with less work, while other threads may wait.
    c.summary->sketch.fold_pending();
  }
}

}  // namespace vorel
