#include "base/page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vorel {
namespace {

TEST(PageAllocator, BlocksOfEverySizeHoldTheirElementsAndGoBack) {
  // Below the mapping threshold, mapped, and mapped on a huge page boundary
  // (megabytes, with ends given back): every element is writable and
  // keeps its value, and every block is freed the way it was made.
  PageAllocator<std::uint64_t> allocator;
  const std::size_t counts[] = {1,
                                1000,
                                (std::size_t{256} << 10) / 8,
                                (std::size_t{2} << 20) / 8 - 2,
                                (std::size_t{2} << 20) / 8,
                                400'001,
                                (std::size_t{6} << 20) / 8 + 3};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t n : counts) {
      SCOPED_TRACE(n);
      std::uint64_t* p = allocator.allocate(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = i * 0x9E3779B97F4A7C15ULL;
      for (std::size_t i = 0; i < n; i += 4093) ASSERT_EQ(p[i], i * 0x9E3779B97F4A7C15ULL);
      ASSERT_EQ(p[n - 1], (n - 1) * 0x9E3779B97F4A7C15ULL);
      allocator.deallocate(p, n);
    }
  }
}

TEST(PageAllocator, ABufferOfMegabytesGrowsAndShrinksAsAVector) {
  std::vector<std::uint64_t, PageAllocator<std::uint64_t>> items;
  for (std::uint64_t i = 0; i < 1'000'000; ++i) items.push_back(i);
  for (std::uint64_t i = 0; i < items.size(); i += 997) ASSERT_EQ(items[i], i);
  items.resize(10);
  items.shrink_to_fit();
  EXPECT_EQ(items.back(), 9u);
}

}  // namespace
}  // namespace vorel
