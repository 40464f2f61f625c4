#include "sketch/sparse_code.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/sip_hash.h"

namespace vorel::internal {
namespace {

TEST(SparseCode, WorkedExamples) {
  const struct {
    std::uint64_t x;
    std::uint32_t code;
    RegisterUpdate update;
  } cases[] = {
      {0, 81, {0, 51}},                                    // long, rho' 40
      {1, 79, {0, 50}},                                    // long, rho' 39
      {std::uint64_t{1} << 39, 2, {0, 11}},                // smallest short code
      {~std::uint64_t{0}, 67'108'862, {16'383, 1}},        // largest short code
      {std::uint64_t{1} << 38, 3, {0, 12}},                // long, rho' 1
      {~std::uint64_t{0} << 39, 67'108'862, {16'383, 1}},  // low 39 bits ignored
      {(~std::uint64_t{0} << 50) | 1, 0xFFFC0000u | (39u << 1) | 1u, {16'383, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(sparse_code_from_hash(c.x), c.code);
    EXPECT_EQ(decode_sparse_code(c.code), c.update);
    // Dense insertion of the same hash lands on the same register and rank.
    EXPECT_EQ(dense_update_from_hash(c.x), c.update);
  }
}

TEST(SparseCode, DecodingAgreesWithDenseInsertion) {
  // Keyed hashes cover the short form; shifting out the extra bits forces
  // every long-form rank.
  for (std::uint64_t i = 0; i < 200'000; ++i) {
    const std::uint64_t x = sip_hash13_u64({1, 2}, i);
    ASSERT_EQ(decode_sparse_code(sparse_code_from_hash(x)), dense_update_from_hash(x)) << x;
    const std::uint64_t long_x = (x & (~std::uint64_t{0} << 50)) | (x >> (25 + i % 39));
    ASSERT_EQ(sparse_code_from_hash(long_x) & 1u, 1u) << long_x;
    ASSERT_EQ(decode_sparse_code(sparse_code_from_hash(long_x)), dense_update_from_hash(long_x))
        << long_x;
  }
}

}  // namespace
}  // namespace vorel::internal
