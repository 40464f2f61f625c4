// format_float: the report's text of one finite double.
//
// Used by the JSON encoder for "min_val" and "max_val". The digits are the
// shortest decimal string that reads back to exactly the same double
// (round-to-nearest), the nearest such string to the double's exact value,
// ties to an even last digit: the digits Python's repr shows. Only the layout
// is our own, and it is fixed because callers parse the text:
//
//   zero                      "0.0", "-0.0"
//   -5 <= d <= 15, integral   all digits, zeros up to the point, ".0"
//                             (1e15 -> "1000000000000000.0")
//   -5 <= d <= 15, otherwise  plain decimal (0.5, "0.00001", "-2.5")
//   d < -5 or d > 15          D1[.D2...Dn]e(+|-)|d|  ("1e+16", "1.5e-7",
//                             "5e-324"; no ".0", no leading exponent zeros)
//
// where x = D1.D2...Dn * 10^d with D1 != 0 and n <= 17 significant digits.
// Pure function; safe from any thread.
#pragma once

#include <cstddef>

namespace vorel {

// Longest text, reached by both notations with a sign and 17 digits:
//   "-0.000012345678901234568"  sign + "0." + 4 zeros + 17 digits     = 24
//   "-1.2345678901234567e-308"  sign + 17 digits + "." + "e-" + 3     = 24
// Every other layout is shorter (the longest integral one, with d = 15 and a
// sign, is 19 bytes).
inline constexpr std::size_t kFloatTextMax = 24;
static_assert(kFloatTextMax == 1 + 2 + 4 + 17,
              "fixed notation: sign, \"0.\", d = -5 gives four zeros, 17 digits");
static_assert(kFloatTextMax >= 1 + 17 + 1 + 2 + 3,
              "exponent notation: sign, 17 digits, point, \"e-\", 3 digits");

// Writes the text of finite `x` to `out`, which has room for kFloatTextMax
// bytes, and returns its length. No terminating NUL is written.
// Precondition: x is finite (the encoder writes null for the others).
std::size_t format_float(double x, char* out);

}  // namespace vorel
