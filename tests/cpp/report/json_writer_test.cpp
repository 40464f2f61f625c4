/*
 * Tests the JSON report encoder: ReportWriter takes column reports in the order they are added,
 * and finish() returns one JSON object. append_json_string appends a quoted, escaped string.
 * Single columns are compared against literal texts, and escaping is checked both by a case table
 * and by every byte on its own. A small reader parses a 2000-column report back into members to
 * check their order, that each appears once, and each column object. The room reserved in the
 * constructor is shown to leave the text unchanged.
 */
#include "report/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Columns in the order a flush hands them over.
using Reports = std::vector<std::pair<std::string, ColumnReport>>;

// The text of `reports`, written by a writer that made no room up front.
std::string encode(const Reports& reports) {
  // Zero columns and zero name bytes reserved, so the other room settings are compared against a
  // writer that grows as it goes.
  ReportWriter writer(0, 0);
  for (const auto& [name, report] : reports) writer.add(name, report);
  return writer.finish();
}

// The name is moved into the single pair, so callers may pass a temporary or a decoded member
// name.
std::string encode_one(std::string name, const ColumnReport& report) {
  return encode(Reports{{std::move(name), report}});
}

// Starts from an empty string, so the result is exactly the escaped body between its two quote
// marks.
std::string json_string_of(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonWriter, NoColumnsIsEmptyObject) {
  EXPECT_EQ(encode({}), "{}");
  // A writer with room for five columns but none added still closes as an empty object.
  EXPECT_EQ(ReportWriter(5, 5).finish(), "{}");
}

TEST(JsonWriter, RoomMadeUpFrontChangesNoByte) {
  // Room made for fewer columns than come, for names shorter than the real
  // ones, for none at all: the text grows and stays the same. Names to
  // escape, long names and every kind of report among the columns.
  Reports reports;
  // Every third column is an all-null report and the rest carry extremes; e.g. i = 0 gets the 100
  // x's, the escapes and a null report, while i = 5 gets an infinite maximum.
  for (int i = 0; i < 300; ++i) {
    std::string name = "c" + std::to_string(i);
    if (i % 7 == 0) name += std::string(100, 'x');
    if (i % 11 == 0) name += "\"\\\n\x01/";
    const ColumnReport report =
        i % 3 == 0 ? ColumnReport{std::uint64_t(i), 1, std::nullopt, std::nullopt, 0}
                   : ColumnReport{std::uint64_t(i) * 1000003, std::uint64_t(i), -0.5 * i,
                                  i % 5 == 0 ? kInf : 1e300 / (i + 1), std::uint64_t(i) * 7};
    reports.emplace_back(std::move(name), report);
  }
  // The reference is the zero-room text; the pairs below reserve too little (10 columns, 10 name
  // bytes) or more than the names need (100000 bytes).
  const std::string want = encode(reports);
  for (const auto& [columns, name_bytes] :
       {std::pair<std::size_t, std::size_t>{0, 0}, {10, 10}, {300, 0}, {300, 100000}}) {
    SCOPED_TRACE(columns);
    ReportWriter writer(columns, name_bytes);
    for (const auto& [name, report] : reports) writer.add(name, report);
    EXPECT_EQ(writer.finish(), want);
  }
}

// These cases fix the number format: integral doubles keep a trailing .0, 1e16 is written 1e+16,
// 1e-6 stays in exponent form while 1e-5 becomes 0.00001, -0.0 keeps its sign, and a NaN maximum
// is written as null like the infinities.
TEST(JsonWriter, SingleColumnTexts) {
  const struct {
    const char* label;
    ColumnReport report;
    const char* text;
  } cases[] = {
      {"numbers",
       {3, 1, 0.5, 100.0, 2},
       R"({"a":{"total_count":3,"null_count":1,"min_val":0.5,"max_val":100.0,"estimated_cardinality":2}})"},
      {"all null",
       {3, 3, std::nullopt, std::nullopt, 0},
       R"({"a":{"total_count":3,"null_count":3,"min_val":null,"max_val":null,"estimated_cardinality":0}})"},
      {"one integer",
       {1, 0, 1.0, 1.0, 1},
       R"({"a":{"total_count":1,"null_count":0,"min_val":1.0,"max_val":1.0,"estimated_cardinality":1}})"},
      {"zero and largest counts",
       {0, std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt,
        std::numeric_limits<std::uint64_t>::max()},
       R"({"a":{"total_count":0,"null_count":18446744073709551615,"min_val":null,"max_val":null,"estimated_cardinality":18446744073709551615}})"},
      {"integral and large floats",
       {2, 0, 5.0, 1e16, 2},
       R"({"a":{"total_count":2,"null_count":0,"min_val":5.0,"max_val":1e+16,"estimated_cardinality":2}})"},
      {"small floats",
       {2, 0, 1e-6, 1e-5, 2},
       R"({"a":{"total_count":2,"null_count":0,"min_val":1e-6,"max_val":0.00001,"estimated_cardinality":2}})"},
      {"negative zero",
       {1, 0, -0.0, -0.0, 1},
       R"({"a":{"total_count":1,"null_count":0,"min_val":-0.0,"max_val":-0.0,"estimated_cardinality":1}})"},
      // Present but not finite: JSON has no such numbers, so null.
      {"infinite maximum",
       {2, 0, 1.0, kInf, 2},
       R"({"a":{"total_count":2,"null_count":0,"min_val":1.0,"max_val":null,"estimated_cardinality":2}})"},
      {"infinite minimum",
       {2, 0, -kInf, 2.5, 2},
       R"({"a":{"total_count":2,"null_count":0,"min_val":null,"max_val":2.5,"estimated_cardinality":2}})"},
      {"NaN and +inf minimum",
       {2, 0, kInf, kNaN, 0},
       R"({"a":{"total_count":2,"null_count":0,"min_val":null,"max_val":null,"estimated_cardinality":0}})"},
  };
  // Each case is a one-column object named a, so the texts differ only in the column object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encode_one("a", c.report), c.text);
  }
}

