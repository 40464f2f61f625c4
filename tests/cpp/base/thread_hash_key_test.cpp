#include "base/thread_hash_key.h"

#include <gtest/gtest.h>

namespace vorel {
namespace {

TEST(RandomHashKey, EveryDrawIsItsOwn) {
  // Two independent 128-bit draws; equal with probability 2^-128.
  const HashKey a = random_hash_key();
  const HashKey b = random_hash_key();
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace vorel
