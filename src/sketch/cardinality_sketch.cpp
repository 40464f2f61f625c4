#include "sketch/cardinality_sketch.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <vector>

#include "base/kept_scratch.h"
#include "base/sip_hash_lanes.h"
#include "sketch/estimator.h"
#include "sketch/register_words.h"
#include "sketch/sparse_code.h"

namespace vorel {

CardinalitySketch::CardinalitySketch(SketchKeys keys)
    : key_(keys.item), salt_(keys.salt), pending_(keys.salt) {}

std::optional<CardinalitySketch> CardinalitySketch::from_sparse_codes(
    SketchKeys keys, std::span<const std::uint32_t> codes) {
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!internal::is_sparse_code(codes[i])) return std::nullopt;
    if (i > 0 && codes[i] <= codes[i - 1]) return std::nullopt;
  }
  CardinalitySketch sketch(keys);
  sketch.sparse_.merge_absent(codes);
  if (sketch.sparse_.size_bytes() > kSparseLimitBytes) return std::nullopt;
  return sketch;
}

std::optional<CardinalitySketch> CardinalitySketch::from_register_values(
    SketchKeys keys, std::span<const std::uint8_t> values) {
  if (values.size() != kRegisterCount) return std::nullopt;
  for (const std::uint8_t rank : values) {
    if (rank > internal::kMaxRank) return std::nullopt;
  }
  CardinalitySketch sketch(keys);
  sketch.registers_.allocate();
  sketch.registers_.assign(values.data());
  sketch.pending_.release();
  return sketch;
}

std::optional<CardinalitySketch> CardinalitySketch::from_register_words(
    SketchKeys keys, std::span<const std::uint32_t> words) {
  std::uint32_t nonzero = 0;
  if (words.size() != internal::kWordCount ||
      !internal::check_register_words(words.data(), nonzero)) {
    return std::nullopt;
  }
  CardinalitySketch sketch(keys);
  sketch.registers_.allocate();
  sketch.registers_.assign_words(words.data(), nonzero);
  sketch.pending_.release();
  return sketch;
}

namespace {

// Scratch for sorted codes, kept by the thread between runs and folds
// within its budget (base/kept_scratch.h). Reached through a call the
// compiler does not inline: in a shared object a thread_local's address
// costs a call into the dynamic loader, which the compiler would otherwise
// repeat at every use.
struct FoldScratch {
  std::vector<std::uint64_t> hashes;   // add_items' hashes of a block
  std::vector<std::uint32_t> codes;    // a block's or pending's codes, sorted
  std::vector<std::uint32_t> pending;  // pending's codes, sorted, for a merge
  std::vector<std::uint32_t> sorting;  // working memory of the sort and merge
  // `hashes` settles when add_items ends, the rest when a merge into the
  // list ends (add_items still reads its hashes then). A block that merges
  // nothing leaves them at most a block's size.
  KeptScratch hashes_budget;
  KeptScratch codes_budget;

  void settle_codes() { codes_budget.settle(codes, pending, sorting); }
};
[[gnu::noinline]] FoldScratch& fold_scratch() {
  thread_local FoldScratch scratch;
  return scratch;
}

}  // namespace

void CardinalitySketch::fold_pending() {
  if (registers_.is_allocated() || pending_.size() == 0) {
    // Nothing to merge: the list, and so its size, stay as they are.
    return;
  }
  FoldScratch& scratch = fold_scratch();
  std::vector<std::uint32_t>& codes = scratch.codes;
  pending_.drain_sorted(codes, scratch.sorting);
  pending_bound_ = 0;
  release_large_pending();
  // Pending holds only codes the list does not.
  sparse_.merge_absent(std::span<const std::uint32_t>(codes.data(), codes.size()), scratch.sorting);
  scratch.settle_codes();
  if (sparse_.size_bytes() > kSparseLimitBytes) densify();
}

