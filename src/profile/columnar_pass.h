// ColumnarPass: the columns of Arrow record batches folded into one
// ColumnSummary per column, for Profiler.observe_arrow.
//
// The values are read where the producer put them (the Arrow C data
// interface's buffers): nothing is copied, and the pass's memory does not
// grow with the rows, apart from what the summaries' sketches keep. Each
// field's values are classified as the dict route classifies the Python
// values that pyarrow's to_pylist() gives for them, so that both routes
// give one report:
//   int8..int64, uint8..uint64   integer (a uint64 above 2^63-1 is a
//                                float, as a Python int that large is);
//                                one a double cannot hold has its keyed
//                                fingerprint, as on the dict route
//   float16, float32, float64    float; NaN is null
//   bool                         integer 0 or 1
//   decimal32..decimal256        the double float(Decimal) gives, correctly
//                                rounded
//   utf8, large_utf8, utf8_view  text; a value that is not valid UTF-8 is
//                                null
//   dictionary of any of these   the value of its entry; each entry a batch
//                                uses is classified and hashed once
//   run-end encoded, of any of   the value of its run; each run is
//   these                        classified and hashed once
//   everything else (null type, dates, times, timestamps, durations,
//   binary, lists, structs, maps, unions, ...): every value is null, and
//   counted as one.
// An extension type is read as its storage type. A batch is a struct array
// whose children are the schema's fields; a row the struct itself marks
// null is no record at all (to_pylist gives None for it, which
// observe_dicts skips).
//
// Not thread-safe: a pass belongs to one call. It touches nothing but the
// batches it is shown, its own summaries and its thread's scratch (kept
// between passes, see Scratch), so it runs without the interpreter lock,
// and several threads may run passes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "profile/arrow_c_data.h"
#include "profile/column_summary.h"
#include "profile/profile_keys.h"

namespace vorel {

// How the values of one Arrow field are stored.
enum class ValueLayout : std::uint8_t {
  kAllNull,  // read as null, not read at all
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat16,
  kFloat32,
  kFloat64,
  kDecimal,  // decimal_bits wide, value = integer * 10^-decimal_scale
  kUtf8,     // int32 offsets
  kLargeUtf8,
  kUtf8View,
};

struct FieldLayout {
  ValueLayout values = ValueLayout::kAllNull;
  // A dictionary-encoded field: the integer layout of its indices
  // (kInt8..kUInt64); kAllNull when the field is not encoded.
  ValueLayout indices = ValueLayout::kAllNull;
  // A run-end encoded field: the integer layout of its run ends (kInt16,
  // kInt32 or kInt64), `values` that of its values; else kAllNull.
  ValueLayout run_ends = ValueLayout::kAllNull;
  std::uint16_t decimal_bits = 0;
  std::int32_t decimal_scale = 0;

  bool is_dictionary() const { return indices != ValueLayout::kAllNull; }
  bool is_run_end_encoded() const { return run_ends != ValueLayout::kAllNull; }
};

// The layout of a field from its format string (and its dictionary's).
// Never fails: a type this pass does not read is kAllNull.
FieldLayout field_layout(const ArrowSchema& field);

class ColumnarPass {
 public:
  // Field i of every batch feeds column column_of_field[i], or none when
  // that is kNoColumn (a field whose name a later field repeats).
  static constexpr std::size_t kNoColumn = static_cast<std::size_t>(-1);

  // `columns`: the summaries to fill, their sketches keyed for the
  // profile; `keys`: the profile's, for the fingerprints.
  ColumnarPass(const ProfileKeys& keys, std::vector<FieldLayout> layouts,
               std::vector<std::size_t> column_of_field, std::vector<NamedSummary> columns);
  ColumnarPass(const ColumnarPass&) = delete;
  ColumnarPass& operator=(const ColumnarPass&) = delete;
  ~ColumnarPass();

  // Starts a batch (kept by the caller, unchanged, until finish_batch).
  // Returns a description of what in it contradicts the layouts, or an
  // empty text; a batch that fails here must not be added.
  std::string start_batch(const ArrowArray& batch);
  // Rows [begin, end) of field `field` of the started batch, 0 <= begin <=
  // end <= length. Returns an error text (a dictionary index out of range),
  // or empty. Fastest a field at a time: all of one field's rows before
  // the next field's.
  std::string add_rows(std::size_t field, std::int64_t begin, std::int64_t end);
  // The same for every field.
  std::string add_rows(std::int64_t begin, std::int64_t end);
  std::size_t field_count() const { return layouts_.size(); }
  // Ends the started batch.
  void finish_batch();
  // After the last batch: hands every kept fingerprint to its summary.
  void finish();

  std::vector<NamedSummary>& summaries() { return summaries_; }

  // Rows per slice that a caller may hand add_rows between two looks at
  // the clock: some hundreds of microseconds of work.
  static constexpr std::int64_t kSliceRows = 16384;

  // In columnar_pass.cpp: a column's state during the call, the memo of
  // texts met, and what a thread keeps of them between passes.
  struct Column;
  struct TextMemo;
  struct Scratch;

 private:
  const ProfileKeys& keys_;
  std::vector<FieldLayout> layouts_;
  std::vector<std::size_t> column_of_field_;
  std::vector<NamedSummary> summaries_;
  std::vector<Column> columns_;  // by field
  std::unique_ptr<TextMemo> memo_;
  std::size_t memo_field_ = kNoColumn;  // the field memo_ is started for
  Scratch* scratch_ = nullptr;          // the thread's, while this pass has it
  const ArrowArray* batch_ = nullptr;
};

}  // namespace vorel
