#include "report/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vorel {
namespace {

// Shortest round-trip digits and the decimal exponent of the first one.
struct Decimal {
  char digits[17];  // D1..Dn, D1 != 0, Dn != 0
  int count;        // n, 1..17
  int exponent;     // d: x == D1.D2...Dn * 10^d
};

// std::to_chars without a precision gives the shortest representation that
// round-trips, the nearest one to x with ties to even: exactly the digits we
// want. Its scientific form "D1[.D2...Dn]e(+|-)EE[E]" is parsed back apart
// here because our layout differs from every layout it offers.
Decimal shortest_decimal(double magnitude) {
  char text[32];  // "1.2345678901234567e-308" is 23 bytes
  const auto result =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  // Cannot fail: a finite positive double always fits in 32 bytes.
  const char* const end = result.ptr;

  Decimal dec;
  dec.digits[0] = text[0];
  dec.count = 1;
  const char* p = text + 1;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) dec.digits[dec.count++] = *p;
  }
  ++p;  // 'e'
  const bool is_negative_exponent = (*p == '-');
  ++p;  // sign, always written by to_chars
  int exponent = 0;
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  dec.exponent = is_negative_exponent ? -exponent : exponent;
  return dec;
}

char* write_zeros(char* out, int count) {
  std::memset(out, '0', static_cast<std::size_t>(count));
  return out + count;
}

char* write_digits(char* out, const char* digits, int count) {
  std::memcpy(out, digits, static_cast<std::size_t>(count));
  return out + count;
}

}  // namespace

std::size_t format_float(double x, char* out) {
  char* p = out;
  if (std::signbit(x)) *p++ = '-';
  if (x == 0.0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - out);
  }

  const Decimal dec = shortest_decimal(std::fabs(x));
  const int n = dec.count;
  const int d = dec.exponent;

  if (d >= -5 && d <= 15) {
    if (n - 1 <= d) {
      // Integral: every digit lies left of the point. The ".0" keeps the
      // value a float for readers that tell 5 and 5.0 apart.
      p = write_digits(p, dec.digits, n);
      p = write_zeros(p, d + 1 - n);
      *p++ = '.';
      *p++ = '0';
    } else if (d >= 0) {
      p = write_digits(p, dec.digits, d + 1);
      *p++ = '.';
      p = write_digits(p, dec.digits + d + 1, n - d - 1);
    } else {
      *p++ = '0';
      *p++ = '.';
      p = write_zeros(p, -d - 1);
      p = write_digits(p, dec.digits, n);
    }
  } else {
    *p++ = dec.digits[0];
    if (n > 1) {
      *p++ = '.';
      p = write_digits(p, dec.digits + 1, n - 1);
    }
    *p++ = 'e';
    *p++ = d > 0 ? '+' : '-';  // d is never 0 here
    const unsigned magnitude = static_cast<unsigned>(d > 0 ? d : -d);
    p = std::to_chars(p, out + kFloatTextMax, magnitude).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace vorel