TEST(JsonWriter, StringEscapes) {
  const struct {
    std::string_view text;
    const char* json;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\tb", R"("a\tb")"},
      {"a\nb", R"("a\nb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\r", R"("\b\f\r")"},  // short forms
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},                     // lowercase hex
      {std::string_view("\0", 1), R"("\u0000")"},  // NUL is data
      {"x\x1by", R"("x\u001by")"},
      {"\x7f", "\"\x7f\""},                             // DEL copied
      {"a/b", R"("a/b")"},                              // solidus copied
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},               // UTF-8 copied
      {"\xff\xfe", "\"\xff\xfe\""},                     // bytes, not checked
      {"\t\t", R"("\t\t")"},                            // escapes in a row
      {"ab\"cd\\ef\x01gh", R"("ab\"cd\\ef\u0001gh")"},  // runs between
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json_string_of(c.text), c.json);
  }
}

TEST(JsonWriter, EveryByteAlone) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char byte = static_cast<char>(b);
    // substr(1) drops the opening quote, leaving the escaped body and the closing quote that the
    // check appends to expected.
    const std::string body = json_string_of(std::string_view(&byte, 1)).substr(1);
    std::string expected;
    switch (b) {
      case '\b': expected = "\\b"; break;
      case '\t': expected = "\\t"; break;
      case '\n': expected = "\\n"; break;
      case '\f': expected = "\\f"; break;
      case '\r': expected = "\\r"; break;
      case '"': expected = "\\\""; break;
      case '\\': expected = "\\\\"; break;
      default:
        if (b < 0x20) {
          char form[7];
          std::snprintf(form, sizeof form, "\\u%04x", b);
          expected = form;
        } else {
          // Bytes from 0x20 up, including 0x7f and every byte with the high bit set, are copied as
          // a single byte.
          expected = std::string(1, byte);
        }
    }
    EXPECT_EQ(body, expected + "\"");
  }
}

TEST(JsonWriter, AppendsToWhatIsThere) {
  std::string out = "x:";
  // The prefix "x:" survives, so the function appends to out rather than replacing it.
  append_json_string(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}

TEST(JsonWriter, NamesAreEscapedAsMemberNames) {
  // Member names use the same escaping as values: the tab, the quotes, the backslash and 0x01 are
  // escaped, while the two UTF-8 bytes and the slash pass through.
  EXPECT_EQ(encode_one("tab\there \"q\" \\ \x01 \xc3\xa9/", {1, 1, std::nullopt, std::nullopt, 0}),
            "{\"tab\\there \\\"q\\\" \\\\ \\u0001 \xc3\xa9/\":{\"total_count\":1,"
            "\"null_count\":1,\"min_val\":null,\"max_val\":null,\"estimated_cardinality\":0}}");
  // An empty name still gives a quoted empty member name.
  EXPECT_EQ(
      encode_one("", {0, 0, std::nullopt, std::nullopt, 0}),
      R"({"":{"total_count":0,"null_count":0,"min_val":null,"max_val":null,"estimated_cardinality":0}})");
}

// A reader for exactly the shape the encoder writes: {"name":{...},...} with
// no white space and column objects that hold no strings but member names.
// Returns the members in text order, names decoded; fails the test on any
// other byte.
struct Member {
  std::string name;
  std::string column_object;
};

// On success, i is left just past the closing quote and the decoded bytes are appended to value.
// It returns false on an unescaped control byte, an unknown escape, or text that ends before the
// closing quote.
bool read_string(std::string_view text, std::size_t& i, std::string& value) {
  if (i >= text.size() || text[i] != '"') return false;
  for (++i; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '"') {
      ++i;
      return true;
    }
    if (static_cast<unsigned char>(ch) < 0x20) return false;  // must be escaped
    if (ch != '\\') {
      value.push_back(ch);
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'b': value.push_back('\b'); break;
      case 't': value.push_back('\t'); break;
      case 'n': value.push_back('\n'); break;
      case 'f': value.push_back('\f'); break;
      case 'r': value.push_back('\r'); break;
      case '"': value.push_back('"'); break;
      case '\\': value.push_back('\\'); break;
      case 'u':
        // i is at the u, so the four hex digits are i+1 to i+4, and at least one more byte must
        // follow them for the closing quote.
        if (i + 4 >= text.size()) return false;
        value.push_back(
            static_cast<char>(std::stoi(std::string(text.substr(i + 1, 4)), nullptr, 16)));
        i += 4;
        break;
      default: return false;
    }
  }
  return false;
}

