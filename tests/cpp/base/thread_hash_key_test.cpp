#include "base/thread_hash_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorel {
namespace {

TEST(RandomHashKey, EveryDrawIsItsOwn) {
  // Two independent 128-bit draws; equal with probability 2^-128.
  const HashKey a = random_hash_key();
  const HashKey b = random_hash_key();
  EXPECT_FALSE(a == b);
}

TEST(DrawRandomBytes, FillsEveryByteAndDrawsAnew) {
  // 64 KB in one request: getrandom may hand it over in parts.
  std::vector<unsigned char> first(1 << 16, 0);
  std::vector<unsigned char> second(1 << 16, 0);
  draw_random_bytes(first.data(), first.size());
  draw_random_bytes(second.data(), second.size());
  EXPECT_NE(first, second);
  // Every byte written: about 256 of the 65,536 are zero, as they were
  // before; a part left unwritten would be thousands.
  EXPECT_LT(std::count(first.begin(), first.end(), 0), 1024);
  draw_random_bytes(nullptr, 0);  // nothing asked, nothing read
}

}  // namespace
}  // namespace vorel
