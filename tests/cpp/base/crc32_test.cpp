/*
 * Tests the CRC-32 routines against known values, against each other, and for chaining. The public
 * crc32 and the table routine must give the listed values. Where the processor has PCLMULQDQ, the
 * folding routine must match the tables at each offset within a 16-byte block, for every length
 * that fits, from three starting values. A bit flipped anywhere in 300 bytes must change the
 * result.
 */
#include "base/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/simd_test_support.h"

namespace vorel {
namespace {

// Views the text's bytes without copying; the length comes from the view, so embedded zero bytes
// count.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes from a fixed generator: the same at every run.
std::vector<std::uint8_t> test_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::uint8_t& byte : bytes) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  return bytes;
}

TEST(Crc32, KnownValues) {
  // The values zlib.crc32 gives.
  const struct {
    std::string_view text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},  // the check value of CRC-32/ISO-HDLC
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string_view("\0\0\0\0", 4), 0x2144DF1C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(crc32(bytes_of(c.text)), c.crc);
    EXPECT_EQ(internal::crc32_tables(bytes_of(c.text), 0), c.crc);
  }
}

TEST(Crc32, ContinuesFromThePartBefore) {
  const std::vector<std::uint8_t> bytes = test_bytes(5000);
  const std::span<const std::uint8_t> all(bytes);
  const std::uint32_t whole = crc32(all);
  // Cuts 0 and 5000 leave one part empty, so an empty span must carry its starting value through
  // unchanged.
  for (const std::size_t cut : {0, 1, 7, 64, 65, 1000, 4999, 5000}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(crc32(all.subspan(cut), crc32(all.first(cut))), whole);
  }
}

TEST(Crc32, FoldingEqualsTables) {
  if (!internal::crc32_folding_available()) {
    GTEST_SKIP() << testing_support::form_missing("PCLMULQDQ");
  }
  // Every length up to a few folding steps past the first, at every
  // alignment of a 16-byte block, from several starting values.
  const std::vector<std::uint8_t> bytes = test_bytes(600);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; offset + length <= bytes.size(); ++length) {
      const std::span<const std::uint8_t> part(bytes.data() + offset, length);
      for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        // ASSERT stops at the first mismatch rather than reporting thousands.
        ASSERT_EQ(internal::crc32_folding(part, start), internal::crc32_tables(part, start))
            << "offset " << offset << ", length " << length << ", start " << start;
      }
    }
  }
  // A 1 MiB input runs the folding loop far past the 600-byte cases.
  const std::vector<std::uint8_t> large = test_bytes(1 << 20);
  EXPECT_EQ(internal::crc32_folding(large, 0), internal::crc32_tables(large, 0));
}

TEST(Crc32, FindsEveryFlippedBit) {
  std::vector<std::uint8_t> bytes = test_bytes(300);
  const std::uint32_t good = crc32(bytes);
  for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_NE(crc32(bytes), good) << "bit " << bit;
    // Flipping the bit back leaves each pass one bit from the original.
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
}

}  // namespace
}  // namespace vorel
