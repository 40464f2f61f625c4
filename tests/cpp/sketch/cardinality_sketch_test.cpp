#include "sketch/cardinality_sketch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/sip_hash.h"
#include "sketch/dense_registers.h"
#include "sketch/estimator.h"
#include "sketch/sparse_code.h"

namespace vorel {
namespace {

constexpr HashKey kKey{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
constexpr HashKey kPendingKey{42, 43};

// A hash whose sparse code is the short code `code` (even, t != 0).
std::uint64_t hash_of_short_code(std::uint32_t code) {
  const std::uint64_t x = std::uint64_t{code >> 1} << 39;
  EXPECT_EQ(internal::sparse_code_from_hash(x), code);
  return x;
}

// Adds an item whose hash is `x`.
void add_hash(CardinalitySketch& sketch, std::uint64_t x) { sketch.add_hashes(&x, 1); }

// A hash that lands on register j with the given rank (1..51).
std::uint64_t hash_at(std::uint32_t j, std::uint32_t rank) {
  const std::uint64_t low = rank == 51 ? 0 : std::uint64_t{1} << (50 - rank);
  const std::uint64_t x = (std::uint64_t{j} << 50) | low;
  EXPECT_EQ(internal::dense_update_from_hash(x), (internal::RegisterUpdate{j, rank}));
  return x;
}

// A sketch just converted to dense by codes placed one per register: j = 0
// upwards at rank 11 (codes 2, 4098, 8194, ...: one byte for the first,
// two for each next), folded after every code, so the list outgrows 13,107
// bytes with the 6,555th code (1 + 2 * 6,554 = 13,109 bytes).
CardinalitySketch dense_sketch() {
  CardinalitySketch sketch(kKey, kPendingKey);
  for (std::uint32_t j = 0; !sketch.is_dense(); ++j) {
    add_hash(sketch, hash_at(j, 11));
    sketch.fold_pending();
  }
  EXPECT_EQ(sketch.zero_register_count(), 16'384u - 6'555u);
  return sketch;
}

TEST(CardinalitySketch, EmptyEstimatesZero) {
  CardinalitySketch sketch(kKey, kPendingKey);
  EXPECT_EQ(sketch.estimate(), 0.0);
  EXPECT_FALSE(sketch.is_dense());
  EXPECT_EQ(sketch.sparse_byte_size(), 0u);
}

TEST(CardinalitySketch, CountsItemsAddedAfterAnEstimate) {
  CardinalitySketch sketch(kKey, kPendingKey);
  sketch.add_item(7);
  EXPECT_EQ(sketch.estimate(), 1.00000002980232);
  EXPECT_EQ(sketch.estimate(), 1.00000002980232);  // twice, same value
  sketch.add_item(8);
  EXPECT_EQ(sketch.estimate(), 2.0000001192092705);
}

TEST(CardinalitySketch, SparseEstimateOfCraftedCodes) {
  const struct {
    std::uint32_t codes;
    double estimate;
  } cases[] = {
      {1'000, 1000.02980350768},
      {4'095, 4095.499837224685},
      {4'096, 4096.500081395098},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    CardinalitySketch sketch(kKey, kPendingKey);
    // Odd sparse indices, so every code is short; two bytes each.
    for (std::uint32_t i = 1; i <= c.codes; ++i) add_hash(sketch, hash_of_short_code(i * 256 + 2));
    EXPECT_EQ(sketch.estimate(), c.estimate);
    sketch.fold_pending();
    EXPECT_EQ(sketch.estimate(), c.estimate);
    EXPECT_FALSE(sketch.is_dense());
    EXPECT_EQ(sketch.sparse_entries(), c.codes);
    EXPECT_EQ(sketch.sparse_last(), c.codes * 256 + 2);
    EXPECT_EQ(sketch.sparse_byte_size(), 2u * c.codes);
  }
}

TEST(CardinalitySketch, RepeatedItemsChangeNothing) {
  const struct {
    const char* name;
    std::uint64_t distinct;
  } cases[] = {{"sparse", 300}, {"dense", 30'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardinalitySketch once(kKey, kPendingKey);
    CardinalitySketch many(kKey, kPendingKey);
    for (std::uint64_t i = 0; i < c.distinct; ++i) once.add_item(i);
    for (int round = 0; round < 3; ++round) {
      for (std::uint64_t i = c.distinct; i-- > 0;) many.add_item(i);  // reversed
      for (std::uint64_t i = 0; i < c.distinct; i += 2) many.add_item(i);
    }
    EXPECT_EQ(many.estimate(), once.estimate());
    many.fold_pending();
    once.fold_pending();
    ASSERT_EQ(many.is_dense(), once.is_dense());
    if (once.is_dense()) {
      for (std::uint32_t j = 0; j < 16'384; ++j)
        ASSERT_EQ(many.register_value(j), once.register_value(j));
    } else {
      EXPECT_EQ(many.sparse_codes(), once.sparse_codes());
    }
  }
}

TEST(CardinalitySketch, PendingFoldsWhenTheListCouldOutgrowTheLimit) {
  // Codes c_i = 2 * (8193 + 128 i) added one at a time to an empty list:
  // each counts the bytes of its difference from the list's code below it,
  // here from 0, three bytes (16,386 <= c_i < 2^21), so 4,369 codes wait
  // (13,107 bytes) and the 4,370th folds. The folded list encodes in
  // 3 + 2 * 4,369 bytes (differences of 256 after the first).
  CardinalitySketch sketch(kKey, kPendingKey);
  const auto code = [](std::uint32_t i) { return 2 * (8'193 + 128 * i); };
  for (std::uint32_t i = 0; i < 4'369; ++i) add_hash(sketch, hash_of_short_code(code(i)));
  EXPECT_EQ(sketch.pending_size(), 4'369u);
  EXPECT_EQ(sketch.sparse_entries(), 0u);
  EXPECT_TRUE(sketch.is_settled());
  EXPECT_EQ(sketch.estimate(), internal::sparse_linear_count(4'369));
  EXPECT_EQ(sketch.pending_size(), 4'369u);       // read without a fold
  add_hash(sketch, hash_of_short_code(code(7)));  // a repeat is not a new code
  EXPECT_EQ(sketch.pending_size(), 4'369u);
  add_hash(sketch, hash_of_short_code(code(4'369)));
  EXPECT_EQ(sketch.pending_size(), 0u);
  EXPECT_EQ(sketch.sparse_entries(), 4'370u);
  EXPECT_EQ(sketch.sparse_last(), code(4'369));
  EXPECT_EQ(sketch.sparse_byte_size(), 3u + 2u * 4'369u);
  EXPECT_FALSE(sketch.is_dense());
  // Against a list, a code counts its difference from the listed code
  // below it: one above the last waits with two bytes.
  add_hash(sketch, hash_of_short_code(code(4'370)));
  EXPECT_EQ(sketch.pending_size(), 1u);
  EXPECT_TRUE(sketch.is_settled());
}

TEST(CardinalitySketch, CodesAlreadyListedStayOutOfPending) {
  // Pending takes only codes the list lacks: a listed code arriving again
  // would be merged into the list a second time and change nothing.
  CardinalitySketch sketch(kKey, kPendingKey);
  for (std::uint32_t i = 1; i <= 132; ++i) add_hash(sketch, hash_of_short_code(2 * i));
  sketch.fold_pending();
  ASSERT_EQ(sketch.pending_size(), 0u);
  ASSERT_EQ(sketch.sparse_entries(), 132u);
  for (std::uint32_t i = 1; i <= 132; ++i) add_hash(sketch, hash_of_short_code(2 * i));
  EXPECT_EQ(sketch.pending_size(), 0u);
  EXPECT_EQ(sketch.sparse_entries(), 132u);
  add_hash(sketch, hash_of_short_code(2 * 133));  // new
  EXPECT_EQ(sketch.pending_size(), 1u);
  add_hash(sketch, hash_of_short_code(2 * 133));  // now pending, still one
  EXPECT_EQ(sketch.pending_size(), 1u);
  EXPECT_EQ(sketch.estimate(), internal::sparse_linear_count(133));
  sketch.fold_pending();
  EXPECT_EQ(sketch.sparse_entries(), 133u);
}

TEST(CardinalitySketch, SettledEstimateEqualsTheFoldedOne) {
  // Read without a fold while pending cannot push the list past the limit,
  // and after a fold: the same value, at every size up to the switch.
  CardinalitySketch sketch(kKey, kPendingKey);
  CardinalitySketch folded(kKey, kPendingKey);
  std::uint64_t checked_unfolded = 0;
  for (std::uint64_t i = 0; !folded.is_dense(); ++i) {
    const std::uint64_t item = i * 0x2545F4914F6CDD1DULL;
    sketch.add_item(item);
    folded.add_item(item);
    if (i % 37 == 0) {
      const bool settled = sketch.is_settled();
      const double unfolded = sketch.estimate();  // reads, or folds when not settled
      folded.fold_pending();
      ASSERT_EQ(unfolded, folded.estimate()) << i;
      checked_unfolded += settled && !sketch.is_dense() && sketch.pending_size() > 0;
    }
  }
  EXPECT_GT(checked_unfolded, 100u);
}

TEST(CardinalitySketch, RunsOfAnyLengthLeaveWhatOneItemAtATimeLeaves) {
  // add_items takes a run's codes a block at a time in sorted order, keeps
  // a few in pending and merges many into the list at once; fed the same
  // stream in runs of every length, repeats and all, the sketch must hold
  // the same codes (or registers) and give the same estimates as one fed an
  // item at a time, on either side of the switch to dense. The streams:
  // a few values (blocks of repeats that crowd the sort's buckets), a few
  // thousand (sparse), and many (dense within a run).
  const std::uint64_t distinct_counts[] = {3, 100, 3'000, 30'000};
  const std::size_t runs[] = {1, 2, 23, 24, 25, 64, 1'000, 4'096, 5'000, 100'000};
  for (const std::uint64_t distinct : distinct_counts) {
    SCOPED_TRACE(distinct);
    std::vector<std::uint64_t> items;
    std::uint64_t state = distinct;
    for (std::uint64_t i = 0; i < 3 * distinct + 200; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      items.push_back((state >> 60) % 4 == 0 ? 7 : (state >> 20) % distinct);
    }
    CardinalitySketch usual(kKey, kPendingKey);
    for (const std::uint64_t item : items) usual.add_item(item);
    const double want = usual.estimate();
    for (const std::size_t run : runs) {
      SCOPED_TRACE(run);
      CardinalitySketch in_runs(kKey, kPendingKey);
      for (std::size_t i = 0; i < items.size(); i += run) {
        in_runs.add_items(items.data() + i, std::min(run, items.size() - i));
        if (i % (50 * run) == 0) {
          // An estimate on the way folds at other moments; it changes
          // nothing the end shows.
          static_cast<void>(in_runs.estimate());
        }
      }
      ASSERT_EQ(in_runs.is_dense(), usual.is_dense());
      if (!usual.is_dense()) {
        in_runs.fold_pending();
        usual.fold_pending();
        EXPECT_EQ(in_runs.sparse_codes(), usual.sparse_codes());
      } else {
        EXPECT_EQ(in_runs.register_values(), usual.register_values());
      }
      EXPECT_EQ(in_runs.estimate(), want);
    }
  }
}

TEST(CardinalitySketch, EstimatesDoNotDependOnRepeatsOrFoldTimes) {
  // One sketch gets a stream full of repeats (runs, revisits, a hot item);
  // the other gets each distinct item once, when it first appears. Both are
  // estimated at the same points, and the estimate folds pending, so the
  // two fold at different times; every estimate must still agree, including
  // around the switch to dense (near 6,600 distinct items here).
  const std::uint64_t distinct_counts[] = {300, 6'400, 6'600, 6'800, 30'000};
  for (const std::uint64_t distinct : distinct_counts) {
    SCOPED_TRACE(distinct);
    CardinalitySketch repeated(kKey, kPendingKey);
    CardinalitySketch once(kKey, kPendingKey);
    std::set<std::uint64_t> seen;
    std::uint64_t state = distinct;
    const std::uint64_t stream_length = 5 * distinct;
    for (std::uint64_t i = 0; i < stream_length; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      std::uint64_t item;
      switch ((state >> 60) % 4) {
        case 0: item = 42; break;                         // a hot item
        case 1: item = (i / 5) % distinct; break;         // runs
        default: item = (state >> 20) % distinct; break;  // revisits
      }
      repeated.add_item(item);
      if (seen.insert(item).second) once.add_item(item);
      if (i % 997 == 0 || i + 1 == stream_length) {
        ASSERT_EQ(repeated.estimate(), once.estimate()) << "at item " << i;
        ASSERT_EQ(repeated.is_dense(), once.is_dense()) << "at item " << i;
      }
    }
    if (!once.is_dense()) {
      EXPECT_EQ(repeated.sparse_codes(), once.sparse_codes());
      EXPECT_EQ(repeated.sparse_byte_size(), once.sparse_byte_size());
    }
  }
}

TEST(CardinalitySketch, DensifiesOnlyPastThirteenThousandOneHundredSevenBytes) {
  // Codes c_i = 2 * (8193 + 128 i): the first difference (16,386) takes three
  // bytes, every later one (256) two, so 6,553 codes fill exactly 13,107.
  // The sparse indices stay odd, so every code is short.
  CardinalitySketch sketch(kKey, kPendingKey);
  std::vector<std::uint32_t> codes;
  for (std::uint32_t i = 0; i < 6'553; ++i) codes.push_back(2 * (8'193 + 128 * i));
  for (std::uint32_t code : codes) add_hash(sketch, hash_of_short_code(code));
  sketch.estimate();
  sketch.fold_pending();
  EXPECT_FALSE(sketch.is_dense());
  EXPECT_EQ(sketch.sparse_byte_size(), 13'107u);
  EXPECT_EQ(sketch.sparse_entries(), 6'553u);
  EXPECT_EQ(sketch.sparse_codes(), codes);

  // One more code, two above the last: a one-byte difference, 13,108 bytes.
  codes.push_back(codes.back() + 2);
  add_hash(sketch, hash_of_short_code(codes.back()));
  sketch.estimate();
  ASSERT_TRUE(sketch.is_dense());
  EXPECT_EQ(sketch.sparse_byte_size(), 0u);
  EXPECT_EQ(sketch.sparse_entries(), 0u);
  EXPECT_EQ(sketch.sparse_last(), 0u);
  EXPECT_EQ(sketch.pending_size(), 0u);

  // The registers are the decoded codes, each raised to its best rank.
  std::vector<std::uint32_t> expected(16'384, 0);
  std::set<std::uint32_t> indices;
  for (std::uint32_t code : codes) {
    const internal::RegisterUpdate u = internal::decode_sparse_code(code);
    indices.insert(u.index);
    if (u.rank > expected[u.index]) expected[u.index] = u.rank;
  }
  EXPECT_EQ(sketch.zero_register_count(), 16'384u - indices.size());
  for (std::uint32_t j = 0; j < 16'384; ++j) ASSERT_EQ(sketch.register_value(j), expected[j]) << j;
}

TEST(CardinalitySketch, RegistersMatchDenseInsertionOfEveryItem) {
  const std::uint64_t counts[] = {6'000, 20'000, 200'000};
  for (std::uint64_t n : counts) {
    SCOPED_TRACE(n);
    CardinalitySketch sketch(kKey, kPendingKey);
    internal::DenseRegisters reference;
    reference.allocate();
    for (std::uint64_t i = 0; i < n; ++i) {
      sketch.add_item(i * 0x9E3779B97F4A7C15ULL);
      reference.raise(
          internal::dense_update_from_hash(sip_hash13_u64(kKey, i * 0x9E3779B97F4A7C15ULL)));
    }
    sketch.estimate();
    ASSERT_TRUE(sketch.is_dense());
    EXPECT_EQ(sketch.zero_register_count(), reference.zero_register_count());
    for (std::uint32_t j = 0; j < 16'384; ++j)
      ASSERT_EQ(sketch.register_value(j), reference.get(j)) << j;
  }
}

TEST(CardinalitySketch, DenseEstimates) {
  // Expected values computed independently in Python from the published
  // table: the sum of 2^-rank in register order, alpha m^2 / S, then the
  // interpolated bias up to 5m.
  const struct {
    const char* name;
    std::uint32_t registers;  // registers 0..n-1 set, the rest stay 0
    std::uint32_t rank;
    double estimate;
  } cases[] = {
      {"V = 8,121: linear counting", 16'384 - 8'121, 11, 11499.142341538995},
      {"V = 8,120: corrected raw", 16'384 - 8'120, 11, 19535.189562240757},
      {"V = 0, rank 2: corrected raw", 16'384, 2, 46680.33731680457},
      {"V = 0, rank 3: raw above 5m", 16'384, 3, 94536.00774841549},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CardinalitySketch sketch(kKey, kPendingKey);
    for (std::uint32_t j = 0; j < c.registers; ++j) add_hash(sketch, hash_at(j, c.rank));
    ASSERT_TRUE(sketch.is_dense());
    EXPECT_EQ(sketch.zero_register_count(), 16'384u - c.registers);
    EXPECT_EQ(sketch.estimate(), c.estimate);
    EXPECT_EQ(sketch.estimate(), c.estimate);  // a dense estimate changes nothing
  }
}

TEST(CardinalitySketch, DenseAddTouchesOnlyItsRegister) {
  CardinalitySketch sketch = dense_sketch();
  const std::uint32_t before = sketch.register_value(9'000);
  EXPECT_EQ(before, 0u);
  add_hash(sketch, hash_at(9'000, 51));
  EXPECT_EQ(sketch.register_value(9'000), 51u);
  EXPECT_EQ(sketch.register_value(8'999), 0u);
  EXPECT_EQ(sketch.register_value(9'001), 0u);
  EXPECT_EQ(sketch.zero_register_count(), 16'384u - 6'556u);
  add_hash(sketch, hash_at(9'000, 3));  // lower rank: no change
  EXPECT_EQ(sketch.register_value(9'000), 51u);
  EXPECT_EQ(sketch.zero_register_count(), 16'384u - 6'556u);
}

TEST(CardinalitySketch, SparseCountsAreExactUpToTwoThousand) {
  // Sparse linear counting over 2^24 buckets: k codes estimate k + k^2/2^25
  // (0.12 at 2,000); a shared code among 2,000 items (chance ~6%, but fixed
  // by the key) would cost 1.
  const std::uint64_t counts[] = {1, 2, 3, 131, 132, 133, 500, 1'000, 2'000};
  for (std::uint64_t k : counts) {
    SCOPED_TRACE(k);
    CardinalitySketch sketch(kKey, kPendingKey);
    for (std::uint64_t i = 0; i < k; ++i) sketch.add_item(i);
    const double estimate = sketch.estimate();
    EXPECT_FALSE(sketch.is_dense());
    EXPECT_LE(std::abs(estimate - static_cast<double>(k)), 1.0) << estimate;
  }
}

TEST(CardinalitySketch, MillionDistinctItemsWithinThreeStandardErrors) {
  CardinalitySketch sketch(kKey, kPendingKey);
  constexpr std::uint64_t kItems = 1'000'000;
  for (std::uint64_t i = 0; i < kItems; ++i) sketch.add_item(i);
  const double estimate = sketch.estimate();
  // Standard error 1.04 / sqrt(m) = 1.04 / 128.
  EXPECT_NEAR(estimate / kItems, 1.0, 3 * 1.04 / 128) << estimate;
}

// --- union, contents and bulk insertion -------------------------------------

// Whether two sketches hold the same: after a fold, the same mode and the
// same codes or registers (the whole state an estimate reads), and the same
// estimate.
void expect_same_sketch(CardinalitySketch& a, CardinalitySketch& b) {
  a.fold_pending();
  b.fold_pending();
  ASSERT_EQ(a.is_dense(), b.is_dense());
  if (a.is_dense()) {
    ASSERT_EQ(a.register_values(), b.register_values());
    ASSERT_EQ(a.zero_register_count(), b.zero_register_count());
  } else {
    ASSERT_EQ(a.sparse_codes(), b.sparse_codes());
    ASSERT_EQ(a.sparse_byte_size(), b.sparse_byte_size());
  }
  ASSERT_EQ(a.estimate(), b.estimate());
}

void add_range(CardinalitySketch& sketch, std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t i = begin; i < end; ++i) sketch.add_item(i);
}

// The smallest n for which items 0..n-1 under kKey leave a dense sketch.
std::uint64_t items_to_densify() {
  static const std::uint64_t n = [] {
    CardinalitySketch sketch(kKey, kPendingKey);
    std::uint64_t i = 0;
    // A fold after every item: the list then outgrows the limit with the
    // very item whose code does it.
    while (!sketch.is_dense()) {
      sketch.add_item(i++);
      sketch.fold_pending();
    }
    return i;
  }();
  return n;
}

TEST(CardinalitySketchUnion, EqualsFeedingTheOtherSketchsItems) {
  // a gets items [0, a_end), b gets [b_begin, b_end); the union must be the
  // sketch that got all of them, whichever side is merged into which.
  const std::uint64_t switch_at = items_to_densify();
  const struct {
    const char* name;
    std::uint64_t a_end, b_begin, b_end;
  } cases[] = {
      {"both empty", 0, 0, 0},
      {"empty and sparse", 0, 0, 100},
      {"sparse and empty", 100, 0, 0},
      {"sparse and sparse, apart", 1000, 1000, 2000},
      {"sparse and sparse, overlapping", 1500, 500, 2500},
      {"sparse and sparse, one inside the other", 3000, 1000, 2000},
      {"sparse and sparse, union dense", 4000, 3000, 9000},
      {"sparse and dense", 1000, 0, 50000},
      {"dense and sparse", 50000, 40000, 41000},
      {"dense and dense, apart", 30000, 30000, 90000},
      {"dense and dense, the same items", 30000, 0, 30000},
      {"empty and dense", 0, 0, 30000},
      {"both one below the switch", switch_at - 1, 0, switch_at - 1},
      {"the switch reached by the union", switch_at - 1, switch_at - 1, switch_at},
      {"halves of the switch", switch_at / 2, switch_at / 2, switch_at},
      {"halves of one below the switch", switch_at / 2, switch_at / 2, switch_at - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool b_into_a : {true, false}) {
      SCOPED_TRACE(b_into_a ? "b into a" : "a into b");
      CardinalitySketch a(kKey, kPendingKey);
      CardinalitySketch b(kKey, kPendingKey);
      CardinalitySketch all(kKey, kPendingKey);
      add_range(a, 0, c.a_end);
      add_range(b, c.b_begin, c.b_end);
      add_range(all, 0, c.a_end);
      add_range(all, c.b_begin, c.b_end);
      CardinalitySketch& into = b_into_a ? a : b;
      const CardinalitySketch& from = b_into_a ? b : a;
      into.merge(from);
      expect_same_sketch(into, all);
    }
  }
}

TEST(CardinalitySketchUnion, LeavesTheOtherAsItWas) {
  CardinalitySketch a(kKey, kPendingKey);
  CardinalitySketch b(kKey, kPendingKey);
  CardinalitySketch b_copy(kKey, kPendingKey);
  add_range(a, 0, 100);
  add_range(b, 50, 150);  // 100 items: some of them still pending
  add_range(b_copy, 50, 150);
  const std::size_t pending = b.pending_size();
  a.merge(b);
  EXPECT_EQ(b.pending_size(), pending);
  expect_same_sketch(b, b_copy);
  a.merge(a);  // with itself: nothing new
  CardinalitySketch all(kKey, kPendingKey);
  add_range(all, 0, 150);
  expect_same_sketch(a, all);
}

TEST(CardinalitySketchUnion, RefusesAnotherItemKey) {
  CardinalitySketch a(kKey, kPendingKey);
  CardinalitySketch other_key(HashKey{kKey.k0 + 1, kKey.k1}, kPendingKey);
  CardinalitySketch other_salt(kKey, HashKey{7, 8});  // the salt may differ
  add_range(a, 0, 10);
  add_range(other_key, 0, 10);
  add_range(other_salt, 10, 20);
  EXPECT_THROW(a.merge(other_key), std::invalid_argument);
  a.merge(other_salt);
  CardinalitySketch all(kKey, kPendingKey);
  add_range(all, 0, 20);
  expect_same_sketch(a, all);
}

TEST(CardinalitySketchUnion, NearTheSwitchEveryUnionSwitchesWithTheSequence) {
  // Random item sets around the size at which a sketch turns dense, split
  // in two with random overlaps and fed in random orders: the union always
  // lands in the mode, and with the codes or registers, of feeding one
  // sketch everything. Adding a code to a list never shortens its encoding,
  // so whether the union's list outgrows the limit cannot depend on when
  // folds happened; this counts the cases where it would have, and finds
  // none.
  const std::uint64_t switch_at = items_to_densify();
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 17;
  };
  int mismatches = 0;
  int dense_unions = 0;
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t n = switch_at - 40 + next() % 80;
    const std::uint64_t base = next() << 20;  // other items every round
    CardinalitySketch a(kKey, kPendingKey);
    CardinalitySketch b(kKey, kPendingKey);
    CardinalitySketch all(kKey, kPendingKey);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t item = base + i;
      const unsigned side = static_cast<unsigned>(next() % 5);  // 0, 1: a; 2, 3: b; 4: both
      if (side <= 1 || side == 4) a.add_item(item);
      if (side >= 2) b.add_item(item);
      all.add_item(item);
    }
    if (next() % 2 == 0) a.fold_pending();  // sometimes folded, sometimes not
    a.merge(b);
    a.fold_pending();
    all.fold_pending();
    dense_unions += all.is_dense() ? 1 : 0;
    const bool same = a.is_dense() == all.is_dense() &&
                      (a.is_dense() ? a.register_values() == all.register_values()
                                    : a.sparse_codes() == all.sparse_codes());
    mismatches += same ? 0 : 1;
  }
  EXPECT_EQ(mismatches, 0);
  // Both sides of the switch were tried.
  EXPECT_GT(dense_unions, kRounds / 5);
  EXPECT_LT(dense_unions, kRounds * 4 / 5);
}

TEST(CardinalitySketchContents, RebuildGivesTheSameSketch) {
  for (const std::uint64_t n : {0, 1, 131, 132, 3000, 25000, 200000}) {
    SCOPED_TRACE(n);
    CardinalitySketch original(kKey, kPendingKey);
    add_range(original, 0, n);
    original.fold_pending();
    std::optional<CardinalitySketch> rebuilt =
        original.is_dense()
            ? CardinalitySketch::from_register_values(original.keys(), original.register_values())
            : CardinalitySketch::from_sparse_codes(original.keys(), original.sparse_codes());
    ASSERT_TRUE(rebuilt.has_value());
    expect_same_sketch(*rebuilt, original);
    // And it goes on as the original does.
    add_range(original, n, n + 5000);
    add_range(*rebuilt, n, n + 5000);
    expect_same_sketch(*rebuilt, original);
  }
}

TEST(CardinalitySketchContents, RefusesWhatNoSketchHolds) {
  const SketchKeys keys{kKey, kPendingKey};
  const struct {
    const char* name;
    std::vector<std::uint32_t> codes;
  } bad_codes[] = {
      {"descending", {4, 2}},
      {"repeated", {2, 2}},
      {"zero", {0, 2}},
      {"short code with t = 0", {4096}},
      {"short code past 2^26", {1u << 26}},
      {"long code with rho' 0", {1}},
      {"long code with rho' 41", {83}},
      {"long code with t != 0", {(1u << 7) | 3}},
  };
  for (const auto& c : bad_codes) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CardinalitySketch::from_sparse_codes(keys, c.codes).has_value());
  }
  EXPECT_TRUE(CardinalitySketch::from_sparse_codes(keys, std::vector<std::uint32_t>{2, 79, 81}));
  // A list longer than the limit belongs to a dense sketch: 6,555 codes two
  // bytes apart encode in 13,109 bytes, 6,553 in 13,105.
  std::vector<std::uint32_t> long_list;
  for (std::uint32_t j = 0; j < 6555; ++j) long_list.push_back(4096 * j + 2);
  EXPECT_FALSE(CardinalitySketch::from_sparse_codes(keys, long_list).has_value());
  long_list.resize(6553);
  EXPECT_TRUE(CardinalitySketch::from_sparse_codes(keys, long_list).has_value());

  std::vector<std::uint8_t> registers(16384, 3);
  EXPECT_TRUE(CardinalitySketch::from_register_values(keys, registers).has_value());
  registers[16383] = 52;  // above the largest rank
  EXPECT_FALSE(CardinalitySketch::from_register_values(keys, registers).has_value());
  registers[16383] = 51;
  EXPECT_TRUE(CardinalitySketch::from_register_values(keys, registers).has_value());
  registers.pop_back();
  EXPECT_FALSE(CardinalitySketch::from_register_values(keys, registers).has_value());
  registers.resize(16385, 0);
  EXPECT_FALSE(CardinalitySketch::from_register_values(keys, registers).has_value());
}

TEST(CardinalitySketchBulk, AddItemsEqualsAddItem) {
  // Counts around the block of hashes made at once, and runs that turn the
  // sketch dense midway; repeats included.
  for (const std::uint64_t n : {0, 1, 255, 256, 257, 6000, 9000, 100000}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> items;
    for (std::uint64_t i = 0; i < n; ++i) items.push_back(i % 3 == 0 ? i / 3 : i);
    CardinalitySketch bulk(kKey, kPendingKey);
    CardinalitySketch one_by_one(kKey, kPendingKey);
    bulk.add_items(items.data(), items.size());
    for (const std::uint64_t item : items) one_by_one.add_item(item);
    expect_same_sketch(bulk, one_by_one);
    // Into a sketch that already holds items.
    bulk.add_items(items.data(), items.size() / 2);
    expect_same_sketch(bulk, one_by_one);
  }
}

}  // namespace
}  // namespace vorel

namespace vorel {
namespace {

TEST(CardinalitySketchContents, RebuildFromRegisterWords) {
  CardinalitySketch original(kKey, kPendingKey);
  add_range(original, 0, 100000);
  ASSERT_TRUE(original.is_dense());
  const std::vector<std::uint32_t> words(original.dense_words(),
                                         original.dense_words() + internal::kWordCount);
  std::optional<CardinalitySketch> rebuilt =
      CardinalitySketch::from_register_words(original.keys(), words);
  ASSERT_TRUE(rebuilt.has_value());
  expect_same_sketch(*rebuilt, original);
  add_range(original, 100000, 200000);
  add_range(*rebuilt, 100000, 200000);
  expect_same_sketch(*rebuilt, original);

  const SketchKeys keys{kKey, kPendingKey};
  std::vector<std::uint32_t> bad = words;
  bad[5] = (bad[5] & ~0x3Fu) | 52u;  // register 25 above the largest rank
  EXPECT_FALSE(CardinalitySketch::from_register_words(keys, bad).has_value());
  bad = words;
  bad.pop_back();
  EXPECT_FALSE(CardinalitySketch::from_register_words(keys, bad).has_value());
}

}  // namespace
}  // namespace vorel
