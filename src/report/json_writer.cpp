#include "report/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "report/float_text.h"

namespace vorel {
namespace {

// What each byte turns into inside a JSON string: 0 for "copy it", 'u' for
// the six-byte \u00xx form, otherwise the letter written after a backslash.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();
static_assert(kEscape[0x01] == 'u' && kEscape[0x1F] == 'u' && kEscape[0x0C] == 'f',
              "control bytes without a short form take \\u00xx");
static_assert(kEscape['/'] == 0 && kEscape[0x7F] == 0 && kEscape[0x80] == 0,
              "solidus, DEL and non-ASCII bytes are copied as they are");

// Longest decimal text of a 64-bit count: 18446744073709551615.
constexpr std::size_t kCountTextMax = 20;

void append_count(std::string& out, std::uint64_t value) {
  char text[kCountTextMax];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void append_optional_float(std::string& out, const std::optional<double>& value) {
  // JSON has no infinities or NaN; such a value is as unknown to a reader
  // as an absent one.
  if (!value || !std::isfinite(*value)) {
    out.append("null");
    return;
  }
  char text[kFloatTextMax];
  out.append(text, format_float(*value, text));
}

// The member names are written as literals: they are plain ASCII words that
// the string writer would copy unchanged, quotes around them.
// The most bytes one column adds besides its name: quotes, colon and comma
// (4), the five keys with their punctuation (77), three counts of up to 20
// digits and two floats of up to 24 characters ("-2.2250738585072014e-308").
constexpr std::size_t kMostColumnBytes = 4 + 77 + 3 * 20 + 2 * 24;

void append_column(std::string& out, const ColumnReport& report) {
  out.append("{\"total_count\":");
  append_count(out, report.total_count);
  out.append(",\"null_count\":");
  append_count(out, report.null_count);
  out.append(",\"min_val\":");
  append_optional_float(out, report.min_val);
  out.append(",\"max_val\":");
  append_optional_float(out, report.max_val);
  out.append(",\"estimated_cardinality\":");
  append_count(out, report.estimated_cardinality);
  out.push_back('}');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();  // first byte not yet copied
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    const char escape = kEscape[byte];
    if (escape == 0) continue;
    out.append(run, p);
    if (escape == 'u') {
      const char form[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(form, sizeof form);
    } else {
      const char form[2] = {'\\', escape};
      out.append(form, sizeof form);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

ReportWriter::ReportWriter(std::size_t columns, std::size_t name_bytes) {
  // Room for the whole text up front when its names are plain: one block
  // instead of a dozen growing copies (a name to escape may still grow it).
  out_.reserve(2 + columns * kMostColumnBytes + name_bytes);
  out_.push_back('{');
}

void ReportWriter::add(std::string_view name, const ColumnReport& report) {
  if (!is_first_) out_.push_back(',');
  is_first_ = false;
  append_json_string(out_, name);
  out_.push_back(':');
  append_column(out_, report);
}

std::string ReportWriter::finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace vorel
