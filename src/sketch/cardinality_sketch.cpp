#include "sketch/cardinality_sketch.h"

#include <array>
#include <span>

#include "sketch/estimator.h"
#include "sketch/sparse_code.h"

namespace vorel {

// Two draws in member order (key_ is declared before pending_), so the
// first pair keys the item hash and the second the pending set; the thread's
// k0 advances by 2 per sketch and no two sketches of a thread share a key.
CardinalitySketch::CardinalitySketch()
    : key_(thread_hash_key()), pending_(thread_hash_key()) {}

CardinalitySketch::CardinalitySketch(HashKey key, HashKey pending_key)
    : key_(key), pending_(pending_key) {}

void CardinalitySketch::add_sparse(std::uint64_t x) {
  pending_.insert(internal::sparse_code_from_hash(x));
  if (pending_.size() * 100 > kSparseLimit) fold_pending();
}

void CardinalitySketch::fold_pending() {
  std::array<std::uint32_t, internal::kMaxPendingCodes> codes;
  const std::size_t n = pending_.drain_sorted(codes);
  sparse_ = sparse_.merged_with(std::span<const std::uint32_t>(codes.data(), n));
  if (sparse_.size_bytes() > kSparseLimit) densify();
}

void CardinalitySketch::densify() {
  registers_.allocate();
  for (internal::SparseList::Reader r(sparse_); !r.done();) {
    registers_.raise(internal::decode_sparse_code(r.next()));
  }
  sparse_.release();
  pending_.release();
}

double CardinalitySketch::estimate() {
  if (!registers_.is_allocated()) {
    fold_pending();
    if (!registers_.is_allocated()) {
      return internal::sparse_linear_count(sparse_.entries());
    }
  }
  return internal::dense_estimate(registers_);
}

std::vector<std::uint32_t> CardinalitySketch::sparse_codes() const {
  std::vector<std::uint32_t> codes;
  codes.reserve(static_cast<std::size_t>(sparse_.entries()));
  for (internal::SparseList::Reader r(sparse_); !r.done();) codes.push_back(r.next());
  return codes;
}

}  // namespace vorel
