// The sketch against a plain model of what it must hold: the set of codes of
// every item given, sparse while their list encodes in at most 13,107 bytes
// and dense (each register the largest rank its codes decode to) from then
// on. Items arrive one at a time, in runs of every length, with repeats,
// through unions with other sketches and with estimates, folds and rebuilds
// from read-out contents in between, in many orders; whatever the sketch
// keeps waiting or merges when, its mode, codes, registers and estimate must
// be the model's at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "base/sip_hash.h"
#include "sketch/cardinality_sketch.h"
#include "sketch/dense_registers.h"
#include "sketch/estimator.h"
#include "sketch/sparse_code.h"

namespace vorel {
namespace {

constexpr HashKey kKey{0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL};
constexpr HashKey kSalt{0xA4093822299F31D0ULL, 0x082EFA98EC4E6C89ULL};
constexpr std::size_t kLimitBytes = 13'107;

std::size_t leb128_bytes(std::uint32_t difference) {
  std::size_t n = 1;
  while (difference >= 0x80) {
    difference >>= 7;
    ++n;
  }
  return n;
}

// What a sketch fed the same items must hold.
class Model {
 public:
  void add(std::uint64_t item) { add_hash(sip_hash13_u64(kKey, item)); }

  void add_hash(std::uint64_t x) {
    if (dense_) {
      raise(internal::dense_update_from_hash(x));
      return;
    }
    add_code(internal::sparse_code_from_hash(x));
  }

  void merge(const Model& other) {
    if (other.dense_) {
      if (!dense_) densify();
      for (std::uint32_t j = 0; j < registers_.size(); ++j) {
        registers_[j] = std::max(registers_[j], other.registers_[j]);
      }
      return;
    }
    for (const std::uint32_t code : other.codes_) {
      if (dense_) {
        raise(internal::decode_sparse_code(code));
      } else {
        add_code(code);
      }
    }
  }

  bool dense() const { return dense_; }
  const std::set<std::uint32_t>& codes() const { return codes_; }
  std::size_t size_bytes() const { return size_bytes_; }
  std::vector<std::uint8_t> registers() const {
    return std::vector<std::uint8_t>(registers_.begin(), registers_.end());
  }
  double estimate() const {
    if (!dense_) return internal::sparse_linear_count(codes_.size());
    return CardinalitySketch::from_register_values(SketchKeys{kKey, kSalt}, registers())
        ->estimate();
  }

 private:
  void add_code(std::uint32_t code) {
    const auto [at, added] = codes_.insert(code);
    if (!added) return;
    // The encoding changes where the code splits its neighbours' difference.
    const std::uint32_t lower = at == codes_.begin() ? 0 : *std::prev(at);
    const auto upper = std::next(at);
    size_bytes_ += leb128_bytes(code - lower);
    if (upper != codes_.end()) {
      size_bytes_ += leb128_bytes(*upper - code);
      size_bytes_ -= leb128_bytes(*upper - lower);
    }
    if (size_bytes_ > kLimitBytes) densify();
  }
  void densify() {
    dense_ = true;
    registers_.assign(internal::kRegisterCount, 0);
    for (const std::uint32_t code : codes_) raise(internal::decode_sparse_code(code));
    codes_.clear();
    size_bytes_ = 0;
  }
  void raise(internal::RegisterUpdate u) {
    registers_[u.index] = std::max<std::uint8_t>(registers_[u.index], u.rank);
  }

