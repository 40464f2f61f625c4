#include "base/thread_hash_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace vorel {
namespace {

TEST(ThreadHashKey, EachRequestAdvancesK0ByOne) {
  const HashKey a = thread_hash_key();
  const HashKey b = thread_hash_key();
  EXPECT_EQ(b.k0, a.k0 + 1);  // wraps at 2^64 like any unsigned add
  EXPECT_EQ(b.k1, a.k1);
}

TEST(ThreadHashKey, ThreadsDrawTheirOwnPairs) {
  const HashKey here = thread_hash_key();
  HashKey there{};
  std::thread([&] { there = thread_hash_key(); }).join();
  // Two independent 128-bit draws; equal with probability 2^-128.
  EXPECT_NE(here.k1, there.k1);
}

}  // namespace
}  // namespace vorel
