/*
 * SharedSketch guards a CardinalitySketch with a lock, but hashes items outside that lock. Once
 * the sketch is dense, it also drops hashes that cannot raise a register, checking them against
 * the published dense words. add_items feeds blocks of kBlockItems through hash_block and locks
 * only for the hashes that remain. add_each hashes up to 64 items of possibly different sketches
 * at once, each with its own sketch's key. Each path that changes the sketch under the lock calls
 * publish_if_dense afterwards.
 */
#include "sketch/shared_sketch.h"

#include <algorithm>
#include <mutex>

#include "base/sip_hash_lanes.h"
#include "sketch/dense_registers.h"

namespace vorel {

std::size_t SharedSketch::hash_block(const std::uint64_t* items, std::uint64_t* hashes,
                                     std::size_t count) const {
  sketch_.item_hashes(items, hashes, count);
  // acquire: pairs with the release in publish_if_dense, so the registers
  // made before the sketch turned dense are seen.
  const std::uint32_t* const words = dense_words_.load(std::memory_order_acquire);
  // While no dense words are published, every hash may matter and all of them go through the lock.
  if (words == nullptr) return count;
  // Registers only rise: a hash that cannot raise its register now never
  // will. Those that may are moved to the front, without a branch on each.
  std::size_t raising = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t hash = hashes[i];
    // Each hash is written at position `raising`, but it is kept only if `raising` then advances.
    // Otherwise the next hash overwrites it. Example: would_raise false, true, false gives
    // hashes[0] = the second hash and a result of 1.
    hashes[raising] = hash;
    raising += internal::DenseRegisters::would_raise(words, internal::dense_update_from_hash(hash))
                   ? 1
                   : 0;
  }
  return raising;
}

void SharedSketch::add_items(const std::uint64_t* items, std::size_t count) {
  std::uint64_t hashes[kBlockItems];
  for (std::size_t start = 0; start < count; start += kBlockItems) {
    const std::size_t n = std::min(kBlockItems, count - start);
    const std::size_t left = hash_block(items + start, hashes, n);
    // A block none of whose hashes can raise a register takes no lock at all.
    if (left == 0) continue;
    std::lock_guard<SketchLock> lock(lock_);
    sketch_.add_hashes(hashes, left);
    publish_if_dense();
  }
}

void SharedSketch::add_each(const Item* items, std::size_t count) {
  constexpr std::size_t kTogether = 64;
  const HashKey* keys[kTogether];
  std::uint64_t values[kTogether];
  std::uint64_t hashes[kTogether];
  for (std::size_t start = 0; start < count; start += kTogether) {
    const std::size_t n = std::min(kTogether, count - start);
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] = &items[start + i].sketch->item_key_;
      values[i] = items[start + i].item;
    }
    // A single item uses the scalar hash rather than the lane form.
    if (n == 1) {
      hashes[0] = sip_hash13_u64(*keys[0], values[0]);
    } else {
      internal::sip_hash13_u64_lanes(keys, values, hashes, n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      SharedSketch& shared = *items[start + i].sketch;
      // acquire: as in hash_block.
      const std::uint32_t* const words = shared.dense_words_.load(std::memory_order_acquire);
      if (words != nullptr && !internal::DenseRegisters::would_raise(
                                  words, internal::dense_update_from_hash(hashes[i]))) {
        continue;
      }
      // Items of one batch may name different sketches, so each locks its own.
      std::lock_guard<SketchLock> lock(shared.lock_);
      shared.sketch_.add_hashes(&hashes[i], 1);
      shared.publish_if_dense();
    }
  }
}

void SharedSketch::merge(const CardinalitySketch& other) {
  std::lock_guard<SketchLock> lock(lock_);
  sketch_.merge(other);
  publish_if_dense();
}

bool SharedSketch::try_merge(const CardinalitySketch& other) {
  std::unique_lock<SketchLock> lock(lock_, std::try_to_lock);
  // Another holder of the lock makes this return false with the sketch untouched.
  if (!lock.owns_lock()) return false;
  sketch_.merge(other);
  publish_if_dense();
  return true;
}

}  // namespace vorel
