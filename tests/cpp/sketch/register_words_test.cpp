/*
 * Tests the packed register words of the sketch. Each 32-bit word holds five 6-bit registers in
 * its low 30 bits, except the last word, which holds four in its low 24 bits. The local get/set
 * helpers reach a register through register_word and register_shift. A seeded generator fills
 * arrays, so every run sees the same registers. The tests cover the byte packing (register j at
 * bit 6j), unpacking back to words, the per-field word operations, the in-place register-wise
 * maximum in its portable, dispatched and AVX2 forms against a one-register-at-a-time reference,
 * and the validity check.
 */
#include "sketch/register_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/simd_test_support.h"

namespace vorel::internal {
namespace {

using Words = std::array<std::uint32_t, kWordCount>;

std::uint32_t get(const Words& words, std::uint32_t j) {
  return (words[register_word(j)] >> register_shift(j)) & kRegisterMask;
}

// Clears the register's field before OR-ing in the rank, so a smaller rank can replace a larger
// one.
void set(Words& words, std::uint32_t j, std::uint32_t rank) {
  std::uint32_t& word = words[register_word(j)];
  word = (word & ~(kRegisterMask << register_shift(j))) | (rank << register_shift(j));
}

// Registers from a fixed generator, mostly small ranks as a sketch has
// them, some 0, some at the largest rank; the same at every run.
Words random_registers(std::uint64_t seed, unsigned zero_in = 4) {
  Words words{};
  std::uint64_t state = seed;
  for (std::uint32_t j = 0; j < kRegisterCount; ++j) {
    // One step of a 64-bit linear congruential generator. The draw keeps its top 31 bits, whose
    // low bits are less regular than the state's.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto draw = static_cast<std::uint32_t>(state >> 33);
    // With the default zero_in of 4, a draw divisible by 4 (about a quarter) gives 0. Otherwise,
    // one in 64 gives kMaxRank and the rest give 1 to 12.
    const std::uint32_t rank = draw % zero_in == 0     ? 0
                               : (draw >> 8) % 64 == 0 ? kMaxRank
                                                       : 1 + (draw >> 8) % 12;
    set(words, j, rank);
  }
  return words;
}

// Fills a buffer of exactly kPackedRegisterBytes, so the tests can check every byte, including the
// trailing zero bytes.
std::vector<std::uint8_t> packed(const Words& words) {
  std::vector<std::uint8_t> bytes(kPackedRegisterBytes);
  pack_register_words(words.data(), bytes.data());
  return bytes;
}

TEST(RegisterWords, PackedExampleBytes) {
  Words words{};
  set(words, 0, 1);
  set(words, 1, 2);
  set(words, 2, 3);
  set(words, 3, 51);
  const std::vector<std::uint8_t> bytes = packed(words);
  // Register j sits at bit 6j: 1 | 2<<6 | 3<<12 | 51<<18 = 0xCC3081, read out low byte first as
  // 0x81, 0x30, 0xCC.
  EXPECT_EQ(bytes[0], 0x81);
  EXPECT_EQ(bytes[1], 0x30);
  EXPECT_EQ(bytes[2], 0xCC);
  EXPECT_TRUE(std::all_of(bytes.begin() + 3, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(RegisterWords, EveryRegisterPacksAloneAtSixTimesItsIndex) {
  // Register j with all six bits set, every other register 0: exactly bits
  // 6j..6j+5 of the packed string are set, and unpacking gives it back.
  for (std::uint32_t j = 0; j < kRegisterCount; ++j) {
    Words words{};
    set(words, j, 63);
    const std::vector<std::uint8_t> bytes = packed(words);
    // Checks a window of up to 8 bits on each side of the 6-bit field. For j = 0 it starts at bit
    // 0, and at the last register it is cut at the end of the packed string.
    for (std::size_t bit = 6 * std::size_t{j} - std::min<std::size_t>(6 * j, 8);
         bit < std::min<std::size_t>(6 * std::size_t{j} + 14, 8 * kPackedRegisterBytes); ++bit) {
      const bool is_set = (bytes[bit / 8] >> (bit % 8)) & 1;
      ASSERT_EQ(is_set, bit >= 6 * std::size_t{j} && bit < 6 * std::size_t{j} + 6)
          << "register " << j << ", bit " << bit;
    }
    Words back{};
    unpack_register_words(bytes.data(), back.data());
    ASSERT_EQ(back, words) << "register " << j;
  }
}

TEST(RegisterWords, PackAndUnpackRoundTrip) {
  for (const std::uint64_t seed : {1, 2, 3}) {
    const Words words = random_registers(seed);
    Words back{};
    unpack_register_words(packed(words).data(), back.data());
    EXPECT_EQ(back, words);
  }
  // Unpacking any bytes gives words with nothing outside the registers.
  std::vector<std::uint8_t> ones(kPackedRegisterBytes, 0xFF);
  Words back{};
  unpack_register_words(ones.data(), back.data());
  // All-ones bytes must leave bits 30 and 31 clear in every full word and leave the last word with
  // only its four fields (24 bits) set.
  for (std::uint32_t w = 0; w + 1 < kWordCount; ++w) ASSERT_EQ(back[w], 0x3FFFFFFFu) << w;
  EXPECT_EQ(back[kWordCount - 1], 0x00FFFFFFu);
}

TEST(RegisterWords, FieldOperationsMatchRegisterByRegister) {
  // Every pair of field values, in every one of the five fields, with the
  // other fields of the two words drawn at random.
  std::uint64_t state = 7;
  for (std::uint32_t x = 0; x < 64; ++x) {
    for (std::uint32_t y = 0; y < 64; ++y) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // A 30-bit value from the top of the state, so bits 30 and 31 of a stay clear; noise_y is
      // masked to 30 bits the same way.
      const auto noise_x = static_cast<std::uint32_t>(state >> 34);
      const auto noise_y = static_cast<std::uint32_t>(state >> 2) & 0x3FFFFFFFu;
      for (unsigned k = 0; k < 5; ++k) {
        const unsigned shift = 6 * k;
        // Field k gets x (or y), while the other four fields keep the random noise, so a carry or
        // borrow between fields would show.
        const std::uint32_t a = (noise_x & ~(0x3Fu << shift) & 0x3FFFFFFFu) | (x << shift);
        const std::uint32_t b = (noise_y & ~(0x3Fu << shift)) | (y << shift);
        std::uint32_t expect_max = 0;
        std::uint32_t expect_at_least = 0;
        std::uint32_t expect_nonzero = 0;
        for (unsigned f = 0; f < 5; ++f) {
          const std::uint32_t fa = (a >> (6 * f)) & 0x3F;
          const std::uint32_t fb = (b >> (6 * f)) & 0x3F;
          expect_max |= std::max(fa, fb) << (6 * f);
          // fields_at_least marks a field by setting only its top bit (0x20) when a's field is at
          // least b's. Equal fields are marked too.
          expect_at_least |= (fa >= fb ? 0x20u : 0u) << (6 * f);
          expect_nonzero += fa != 0 ? 1 : 0;
        }
        ASSERT_EQ(field_max(a, b), expect_max) << x << " " << y << " field " << k;
        ASSERT_EQ(fields_at_least(a, b), expect_at_least) << x << " " << y << " field " << k;
        ASSERT_EQ(nonzero_fields(a), expect_nonzero) << x << " field " << k;
      }
    }
  }
}

// The register-wise maximum and its count of non-zero registers, one
// register at a time.
std::uint32_t reference_max(const Words& a, const Words& b, Words& out) {
  std::uint32_t nonzero = 0;
  // Starts from all zero, so reference_max can be called with an out array that already holds
  // values.
  out = Words{};
  for (std::uint32_t j = 0; j < kRegisterCount; ++j) {
    const std::uint32_t rank = std::max(get(a, j), get(b, j));
    set(out, j, rank);
    nonzero += rank != 0 ? 1 : 0;
  }
  return nonzero;
}

TEST(RegisterWords, RaiseToTheMaximumOfTwoArrays) {
  const struct {
    const char* name;
    Words a, b;
  } cases[] = {
      {"both empty", Words{}, Words{}},
      {"into an empty one", Words{}, random_registers(11)},
      {"from an empty one", random_registers(11), Words{}},
      {"the same", random_registers(12), random_registers(12)},
      {"different", random_registers(13), random_registers(14)},
      {"sparsely filled", random_registers(15, 1u << 30), random_registers(16, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Words expected{};
    const std::uint32_t expected_nonzero = reference_max(c.a, c.b, expected);
    // The raise works in place on its first argument and returns the count of non-zero registers.
    // Each form therefore starts from a fresh copy of a.
    Words into = c.a;
    EXPECT_EQ(raise_register_words_portable(into.data(), c.b.data()), expected_nonzero);
    EXPECT_EQ(into, expected);
    into = c.a;
    EXPECT_EQ(raise_register_words(into.data(), c.b.data()), expected_nonzero);
    EXPECT_EQ(into, expected);
  }
}

TEST(RegisterWords, Avx2RaiseEqualsPortable) {
  // Skips on machines without AVX2 instead of failing, so the test still passes there.
  if (!raise_register_words_avx2_available()) {
    GTEST_SKIP() << testing_support::form_missing("AVX2");
  }
  for (std::uint64_t seed = 20; seed < 30; ++seed) {
    const Words a = random_registers(seed);
    const Words b = random_registers(seed + 100, 2);
    Words portable = a;
    Words avx2 = a;
    // Both forms must agree on the returned count and on every word. Mostly-zero b arrays (zero_in
    // of 2) leave many registers where a already holds the larger rank.
    ASSERT_EQ(raise_register_words_avx2(avx2.data(), b.data()),
              raise_register_words_portable(portable.data(), b.data()));
    ASSERT_EQ(avx2, portable);
  }
}

TEST(RegisterWords, CheckRefusesWhatNoSketchHolds) {
  const Words good = random_registers(40);
  std::uint32_t nonzero = 0;
  ASSERT_TRUE(check_register_words(good.data(), nonzero));
  Words ignored{};
  // A check of good words also reports their count of non-zero registers, the same count as their
  // maximum with an empty array.
  EXPECT_EQ(nonzero, reference_max(good, Words{}, ignored));
  // Rank 52 in any register, and 63, are refused; 51 is not.
  for (std::uint32_t j = 0; j < kRegisterCount; ++j) {
    Words words = good;
    set(words, j, kMaxRank + 1);
    ASSERT_FALSE(check_register_words(words.data(), nonzero)) << j;
    set(words, j, 63);
    ASSERT_FALSE(check_register_words(words.data(), nonzero)) << j;
    set(words, j, kMaxRank);
    ASSERT_TRUE(check_register_words(words.data(), nonzero)) << j;
  }
  for (std::uint32_t w = 0; w < kWordCount; ++w) {
    Words words = good;
    words[w] |= 1u << 30;  // a bit outside the registers
    ASSERT_FALSE(check_register_words(words.data(), nonzero)) << w;
  }
  Words words = good;
  // Bit 24 is the start of a fifth field that the last word does not hold. Setting it must fail
  // the check even though bit 30 stays clear.
  words[kWordCount - 1] |= 1u << 24;  // the last word's unused field
  EXPECT_FALSE(check_register_words(words.data(), nonzero));
}

}  // namespace
}  // namespace vorel::internal
