#include "base/sip_hash.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorel {
namespace {

// A byte-at-a-time SipHash-c-d over any message, written straight from the
// published description and independent of the one-word fast path.
std::uint64_t reference_sip_hash(int c_rounds, int d_rounds, HashKey key,
                                 std::span<const std::uint8_t> message) {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c_rounds; ++i) round();
    v0 ^= m;
  };
  std::size_t i = 0;
  for (; i + 8 <= message.size(); i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{message[i + b]} << (8 * b);
    compress(m);
  }
  std::uint64_t last = std::uint64_t{message.size() & 0xFF} << 56;
  for (int b = 0; i + b < message.size(); ++b) {
    last |= std::uint64_t{message[i + b]} << (8 * b);
  }
  compress(last);
  v2 ^= 0xFF;
  for (int k = 0; k < d_rounds; ++k) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::vector<std::uint8_t> le_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int b = 0; b < 8; ++b) out[b] = static_cast<std::uint8_t>(v >> (8 * b));
  return out;
}

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t b = 0; b < n; ++b) out[b] = static_cast<std::uint8_t>(b);
  return out;
}

constexpr HashKey kCountingKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

TEST(SipHashReference, MatchesPublishedSipHash24Vectors) {
  // The reference must be right before it can judge anything: key 00..0f,
  // messages 00..(n-1), from the SipHash paper's test vectors.
  EXPECT_EQ(reference_sip_hash(2, 4, kCountingKey, counting_bytes(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(reference_sip_hash(2, 4, kCountingKey, counting_bytes(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash13, MatchesPythonBytesHashUnderZeroKey) {
  // PYTHONHASHSEED=0 python3.11 -c 'print(hash(v.to_bytes(8, "little")))' is
  // SipHash-1-3 of those 8 bytes under the all-zero key, as a signed value.
  const struct {
    std::uint64_t item;
    std::int64_t python_hash;
  } cases[] = {
      {0, -4800647303603446203},
      {1, 2206609067086327257},
      {0x0123456789abcdefULL, -8763437053038408264},
      {0x8000000000000000ULL, -1222684440983990138},
      {0xffffffffffffffffULL, 3395815149532668813},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    const std::uint64_t h = sip_hash13_u64({0, 0}, c.item);
    EXPECT_EQ(static_cast<std::int64_t>(h), c.python_hash);
    EXPECT_EQ(reference_sip_hash(1, 3, {0, 0}, le_bytes(c.item)), h);
  }
}

TEST(SipHash13, NonZeroKeyMatchesReference) {
  // Fixed vectors under key 00..0f, derived from the reference above after
  // it reproduced both the SipHash-2-4 vectors and Python's zero-key values.
  const struct {
    std::uint64_t item;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x5cb96f6ba2a4fcfcULL},
      {1, 0x32c5ea5ce472f19bULL},
      {0x0123456789abcdefULL, 0x0782a12a072f7a64ULL},
      {0xffffffffffffffffULL, 0x823f307311453347ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(sip_hash13_u64(kCountingKey, c.item), c.hash);
    EXPECT_EQ(reference_sip_hash(1, 3, kCountingKey, le_bytes(c.item)), c.hash);
  }
  // Each key word matters on its own.
  const std::uint64_t base = sip_hash13_u64(kCountingKey, 42);
  EXPECT_NE(sip_hash13_u64({kCountingKey.k0 + 1, kCountingKey.k1}, 42), base);
  EXPECT_NE(sip_hash13_u64({kCountingKey.k0, kCountingKey.k1 + 1}, 42), base);
}

TEST(SipHash13, BytesMatchTheInterpretersHash) {
  // hash(bytes((i * 7 + 1) & 255 for i in range(n))) % 2**64 under
  // PYTHONHASHSEED=0 on CPython 3.11, which is SipHash-1-3 under the all-zero
  // key (the interpreter hashes the empty bytes as 0, so length 0 is checked
  // against the reference implementation only).
  const struct {
    std::size_t length;
    std::uint64_t hash;
  } cases[] = {
      {1, 0x44bc103b1f8540edULL},  {2, 0xb238744ea7a5a1d0ULL},  {3, 0x58c04bf1747a31b8ULL},
      {5, 0x63b01940e2c889f5ULL},  {7, 0xb41012aeee05c7d4ULL},  {8, 0xd22d9341176d0728ULL},
      {9, 0x4ec42971d570753bULL},  {15, 0x566f711d32f59152ULL}, {16, 0x7e6bfb8bf1d36ac4ULL},
      {17, 0xe11516de8399dc83ULL}, {31, 0x1c67696cfcadb9a6ULL}, {40, 0xaf08005c19450807ULL},
  };
  auto message = [](std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::vector<std::uint8_t> bytes = message(c.length);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(sip_hash13_bytes(HashKey{0, 0}, text), c.hash);
  }
  for (std::size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    const std::vector<std::uint8_t> bytes = message(n);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(sip_hash13_bytes(kCountingKey, text), reference_sip_hash(1, 3, kCountingKey, bytes));
  }
}

TEST(SipHash13, UsableAtCompileTime) {
  static_assert(sip_hash13_u64({0, 0}, 0) == 0xbd60acb658c79e45ULL);
}

}  // namespace
}  // namespace vorel
