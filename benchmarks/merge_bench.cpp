// merge_bench: what merging profile states costs, piece by piece.
//
// The union of two dense sketches (CardinalitySketch::merge, a register-wise
// maximum), its two forms of raise_register_words, and, for comparison, the
// same maximum taken one register at a time (how the union was done before
// it took five registers a word); the CRC-32 of a state, in both forms; and
// packing and unpacking a dense column's registers. A plain std::chrono loop,
// best of five: for comparing builds on one machine by hand, not for CI.
//
//   cmake -S . -B build/bench -G Ninja -DVOREL_BUILD_BENCHMARKS=ON
//   cmake --build build/bench && build/bench/benchmarks/merge_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/crc32.h"
#include "sketch/cardinality_sketch.h"
#include "sketch/register_words.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace internal = vorel::internal;

volatile std::uint32_t sink;

constexpr vorel::HashKey kKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
constexpr vorel::HashKey kSalt{42, 43};
constexpr int kRepeats = 5;

template <class Fn>
double best_ns(int calls, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < kRepeats; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) fn();
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    best = std::min(best, elapsed.count() / calls);
  }
  return best;
}

vorel::CardinalitySketch dense_sketch(std::uint64_t first, std::uint64_t count) {
  vorel::CardinalitySketch sketch(kKey, kSalt);
  for (std::uint64_t i = first; i < first + count; ++i) sketch.add_item(i);
  return sketch;
}

// The maximum one register at a time, with the count of zero registers.
std::uint32_t max_per_register(const std::uint32_t* a, const std::uint32_t* b, std::uint32_t* out) {
  std::uint32_t zeros = 0;
  for (unsigned w = 0; w < internal::kWordCount; ++w) {
    std::uint32_t merged = 0;
    const unsigned in_word = w + 1 == internal::kWordCount ? 4 : 5;
    for (unsigned k = 0; k < in_word; ++k) {
      const unsigned shift = 6 * k;
      const std::uint32_t rank = std::max((a[w] >> shift) & 63u, (b[w] >> shift) & 63u);
      zeros += rank == 0 ? 1 : 0;
      merged |= rank << shift;
    }
    out[w] = merged;
  }
  return zeros;
}

}  // namespace

int main() {
  vorel::CardinalitySketch a = dense_sketch(0, 200'000);
  const vorel::CardinalitySketch b = dense_sketch(100'000, 200'000);
  const std::uint32_t* wa = a.dense_words();
  const std::uint32_t* wb = b.dense_words();
  std::vector<std::uint32_t> out(internal::kWordCount);

  // After the first round no register rises: the union reads both arrays
  // and stores nothing.
  std::printf("union of two dense sketches, repeated (merge): %5.0f ns\n",
              best_ns(20'000, [&] { a.merge(b); }));
  // Each round raises a fresh copy of a's registers, so the stores of the
  // words that change are timed too, as in merge; the copy is shown apart.
  std::vector<std::uint32_t> into(wa, wa + internal::kWordCount);
  const auto fresh = [&] { std::copy(wa, wa + internal::kWordCount, into.begin()); };
  std::printf("  copying the registers (in each below):     %8.0f ns\n", best_ns(20'000, fresh));
  std::printf("  register maximum, AVX2 form:               %8.0f ns%s\n",
              best_ns(20'000,
                      [&] {
                        fresh();
                        sink = internal::raise_register_words_avx2(into.data(), wb);
                      }),
              internal::raise_register_words_avx2_available() ? "" : "  (not run here: portable)");
  std::printf("  register maximum, portable form:           %8.0f ns\n", best_ns(20'000, [&] {
                fresh();
                sink = internal::raise_register_words_portable(into.data(), wb);
              }));
  std::printf("  register maximum, one register at a time:  %8.0f ns\n", best_ns(20'000, [&] {
                fresh();
                sink = max_per_register(into.data(), wb, into.data());
              }));

  std::vector<std::uint8_t> packed(internal::kPackedRegisterBytes);
  std::printf("pack a dense column's registers:             %8.0f ns\n",
              best_ns(20'000, [&] { internal::pack_register_words(wa, packed.data()); }));
  std::printf("unpack a dense column's registers:           %8.0f ns\n",
              best_ns(20'000, [&] { internal::unpack_register_words(packed.data(), out.data()); }));
  std::uint32_t nonzero = 0;
  std::printf("check a dense column's registers:            %8.0f ns\n",
              best_ns(20'000, [&] { sink = internal::check_register_words(out.data(), nonzero); }));

  std::vector<std::uint8_t> state(1 << 20);
  for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i * 131);
  const double bytes = static_cast<double>(state.size());
  std::printf("CRC-32, tables:                              %8.2f GB/s\n",
              bytes / best_ns(200, [&] { sink = internal::crc32_tables(state, 0); }));
  std::printf("CRC-32, folding:                             %8.2f GB/s%s\n",
              bytes / best_ns(200, [&] { sink = internal::crc32_folding(state, 0); }),
              internal::crc32_folding_available() ? "" : "  (not run here: tables)");
  return 0;
}
