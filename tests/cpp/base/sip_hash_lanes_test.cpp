#include "base/sip_hash_lanes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "base/simd_test_support.h"
#include "base/sip_hash.h"

namespace vorel {
namespace internal {
namespace {

struct Form {
  const char* name;
  // The instruction set the form needs; null for one every processor runs.
  const char* needs;
  bool (*runs)();
  void (*lanes)(const HashKey* const*, const std::uint64_t*, std::uint64_t*, std::size_t);
  void (*run)(HashKey, const std::uint64_t*, std::uint64_t*, std::size_t);
};

void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

bool always() { return true; }

const Form kForms[] = {
    {"Portable", nullptr, always, sip_hash13_u64_lanes_portable, sip_hash13_u64_run_portable},
    {"Avx2", "AVX2", cpu_runs_avx2, sip_hash13_u64_lanes_avx2, sip_hash13_u64_run_avx2},
    {"Avx512", "AVX-512", cpu_runs_avx512vl, sip_hash13_u64_lanes_avx512,
     sip_hash13_u64_run_avx512},
    {"Chosen", nullptr, always, sip_hash13_u64_lanes, sip_hash13_u64_run},
};

class SipHashLanes : public testing::TestWithParam<Form> {};

TEST_P(SipHashLanes, GivesTheHashOfEachItemUnderItsKey) {
  // Items and keys that differ in every lane, with the values whose bits
  // are all zero or all one among them, for every count from 0 to 13 (so the
  // four-lane forms end with 0 to 3 items left for the one-at-a-time tail),
  // then a block of 256; and the same items under one key for all.
  const Form& form = GetParam();
  if (!form.runs()) GTEST_SKIP() << testing_support::form_missing(form.needs);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<HashKey> key_pool = {
      {0, 0}, {~0ULL, ~0ULL}, {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
  for (int k = 0; k < 5; ++k) key_pool.push_back({next(), next()});
  std::vector<std::size_t> counts;
  for (std::size_t n = 0; n <= 13; ++n) counts.push_back(n);
  counts.push_back(256);
  for (std::size_t n : counts) {
    SCOPED_TRACE(testing::Message() << n << " items");
    std::vector<const HashKey*> keys;
    std::vector<std::uint64_t> items;
    for (std::size_t i = 0; i < n; ++i) {
      keys.push_back(&key_pool[next() % key_pool.size()]);
      items.push_back(i % 7 == 0 ? 0 : i % 7 == 1 ? ~0ULL : next());
    }
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < n; ++i) want.push_back(sip_hash13_u64(*keys[i], items[i]));
    std::vector<std::uint64_t> got(n + 1, 0x5a5a5a5a5a5a5a5aULL);
    form.lanes(keys.data(), items.data(), got.data(), n);
    EXPECT_EQ(std::vector<std::uint64_t>(got.begin(), got.begin() + n), want);
    EXPECT_EQ(got[n], 0x5a5a5a5a5a5a5a5aULL) << "wrote past the end";

    // The same items under one key, for the one-key form.
    const HashKey one = key_pool[n % key_pool.size()];
    std::vector<std::uint64_t> want_one;
    for (std::size_t i = 0; i < n; ++i) want_one.push_back(sip_hash13_u64(one, items[i]));
    std::vector<std::uint64_t> got_one(n + 1, 0x5a5a5a5a5a5a5a5aULL);
    form.run(one, items.data(), got_one.data(), n);
    EXPECT_EQ(std::vector<std::uint64_t>(got_one.begin(), got_one.begin() + n), want_one);
    EXPECT_EQ(got_one[n], 0x5a5a5a5a5a5a5a5aULL) << "wrote past the end";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, SipHashLanes, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace internal
}  // namespace vorel
