#include "sketch/cardinality_sketch.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/kept_scratch.h"
#include "sketch/estimator.h"
#include "sketch/sparse_code.h"

namespace vorel {

// Two draws, one per constructor in the chain, so their order is fixed: the
// first pair keys the item hash, the second the pending set and the recent
// items; the thread's k0 advances by 2 per sketch and no two sketches of a
// thread share a key.
CardinalitySketch::CardinalitySketch() : CardinalitySketch(thread_hash_key(), PendingKeyTag{}) {}

CardinalitySketch::CardinalitySketch(HashKey key, PendingKeyTag)
    : CardinalitySketch(key, thread_hash_key()) {}

CardinalitySketch::CardinalitySketch(HashKey key, HashKey pending_key)
    : key_(key), pending_(pending_key), recent_(kLastRecentLog2Capacity, pending_key.k1) {}

namespace {

// Scratch for the sorted codes, kept by the thread between folds within its
// budget (base/kept_scratch.h). Reached through a call the compiler does not
// inline: in a shared object a thread_local's address costs a call into the
// dynamic loader, which the compiler would otherwise repeat at every use.
struct FoldScratch {
  std::vector<std::uint32_t> codes;
  std::vector<std::uint32_t> sorting;  // working memory of the sort
  KeptScratch budget;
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
  // Pending holds only codes the list does not.
  sparse_.merge_absent(std::span<const std::uint32_t>(codes.data(), codes.size()), scratch.sorting);
  scratch.budget.settle(codes, scratch.sorting);
  if (sparse_.size_bytes() > kSparseLimitBytes) densify();
}

void CardinalitySketch::densify() {
  registers_.allocate();
  for (internal::SparseList::Reader r(sparse_); !r.done();) {
    registers_.raise(internal::decode_sparse_code(r.next()));
  }
  sparse_.release();
  pending_.release();
  recent_.release();
}

double CardinalitySketch::settled_estimate() const {
  if (!registers_.is_allocated()) {
    return internal::sparse_linear_count(sparse_.entries() + pending_.size());
  }
  return internal::dense_estimate(registers_);
}

std::size_t CardinalitySketch::memory_bytes() const {
  return pending_.memory_bytes() + recent_.memory_bytes() + sparse_.memory_bytes() +
         registers_.memory_bytes();
}

std::vector<std::uint32_t> CardinalitySketch::sparse_codes() const {
  std::vector<std::uint32_t> codes;
  codes.reserve(static_cast<std::size_t>(sparse_.entries()));
  for (internal::SparseList::Reader r(sparse_); !r.done();) codes.push_back(r.next());
  return codes;
}

}  // namespace vorel