// i starts just past the opening brace. Each turn reads a name, then the column object up to its
// first closing brace, then either the final brace or a comma.
std::vector<Member> read_report(std::string_view text) {
  std::vector<Member> members;
  std::size_t i = 0;
  EXPECT_EQ(text.substr(0, 1), "{");
  ++i;
  if (text == "{}") return members;
  while (i < text.size()) {
    Member m;
    if (!read_string(text, i, m.name)) {
      ADD_FAILURE() << "bad name at byte " << i;
      return members;
    }
    if (text[i] != ':' || text[i + 1] != '{') {
      ADD_FAILURE() << "expected :{ at byte " << i;
      return members;
    }
    ++i;
    // Column objects hold no nested objects and no string values, so the first closing brace after
    // the opening one ends the column.
    const std::size_t close = text.find('}', i);
    m.column_object = std::string(text.substr(i, close + 1 - i));
    members.push_back(std::move(m));
    i = close + 1;
    // A closing brace right after a column must be the last byte of the text.
    if (text[i] == '}') {
      EXPECT_EQ(i + 1, text.size()) << "bytes after the closing brace";
      return members;
    }
    if (text[i] != ',') {
      ADD_FAILURE() << "expected , at byte " << i;
      return members;
    }
    ++i;
  }
  ADD_FAILURE() << "unterminated object";
  return members;
}

TEST(JsonWriter, ManyColumnsEachWrittenOnceInOrder) {
  Reports reports;
  std::map<std::string, ColumnReport> expected;
  // In each column, k % 7 adds escapes to the name, min is present unless k % 3 == 0, and max is
  // present unless k % 5 == 0. For example, k = 10 gives total 10, nulls 5, min -1.25, no max and
  // cardinality 10.
  for (std::uint64_t k = 0; k < 2000; ++k) {
    std::string name = "col" + std::to_string(k);
    if (k % 7 == 0) name += "\t\"\\\x01\xc3\xa9";  // some names need escapes
    ColumnReport report{k, k / 2, std::nullopt, std::nullopt, k % 13};
    if (k % 3 != 0) report.min_val = -static_cast<double>(k) / 8;
    if (k % 5 != 0) report.max_val = static_cast<double>(k) * 1e13;
    reports.emplace_back(name, report);
    // Each name holds its number, so names are unique and the map has one entry per column to tick
    // off.
    expected.emplace(name, report);
  }
  const std::string text = encode(reports);
  const std::vector<Member> members = read_report(text);
  ASSERT_EQ(members.size(), reports.size());

  auto in_map = reports.begin();
  for (const Member& m : members) {
    SCOPED_TRACE(m.name);
    // Members must come back in the order they were added, not in the map's sorted order.
    EXPECT_EQ(m.name, in_map->first);  // the order they were added
    ++in_map;
    const auto it = expected.find(m.name);
    ASSERT_NE(it, expected.end()) << "unknown or repeated column";
    // The column object is the one a map of this column alone gives.
    const std::string alone = encode_one(m.name, it->second);
    // Rewrapping the column object in braces behind its escaped name must give exactly the
    // single-column encoding.
    EXPECT_EQ("{" + json_string_of(m.name) + ":" + m.column_object + "}", alone);
    // Erasing makes a repeated name fail the find above, and an empty map at the end shows that no
    // column was dropped.
    expected.erase(it);
  }
  EXPECT_TRUE(expected.empty());
}

}  // namespace
}  // namespace vorel
