// The report encoder: column reports as one compact JSON text (RFC 8259).
//
// Used by flush to build the text that Profiler.flush() returns. Every byte
// is fixed, because callers parse it:
//
//   {"name":{"total_count":N,"null_count":N,"min_val":F,"max_val":F,
//   "estimated_cardinality":N},...}
//
// - no white space outside strings; an empty map is exactly "{}";
// - columns in the order they are added (flush: its visit of the column
//   map, which is not part of the contract), each once; the five members
//   always, in this order;
// - counts in plain decimal; min_val / max_val as format_float's text, or
//   null when absent or not finite;
// - strings escaped as append_json_string describes.
//
// One pass straight into the output, which starts with room for 128 bytes;
// numbers go through small stack buffers. A writer belongs to one caller;
// append_json_string is a pure function.
#pragma once

#include <string>
#include <string_view>

#include "report/column_report.h"

namespace vorel {

// The text written one column at a time, as the caller reads its columns
// (flush): make the writer, add each column in order, then finish. No
// error result (exhausted memory ends the process): names are text and
// values are integers, floats or null.
class ReportWriter {
 public:
  // Room for `columns` columns of names up to `name_bytes` bytes, made up
  // front (a longer name may still grow the text).
  ReportWriter(std::size_t columns, std::size_t name_bytes);
  void add(std::string_view name, const ColumnReport& report);
  // The text; the writer is spent.
  std::string finish();

 private:
  std::string out_;
  bool is_first_ = true;
};

// Appends `text` to `out` as a quoted JSON string. Escaped are the quote
// (\"), the backslash (\\), and the control bytes 0x00..0x1F: \b \t \n \f \r
// for those that have a short form, \u00xx with lowercase hex for the rest.
// Every other byte, "/", 0x7F and all of 0x80..0xFF included, is copied
// unchanged, so UTF-8 text stays UTF-8 and is never turned into \u escapes.
// Bytes are not validated: invalid UTF-8 in gives invalid UTF-8 out.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vorel