  bool dense_ = false;
  std::set<std::uint32_t> codes_;
  std::size_t size_bytes_ = 0;
  std::vector<std::uint8_t> registers_;
};

// The sketch's observable state equals the model's. Reads first; then, if
// `fold`, folds and reads the contents (a read never changes what a fold
// shows). Without the fold, codes keep waiting into the next steps.
void expect_matches(CardinalitySketch& sketch, const Model& model, bool fold = true) {
  ASSERT_EQ(sketch.is_dense(), model.dense());
  ASSERT_TRUE(sketch.is_settled());
  ASSERT_EQ(sketch.estimate(), model.estimate());
  if (model.dense()) {
    ASSERT_EQ(sketch.register_values(), model.registers());
    return;
  }
  ASSERT_EQ(sketch.sparse_entries() + sketch.pending_size(), model.codes().size());
  if (!fold) return;
  sketch.fold_pending();
  ASSERT_FALSE(sketch.is_dense());
  ASSERT_EQ(sketch.pending_size(), 0u);
  ASSERT_EQ(sketch.sparse_codes(),
            std::vector<std::uint32_t>(model.codes().begin(), model.codes().end()));
  ASSERT_EQ(sketch.sparse_byte_size(), model.size_bytes());
  ASSERT_EQ(sketch.estimate(), model.estimate());
}

struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 11;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

TEST(CardinalitySketchReference, EveryInsertionOrderHoldsTheModelsCodes) {
  // Rounds of random steps, each round up to a distinct count that ends
  // well below, near or past the switch to dense (about 5,500 to 6,600
  // codes for these items).
  const std::uint64_t targets[] = {40, 700, 3'000, 5'200, 5'900, 6'300, 7'000, 20'000};
  for (std::uint64_t round = 0; round < 24; ++round) {
    const std::uint64_t target = targets[round % std::size(targets)];
    SCOPED_TRACE(testing::Message() << "round " << round << ", up to " << target);
    Random random{round * 7919 + 1};
    CardinalitySketch sketch(kKey, kSalt);
    Model model;
    std::uint64_t fresh = round << 40;  // next unseen item
    std::vector<std::uint64_t> seen;
    const auto item = [&] {
      if (!seen.empty() && random.below(3) == 0) return seen[random.below(seen.size())];
      seen.push_back(fresh++);
      return seen.back();
    };
    while (seen.size() < target) {
      switch (random.below(8)) {
        case 0:
        case 1:
        case 2: {  // items alone, the way one-record calls give them
          const std::uint64_t count = 1 + random.below(200);
          for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t it = item();
            sketch.add_item(it);
            model.add(it);
          }
          break;
        }
        case 3: {  // a run, of a length below, at or past a block
          static constexpr std::size_t kLengths[] = {2, 23, 24, 64, 700, 4'096, 5'000};
          std::vector<std::uint64_t> run(kLengths[random.below(std::size(kLengths))]);
          for (std::uint64_t& it : run) it = item();
          sketch.add_items(run.data(), run.size());
          for (const std::uint64_t it : run) model.add(it);
          break;
        }
        case 4: {  // the union with another sketch's items, old and new
          CardinalitySketch other(kKey, SketchKeys{kKey, kSalt}.salt);
          Model other_model;
          const std::uint64_t count = random.below(random.below(2) == 0 ? 300 : 3'000);
          for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t it = item();
            other.add_item(it);
            other_model.add(it);
          }
          if (random.below(2) == 0) other.fold_pending();
          sketch.merge(other);
          model.merge(other_model);
          break;
        }
        case 5:  // an estimate on the way
          ASSERT_EQ(sketch.estimate(), model.estimate());
          break;
        case 6:  // a fold on the way
          sketch.fold_pending();
          break;
        case 7: {  // read out and rebuilt, as a saved state is
          sketch.fold_pending();
          std::optional<CardinalitySketch> rebuilt =
              sketch.is_dense()
                  ? CardinalitySketch::from_register_values(sketch.keys(), sketch.register_values())
                  : CardinalitySketch::from_sparse_codes(sketch.keys(), sketch.sparse_codes());
          ASSERT_TRUE(rebuilt.has_value());
          sketch = std::move(*rebuilt);
          break;
        }
      }
      expect_matches(sketch, model, random.below(6) == 0);
    }
    expect_matches(sketch, model);
  }
}

TEST(CardinalitySketchReference, ItemsAloneAroundTheSwitch) {
  // One new item at a time, checked after every item, through the switch:
  // the sketch turns dense with exactly the item whose code makes the list
  // outgrow the limit.
  CardinalitySketch sketch(kKey, kSalt);
  Model model;
  for (std::uint64_t i = 0; !model.dense() || i < 7'000; ++i) {
    sketch.add_item(i * 0x9E3779B97F4A7C15ULL);
    model.add(i * 0x9E3779B97F4A7C15ULL);
    ASSERT_EQ(sketch.is_dense(), model.dense()) << i;
    ASSERT_EQ(sketch.estimate(), model.estimate()) << i;
    if (!model.dense()) {
      ASSERT_EQ(sketch.sparse_entries() + sketch.pending_size(), model.codes().size()) << i;
    }
  }
  expect_matches(sketch, model);
}

}  // namespace
}  // namespace vorel