void CardinalitySketch::densify() {
  registers_.allocate();
  for (internal::SparseList::Reader r(sparse_); !r.done();) {
    registers_.raise(internal::decode_sparse_code(r.next()));
  }
  sparse_.release();
  pending_.release();
  pending_bound_ = 0;
}

void CardinalitySketch::item_hashes(const std::uint64_t* items, std::uint64_t* hashes,
                                    std::size_t count) const {
  if (count == 1) {
    // One item: no lanes to fill, and no call to pick a form.
    hashes[0] = sip_hash13_u64(key_, items[0]);
    return;
  }
  internal::sip_hash13_u64_run(key_, items, hashes, count);
}

void CardinalitySketch::add_items(const std::uint64_t* items, std::size_t count) {
  constexpr std::size_t kOnStack = 64;
  if (count <= kOnStack) {
    std::uint64_t hashes[kOnStack];
    item_hashes(items, hashes, count);
    add_hashes(hashes, count);
    return;
  }
  FoldScratch& scratch = fold_scratch();
  std::vector<std::uint64_t>& hashes = scratch.hashes;
  hashes.resize(std::min(count, kSortedBlockItems));
  for (std::size_t start = 0; start < count; start += kSortedBlockItems) {
    const std::size_t n = std::min(kSortedBlockItems, count - start);
    item_hashes(items + start, hashes.data(), n);
    add_hashes(hashes.data(), n);
  }
  scratch.hashes_budget.settle(hashes);
}

void CardinalitySketch::add_hashes(const std::uint64_t* hashes, std::size_t count) {
  std::size_t i = 0;
  // A merge on the way may turn the sketch dense; the rest then go to the
  // registers.
  while (i < count && !registers_.is_allocated()) {
    const std::size_t n = std::min(kSortedBlockItems, count - i);
    if (n < kSortedBlockFrom) {
      add_sparse(hashes[i++]);
    } else {
      add_sparse_block(hashes + i, n);
      i += n;
    }
  }
  for (; i < count; ++i) registers_.raise(internal::dense_update_from_hash(hashes[i]));
}

void CardinalitySketch::add_sparse_block(const std::uint64_t* hashes, std::size_t count) {
  FoldScratch& scratch = fold_scratch();
  std::vector<std::uint32_t>& codes = scratch.codes;
  // Codes the list holds are dropped first: a column's later runs are
  // mostly those, and they then cost no sort. Then the rest, unless they
  // wait in pending, are sorted and their repeats dropped (no code is 0).
  codes.resize(count);
  const std::uint32_t last = sparse_.last();
  std::size_t unlisted = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t code = internal::sparse_code_from_hash(hashes[i]);
    codes[unlisted] = code;
    unlisted += (code <= last && sparse_.contains(code)) ? 0 : 1;
  }
  codes.resize(unlisted);
  if (wait_in_pending(codes.data(), unlisted)) {
    // Too few for a list this long to be worth a merge yet, even counting
    // repeats within the block: unsorted into pending, which drops those.
    return;
  }
  internal::PendingSet::sort_codes(codes, scratch.sorting);
  std::uint32_t previous = 0;
  std::size_t fresh = 0;
  for (const std::uint32_t code : codes) {
    codes[fresh] = code;
    fresh += code != previous ? 1 : 0;
    previous = code;
  }
  codes.resize(fresh);
  if (fresh == 0) return;
  if (wait_in_pending(codes.data(), fresh)) {
    // Too few for a list this long to be worth a merge yet.
    return;
  }
  // Pending and the block together, once each, into the list.
  std::span<const std::uint32_t> merged(codes.data(), codes.size());
  if (pending_.size() != 0) {
    std::vector<std::uint32_t>& waiting = scratch.pending;
    pending_.drain_sorted(waiting, scratch.sorting);
    pending_bound_ = 0;
    release_large_pending();
    std::vector<std::uint32_t>& both = scratch.sorting;
    both.resize(waiting.size() + codes.size());
    const auto end =
        std::set_union(waiting.begin(), waiting.end(), codes.begin(), codes.end(), both.begin());
    both.resize(static_cast<std::size_t>(end - both.begin()));
    codes.swap(both);
    merged = std::span<const std::uint32_t>(codes.data(), codes.size());
  }
  sparse_.merge_absent(merged, scratch.sorting);
  scratch.settle_codes();
  if (sparse_.size_bytes() > kSparseLimitBytes) densify();
}

