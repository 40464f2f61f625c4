/*
 * Checks format_float, which writes a double as its shortest round-tripping decimal text into a
 * caller buffer and returns the byte count. Every check goes through text_of, whose buffer is
 * exactly kFloatTextMax bytes. Fixed tables pin exact texts, ties in the last digit, and the
 * switch between fixed and exponent notation. A randomized test parses each text back with
 * std::from_chars and compares its digits with std::to_chars in scientific form. A last table
 * checks the texts for doubles given by bit pattern.
 */
#include "report/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>

namespace vorel {
namespace {

// Formats into a buffer of exactly kFloatTextMax bytes, so that a longer
// text overruns it and the sanitizer build reports the write.
std::string text_of(double x) {
  // No byte is kept for a terminator: the returned length delimits the text, and std::string
  // copies exactly that many bytes.
  char buffer[kFloatTextMax];
  const std::size_t length = format_float(x, buffer);
  // A length above the bound means the write already went past the buffer; this check reports it
  // even in builds without a sanitizer.
  EXPECT_LE(length, kFloatTextMax);
  return std::string(buffer, length);
}

// One expected formatting: the double to format and the exact text it must give.
struct Case {
  double x;
  const char* text;
};

// Walks a half-open range of cases; the trace labels each failure with its expected text, so the
// failing entry can be found in a long table.
void expect_texts(const Case* first, const Case* last) {
  for (const Case* c = first; c != last; ++c) {
    SCOPED_TRACE(c->text);
    EXPECT_EQ(text_of(c->x), c->text);
  }
}

// Fixed layout keeps a trailing ".0" on integral values (1.0, 100.0, 1e15), the sign of zero
// survives as "-0.0", and 0.1 + 0.2 needs all 17 digits. Exponent form drops the ".0", writes "+"
// on positive exponents and pads no zeros, e.g. 1e16 gives "1e+16" and 1e-6 gives "1e-6", while
// 1e-5 stays fixed as "0.00001".
TEST(FloatText, DocumentedResults) {
  const Case cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567890123456.75, "1234567890123456.8"},
      {1e16, "1e+16"},
      {123456789012345680000.0, "1.2345678901234568e+20"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.2345678901234567e-5, "0.000012345678901234568"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  expect_texts(std::begin(cases), std::end(cases));
}

// The .25 case rounds down to 2 and the .75 case up to 8, each toward an even final digit; the
// negative case mirrors the positive one, so the tie is decided on the magnitude.
TEST(FloatText, TiesGoToTheEvenLastDigit) {
  // Both lie exactly halfway between two 17-digit decimals; 16 digits do not
  // round-trip, so the tie decides the last digit.
  const Case cases[] = {
      {1234567890123456.25, "1234567890123456.2"},
      {1234567890123456.75, "1234567890123456.8"},
      {-1234567890123456.25, "-1234567890123456.2"},
  };
  expect_texts(std::begin(cases), std::end(cases));
}

// Example: 99999.5 has d = 4 and stays fixed; 1.25e-5 has d = -5 and is written with four zeros
// after the point, while 9.5e-6 has d = -6 and switches. At d = 15 a 17-digit value still fits
// fixed with one decimal, as in 1234567890123456.8.
TEST(FloatText, NotationSwitchesAtTheDecimalExponent) {
  // d is the decimal exponent of the first significant digit: fixed notation
  // for -5 <= d <= 15, exponent notation outside, for every digit count.
  const Case cases[] = {
      // d = 15: still fixed, integral or not.
      {1.5e15, "1500000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},    // n = 16
      {1234567890123456.8, "1234567890123456.8"},    // n = 17
      {9007199254740992.0, "9007199254740992.0"},    // 2^53
      {-9999999999999998.0, "-9999999999999998.0"},  // longest integral
      // d = 16: exponent notation.
      {1.5e16, "1.5e+16"},
      {12345678901234568.0, "1.2345678901234568e+16"},  // n = 17
      {-2e16, "-2e+16"},
      {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63
      {1e22, "1e+22"},
      // d = 0 and just below.
      {1.5, "1.5"},
      {0.1, "0.1"},
      {99999.5, "99999.5"},
      // d = -5: still fixed, zeros after the point.
      {1.25e-5, "0.0000125"},
      {9.9999e-5, "0.000099999"},
      {-1e-5, "-0.00001"},
      {-1.2345678901234567e-5, "-0.000012345678901234568"},  // 24 bytes
      // d = -6: exponent notation with a negative exponent.
      {9.5e-6, "9.5e-6"},
      {-1.25e-6, "-1.25e-6"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e-10, "1e-10"},
      {1e-100, "1e-100"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},  // 24 bytes
      {-5e-324, "-5e-324"},
  };
  expect_texts(std::begin(cases), std::end(cases));
}

// Both texts count 24 bytes, e.g. sign, "0.0000" and 17 digits; equality with kFloatTextMax shows
// the bound is reached exactly, so one byte more in the format would overrun the buffer in
// text_of.
TEST(FloatText, LongestTextsFillTheBound) {
  EXPECT_EQ(text_of(-1.2345678901234567e-5).size(), kFloatTextMax);
  EXPECT_EQ(text_of(-2.2250738585072014e-308).size(), kFloatTextMax);
}

// Shortest digits and decimal exponent as the standard library sees them,
// taken from its scientific form "D1[.D...]e(+|-)EE".
void reference_decimal(double x, std::string& digits, int& exponent) {
  // 64 bytes is ample for any scientific form. Without a precision argument std::to_chars gives
  // the shortest digits that round-trip, and std::fabs drops the sign so only digits and the point
  // precede the 'e'.
  char text[64];
  const auto result =
      std::to_chars(text, text + sizeof text, std::fabs(x), std::chars_format::scientific);
  const std::string s(text, result.ptr);
  // Example: 1.5e-7 gives "1.5e-07", so digits becomes "15" and std::stoi reads "-07" as -7.
  const std::size_t e = s.find('e');
  digits.clear();
  for (std::size_t i = 0; i < e; ++i) {
    if (s[i] != '.') digits.push_back(s[i]);
  }
  exponent = std::stoi(s.substr(e + 1));
}

TEST(FloatText, RandomBitPatternsRoundTripWithShortestDigits) {
  // A fixed seed makes every run draw the same bit patterns, so a failure repeats.
  std::mt19937_64 rng(0x5eed'f10a7ULL);
  int checked = 0;
  while (checked < 200000) {
    // Raw 64-bit patterns reach every exponent, subnormals and both signs; NaNs and infinities are
    // skipped without counting, so exactly 200000 finite values are checked.
    const double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    ++checked;
    const std::string text = text_of(x);
    SCOPED_TRACE(text);

    double back = 0;
    // The parse must consume the whole text without error and give back the identical bit pattern,
    // not merely an equal value.
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(parsed.ec, std::errc());
    ASSERT_EQ(parsed.ptr, text.data() + text.size());
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x));

    std::string digits;
    int exponent = 0;
    reference_decimal(x, digits, exponent);
    // The reference exponent is the decimal exponent of the first significant digit, so this
    // applies the -5..15 rule to decide whether an 'e' must appear.
    const bool is_fixed = exponent >= -5 && exponent <= 15;
    ASSERT_EQ(text.find('e') == std::string::npos, is_fixed);

    // The significant digits of the text, leading and padding zeros removed.
    std::string written;
    // Only the part before 'e' counts, or the whole text when there is none since find returns
    // npos; the sign and the point are skipped. Example: "0.0000125" yields "00000125", and
    // dropping leading zeros leaves "125".
    for (char ch : text.substr(0, text.find('e'))) {
      if (ch >= '0' && ch <= '9') written.push_back(ch);
    }
    written.erase(0, written.find_first_not_of('0'));
    // Fixed texts also carry padding zeros at the end: "1500000000000000.0" gives 15 followed by
    // 15 zeros and must become "15". Exponent texts are left untrimmed since their mantissa has no
    // padding.
    if (is_fixed) written.erase(written.find_last_not_of('0') + 1);
    // Equal digits mean the text is exactly as short as the shortest form of the standard library,
    // not merely round-tripping.
    ASSERT_EQ(written, digits);
  }
}

// Generated by tests/cpp/report/float_text_oracle.py from Python's
// repr(float), re-laid out in our notation: (bit pattern, text).
TEST(FloatText, MatchesPythonRepr) {
  // Each case names its double by bit pattern, so the input is exact and not parsed from decimal;
  // the texts cover both notations, both signs, leading zeros after the point and a trailing ".0".
  const struct {
    std::uint64_t bits;
    const char* text;
  } cases[] = {
      {0x3e6c371be7463484ULL, "5.255503491e-8"},
      {0x3e57bbc3c76c827aULL, "2.210350344e-8"},
      {0x3e69bf10a2c7a5acULL, "4.795630945463e-8"},
      {0x3ea7b0ec5e9cf542ULL, "7.0605e-7"},
      {0x3ea938d6d973c248ULL, "7.516750199204538e-7"},
      {0xbe9ad7f29abcaf48ULL, "-4e-7"},
      {0xbedcc6c03cd40832ULL, "-6.86082144097e-6"},
      {0x3ec3c2d3c55192ccULL, "2.3557e-6"},
      {0xbec421f5f40d8376ULL, "-2.4e-6"},
      {0xbf12f08dc187c13fULL, "-0.00007224908075165614"},
      {0x3f0193e7db1b712cULL, "0.00003352691"},
      {0x3f1372da7bcf261cULL, "0.000074190697844"},
      {0x3f4e31ab36c67515ULL, "0.00092144832665367"},
      {0x3f1e63a8a7f1a487ULL, "0.00011592595"},
      {0x3f500108c624a074ULL, "0.00097680909"},
      {0xbf80fa58f7121ab5ULL, "-0.00829"},
      {0x3f74be4fac1a09ceULL, "0.005064307422460291"},
      {0xbf6c0145c54f9df1ULL, "-0.0034185755453"},
      {0x3fb01ce2a9313fd3ULL, "0.06294075613664"},
      {0x3fab07007f49bebdULL, "0.05278779558"},
      {0x3f9391a063d3b31dULL, "0.0191102086"},
      {0x3fe95efaa1d4f902ULL, "0.7928441201"},
      {0xbfd0000000000000ULL, "-0.25"},
      {0x3fe6264a70c6962eULL, "0.6921741678858717"},
      {0x4021a3d44b666fc8ULL, "8.81997905374"},
      {0x401b8a7926f2021dULL, "6.8852277837"},
      {0x4012e3bcd35a8588ULL, "4.7224"},
      {0xc056bfced916872bULL, "-90.997"},
      {0x4034000000000000ULL, "20.0"},
      {0x404a889835158b82ULL, "53.067145"},
      {0xc06d0a32590fda26ULL, "-232.318645983659"},
      {0xc08dc6851eb851ecULL, "-952.815"},
      {0xc08a9e765fd8adacULL, "-851.8078"},
      {0x40b85aa1cc836625ULL, "6234.63202687496"},
      {0x408f400000000000ULL, "1000.0"},
      {0x40bb580000000000ULL, "7000.0"},
      {0x40f5f90000000000ULL, "90000.0"},
      {0x40ed4c0000000000ULL, "60000.0"},
      {0xc0c4e9a717071822ULL, "-10707.30539025"},
      {0x4129a74300000000ULL, "840609.5"},
      {0x410ccf0000000000ULL, "236000.0"},
      {0x412d4c0000000000ULL, "960000.0"},
      {0x413797a032b0f31fULL, "1546144.198012538"},
      {0xc1577c69e06c2268ULL, "-6156711.5066"},
      {0xc1500e362edfa440ULL, "-4208856.7324"},
      {0x4195958b741f4015ULL, "90530525.03051789"},
      {0xc190901cc0000000ULL, "-69470000.0"},
      {0x4194e10e07333333ULL, "87573377.8"},
      {0x41c28cd16a266666ULL, "622437076.3"},
      {0xc1c71cee4f17f3a7ULL, "-775543966.1871232"},
      {0x41c08468d4de3ba3ULL, "554226089.736195"},
      {0x41f53fdd6ebdb8c9ULL, "5704111851.857614"},
      {0x41f5b433b2000000ULL, "5826100000.0"},
      {0x41e867697559999aULL, "3275443114.8"},
      {0xc2056e02f2000000ULL, "-11505000000.0"},
      {0x4233fb62730c0000ULL, "85821911820.0"},
      {0xc2356062f4153333ULL, "-91811410965.2"},
      {0x424192edc4e00000ULL, "150959000000.0"},
      {0x4266fdf56b800000ULL, "790000000000.0"},
      {0x426772dc45ea0000ULL, "805690290000.0"},
      {0x427d3978b34a6000ULL, "2008292209830.0"},
      {0xc294860c06a80000ULL, "-5641489984000.0"},
      {0x428d1a94a2000000ULL, "4000000000000.0"},
      {0xc2cdbc39284e8000ULL, "-65388500000000.0"},
      {0xc2d64378c4fc6c00ULL, "-97916179182000.0"},
      {0x42cd42485bd37400ULL, "64341038049000.0"},
      {0xc30785c3b10ed000ULL, "-827625000000000.0"},
      {0x4308b987ab172500ULL, "869923972900000.0"},
      {0x4302ab3a3dfbace0ULL, "656852027143580.0"},
      {0x431162814cc58f00ULL, "1223345520600000.0"},
      {0xc3372c71780d4895ULL, "-6522790321408149.0"},
      {0x434004674d284d80ULL, "9016882700000000.0"},
      {0xc3595f93b9cfc900ULL, "-2.856785e+16"},
      {0x4360268d1c7bf360ULL, "3.63678971e+16"},
      {0xc36b02453824f1f9ULL, "-6.08185655130562e+16"},
      {0x43a4fdaeac71033cULL, "7.5627855276e+17"},
      {0x438fa9e47b315aa0ULL, "2.85200738e+17"},
      {0xc393692c96ac3ccaULL, "-3.496745462304078e+17"},
      {0xc3c4aa54abba3bebULL, "-2.97819144668e+18"},
      {0x43d7ae81c64b9a90ULL, "6.8257759899677e+18"},
      {0x43d4947f6536d3a4ULL, "5.931801e+18"},
      {0x8efded8958f2df27ULL, "-1.838397103814491e-236"},
      {0xafdc89355bed611aULL, "-3.85064766636222e-78"},
      {0x56b63cf48f0aa9daULL, "5.222714047588497e+109"},
      {0x1036b42d454e44bfULL, "1.4623865505365131e-230"},
      {0xfcd116685341c177ULL, "-1.7051989960046532e+293"},
      {0x9ead3ad07bf932e2ULL, "-6.497066859331831e-161"},
      {0x4611f8364b3f2fe9ULL, "3.559241706288825e+29"},
      {0x76acbee019d5f702ULL, "4.5258244803138517e+263"},
      {0x889a75deba98f517ULL, "-3.205536701369059e-267"},
      {0x9b4f790957a834c6ULL, "-3.883362460048931e-177"},
      {0xcf2f800f699d8e69ULL, "-2.782804903116232e+73"},
      {0xa90aee1270501d0eULL, "-5.598961223971675e-111"},
      {0x679c11aa97fcf695ULL, "1.2506170716989428e+191"},
      {0x0f977d1ea40aad87ULL, "1.4774855993807162e-233"},
      {0xc3704c54028902caULL, "-7.340037329388662e+16"},
      {0xdd172bd941e0e6b6ULL, "-2.7593582808461717e+140"},
      {0x59b7a911dedc0351ULL, "1.564086777021184e+124"},
      {0x07d2d7e0e73433baULL, "5.573144568579402e-271"},
      {0x606792e940081831ULL, "2.5285915421715987e+156"},
      {0xa4be9d671de899a1ULL, "-1.0782863568137904e-131"},
      {0x7439e18f66940a4dULL, "7.412061749954223e+251"},
      {0x2ea7c5e4007f9224ULL, "6.118646975494562e-84"},
      {0x7693cf6c1711f577ULL, "1.5595023448205813e+263"},
      {0x36a11c394859cee8ULL, "1.498535358549195e-45"},
      {0x0d68b31240c5d821ULL, "4.521698896373296e-244"},
      {0x4d893c1cbed92b88ULL, "3.3219200653916384e+65"},
      {0xf2ff04f45fff0236ULL, "-8.472063970484422e+245"},
      {0xacacd1f641c952b4ULL, "-1.727061498325092e-93"},
      {0x64eb4b3751022f55ULL, "1.3825207665653512e+178"},
      {0xd454da991b289819ULL, "-1.7817462920180513e+98"},
      {0x76a6e1fda1dce52bULL, "3.6027567428997966e+263"},
      {0xe7705e4736442827ULL, "-1.8232245760056515e+190"},
      {0xe49a8bb59f99ea7eULL, "-4.201963876654308e+176"},
      {0x6fd9350296479ecaULL, "6.114755211623248e+230"},
      {0xf5a4b4ecb12976c9ULL, "-4.974597559954984e+258"},
      {0x9ce0bbf6a8075339ULL, "-1.3856649973954854e-169"},
      {0xfd10bf3fdc369ad4ULL, "-2.673957899125238e+294"},
      {0x7d9df6798c19fa02ULL, "1.2247234229754156e+297"},
      {0x7293fa9cf9375572ULL, "8.52607862193633e+243"},
      {0x8cc05710bdd764f4ULL, "-2.921246852643086e-247"},
      {0x34016dd059d6d11eULL, "3.470741985648389e-58"},
      {0xf35668fc1ecf956cULL, "-3.9172400894550016e+247"},
      {0xd29a9a5cb1b42284ULL, "-8.467378285004604e+89"},
      {0xd1acc55464e11f47ULL, "-2.7946087538706265e+85"},
      {0xe2190ae4e7f83eddULL, "-3.6052575240464156e+164"},
      {0xc9b3b2ee96f7f2e3ULL, "-1.1246114138697865e+47"},
      {0xbe468c6662e04bcbULL, "-1.0499934335221797e-8"},
      {0xd7e206090bb6185fULL, "-2.219265733131088e+115"},
      {0x7e43e8fb3d173c92ULL, "1.6667051519028695e+300"},
      {0xb01f7bcfae29d77cULL, "-6.797450047679934e-77"},
      {0x6bdfb275f15a0c75ULL, "4.168277941732313e+211"},
      {0x80dd11a3da23c9c2ULL, "-1.655819873366564e-304"},
      {0xcaae1bcff90792a7ULL, "-5.6324902167720365e+51"},
      {0x074712b1e0c738d5ULL, "1.3328415372581835e-273"},
      {0x25343b798be5fb1eULL, "1.8242637632756555e-129"},
      {0x2bfdc4496ffd3e67ULL, "8.709891804729048e-97"},
      {0x0c53ab3e03ab3aeaULL, "2.747160306077917e-249"},
      {0xf75150688ace2bc0ULL, "-5.582850219190651e+266"},
      {0x4d0c4388206c17dbULL, "1.4533814038800993e+63"},
      {0xd882bdba9061bb6fULL, "-2.3630017318804163e+118"},
      {0xbf7e74c5ef110da0ULL, "-0.007435582331769025"},
      {0x2b5aee694cfbf8bcULL, "7.69553244294359e-100"},
      {0x28863a3f3e490a4eULL, "1.8051895047507607e-113"},
      {0x33a86418f18759d6ULL, "7.589280026791012e-60"},
      {0xddf88cf7705bf3f7ULL, "-4.7900598735089825e+144"},
      {0x98f388fb33a5b845ULL, "-1.7537915956682924e-188"},
      {0xb33289a90b67b0d3ULL, "-4.506273916451129e-62"},
      {0xfc159f196e87b33eULL, "-5.267703240227541e+289"},
      {0xb495261134b53d81ULL, "-2.1562766698476473e-55"},
      {0x5a3fe41fb4ca0cffULL, "5.3969428025554613e+126"},
      {0x4f20bbbdc6af293dULL, "1.478264797855746e+73"},
      {0xc33823b790969eb0ULL, "-6794670752833200.0"},
      {0x8f70f4d609ab128eULL, "-2.6664706237875816e-234"},
      {0x921456a064746685ULL, "-1.4066293076647932e-221"},
      {0x6c3e7bc8aef3191bULL, "2.5655602476867592e+213"},
      {0x532e83de8406ceb0ULL, "4.972830814696134e+92"},
      {0xe10eefb2244d2f47ULL, "-3.3979443532953305e+159"},
      {0x0ff6274709625d0fULL, "8.918345216567514e-232"},
      {0x7b3cc7cb6834ee79ULL, "4.2797012059197274e+285"},
      {0x6f50980687ddd936ULL, "1.5724030642161795e+228"},
      {0xe28333d8c20e4b58ULL, "-3.538555292837524e+166"},
      {0x3f0a42c3e21e3501ULL, "0.000050088503726100984"},
      {0x7a3cc4871341c756ULL, "6.527410221126593e+280"},
      {0x507f80000ab5a8f0ULL, "5.835921415824744e+79"},
      {0x1fded4d8f39d389cULL, "3.5929898529170024e-155"},
      {0xd92dcb0826ea9cf9ULL, "-3.8466605564187598e+121"},
      {0x20226a4cf196c0a1ULL, "6.867355448411012e-154"},
      {0x39a6a3bc85168a67ULL, "5.581091146816598e-31"},
      {0x61332416b5341581ULL, "1.6819058729489358e+160"},
      {0xc72a3276f95c379cULL, "-6.801163244925801e+34"},
      {0x398312d7a79eafb6ULL, "1.1755015493288042e-31"},
      {0x288ba71d253c60efULL, "2.2457974011967393e-113"},
      {0xd5f7bdcfba0aa67bULL, "-1.3612746199933864e+106"},
      {0x227aac9966b43044ULL, "1.367142306892268e-142"},
      {0x47b1ac7c82c8f3d2ULL, "2.3492476368655302e+37"},
      {0x661f4caec20820d9ULL, "8.312187849291294e+183"},
      {0xef1b5563c878ee99ULL, "-1.6187987072443971e+227"},
      {0xeb99585cf0e45cbaULL, "-2.083109828209017e+210"},
      {0xe9935445a3419154ULL, "-3.6988841593685586e+200"},
      {0x5ead9edb019f5788ULL, "1.1835884072054487e+148"},
      {0xd956c4f3f2c5dbc7ULL, "-2.3518457773797936e+122"},
      {0x4a0b2145cfca5cafULL, "4.956312219486711e+48"},
      {0xf830f9d8b6a054dfULL, "-8.968308431524593e+270"},
      {0xcbdb4b10b2594927ULL, "-2.6769115738784093e+57"},
      {0xb275caa59cc6f4f7ULL, "-1.2932719675678072e-65"},
      {0x9f3d9a82ff1c1c34ULL, "-3.3690406401468746e-158"},
      {0x81244dcdedd623c2ULL, "-3.700959588830701e-303"},
      {0x53d663ed006990d5ULL, "7.472728987457832e+95"},
      {0xeb19a1c00880276eULL, "-8.229183538978437e+207"},
      {0x5c52744c340e362cULL, "5.365316392421418e+136"},
      {0x73e457868b1a02b2ULL, "1.8205300801571457e+250"},
      {0xe60c67f8cee1a9eaULL, "-3.7718950804463257e+183"},
      {0xf19c4c0f1844c538ULL, "-1.8426319017404395e+239"},
      {0x1c488df59629a6eeULL, "1.9855649331798818e-172"},
      {0xdb8af8d7d77263a4ULL, "-9.572424646279039e+132"},
      {0xa1ae06224265f40fULL, "-1.878451977497905e-146"},
      {0xdc008ba342fffab0ULL, "-1.5032351231984664e+135"},
      {0x3edf985473ddbaadULL, "7.5328442202665215e-6"},
      {0xe4f850e0b1cc6dd4ULL, "-2.4633624061999067e+178"},
  };
  // Reinterpreting the bits yields the exact double each case names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(std::bit_cast<double>(c.bits)), c.text);
  }
}

}  // namespace
}  // namespace vorel