bool CardinalitySketch::wait_in_pending(const std::uint32_t* codes, std::size_t count) {
  // Each code counts the most any code can add, five bytes: no lookup per
  // code, and near the limit the block goes into the list instead.
  if (!pending_waits_for(count) ||
      sparse_.size_bytes() + pending_bound_ + internal::kMaxLeb128Bytes * count >
          kSparseLimitBytes) {
    return false;
  }
  pending_.reserve(pending_.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    pending_bound_ += pending_.insert(codes[i]) ? internal::kMaxLeb128Bytes : 0;
  }
  return true;
}

void CardinalitySketch::release_large_pending() {
  if (pending_.memory_bytes() > kKeptPendingBytes) pending_.release();
}

std::vector<std::uint32_t> CardinalitySketch::all_codes() const {
  std::vector<std::uint32_t> pending;
  pending_.copy_sorted(pending);
  std::vector<std::uint32_t> codes(static_cast<std::size_t>(sparse_.entries()) + pending.size());
  // The list and pending never share a code.
  internal::SparseList::Reader r(sparse_);
  auto out = codes.begin();
  for (const std::uint32_t code : pending) {
    while (!r.done() && r.peek() < code) *out++ = r.next();
    *out++ = code;
  }
  while (!r.done()) *out++ = r.next();
  return codes;
}

void CardinalitySketch::merge(const CardinalitySketch& other) {
  if (other.key_ != key_) {
    throw std::invalid_argument("sketches under different item keys cannot be merged");
  }
  if (&other == this) return;
  if (other.registers_.is_allocated()) {
    // Its codes alone outgrew the list, so the union's do too.
    if (!registers_.is_allocated()) {
      fold_pending();
      if (!registers_.is_allocated()) densify();
    }
    registers_.raise_to(other.registers_);
    return;
  }
  const std::vector<std::uint32_t> codes = other.all_codes();
  if (codes.empty()) return;
  if (!registers_.is_allocated()) {
    // Pending must not hold a code the list does once the list takes the
    // other's codes in.
    fold_pending();
  }
  if (!registers_.is_allocated()) {
    std::vector<std::uint32_t> absent;
    absent.reserve(codes.size());
    for (const std::uint32_t code : codes) {
      if (!sparse_.contains(code)) absent.push_back(code);
    }
    sparse_.merge_absent(absent);
    if (sparse_.size_bytes() > kSparseLimitBytes) densify();
    return;
  }
  for (const std::uint32_t code : codes) registers_.raise(internal::decode_sparse_code(code));
}

double CardinalitySketch::settled_estimate() const {
  if (!registers_.is_allocated()) {
    return internal::sparse_linear_count(sparse_.entries() + pending_.size());
  }
  return internal::dense_estimate(registers_);
}

std::size_t CardinalitySketch::memory_bytes() const {
  return pending_.memory_bytes() + sparse_.memory_bytes() + registers_.memory_bytes();
}

std::vector<std::uint8_t> CardinalitySketch::register_values() const {
  std::vector<std::uint8_t> values(kRegisterCount);
  for (std::uint32_t j = 0; j < kRegisterCount; ++j) {
    values[j] = static_cast<std::uint8_t>(registers_.get(j));
  }
  return values;
}

std::vector<std::uint32_t> CardinalitySketch::sparse_codes() const {
  std::vector<std::uint32_t> codes;
  codes.reserve(static_cast<std::size_t>(sparse_.entries()));
  for (internal::SparseList::Reader r(sparse_); !r.done();) codes.push_back(r.next());
  return codes;
}

}  // namespace vorel
