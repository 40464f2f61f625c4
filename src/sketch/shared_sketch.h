// SharedSketch: a CardinalitySketch that any number of threads feed and read,
// behind one lock.
//
// Every column in a profile's store holds one (ColumnStats). Items reach it
// through add_items (a run of one column's items: a call's column, a raw
// batch's column) or add_each (one item into each of several sketches: one
// record's values), and a call-local sketch through merge. Both insertions
// do their work outside the lock where they can:
//   - the items are hashed before the lock, several at once (the hash key
//     never changes);
//   - once the sketch is dense, a hash whose register already holds its
//     rank or more is dropped before the lock: registers only rise, so it
//     could change nothing, now or later. Most items of a column with far
//     more distinct values than registers end there;
//   - the rest go in under the lock a block at a time
//     (CardinalitySketch::add_hashes, which orders a sparse sketch's codes).
// The lock is held for one block (at most kBlockItems items), never for a
// whole long run, so a flush or another thread waits for one block at most.
//
// Thread safety: every member may be called from any number of threads.
//   lock_         taken around every use of sketch_.
//   sketch_       guarded by lock_.
//   dense_words_  the sketch's register words once it is dense, else null;
//                 stored once, under lock_, and read without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "sketch/cardinality_sketch.h"
#include "sketch/sketch_lock.h"

namespace vorel {

class SharedSketch {
 public:
  // Items of a run hashed, tested and inserted together; the lock is held
  // for one such block at most.
  static constexpr std::size_t kBlockItems = 1024;

  // An empty sketch under `keys`.
  explicit SharedSketch(SketchKeys keys) : sketch_(keys), item_key_(keys.item) {}
  SharedSketch(const SharedSketch&) = delete;
  SharedSketch& operator=(const SharedSketch&) = delete;

  // Adds `count` items: afterwards the sketch is the one that adding each of
  // them would leave (CardinalitySketch::add_items), whatever other threads
  // add meanwhile. No error result; exhausted memory ends the process.
  void add_items(const std::uint64_t* items, std::size_t count);

  // One item for one sketch.
  struct Item {
    SharedSketch* sketch;
    std::uint64_t item;
  };
  // Adds each item to its sketch, as add_items of one item each: the hashes
  // are made together (four at once where the processor can, each under its
  // sketch's key), then each sketch's lock is taken for its own item only,
  // unless its registers rule the item out first.
  static void add_each(const Item* items, std::size_t count);

  // Adds every item `other` was given (CardinalitySketch::merge), under the
  // lock. Throws std::invalid_argument, with nothing changed, unless `other`
  // has this sketch's item key.
  void merge(const CardinalitySketch& other);
  // merge, if the lock is free; false, with nothing done, if another thread
  // holds it. For a caller with other sketches to merge meanwhile.
  bool try_merge(const CardinalitySketch& other);

  // Runs fn(sketch) with the lock held and returns its result. `fn` may
  // change the sketch (estimate folds its pending codes).
  template <class Fn>
  decltype(auto) with_sketch(Fn&& fn) {
    std::lock_guard<SketchLock> lock(lock_);
    // Destroyed before the lock is released: publishes the registers if
    // `fn` turned the sketch dense.
    const Publisher publisher{*this};
    return std::forward<Fn>(fn)(sketch_);
  }

  // The key of the item hash; fixed.
  const HashKey& item_key() const { return item_key_; }
  // Whether the sketch was dense at an insertion that has finished. A hint,
  // read without the lock.
  bool is_dense_hint() const { return dense_words_.load(std::memory_order_relaxed) != nullptr; }

  // Asks the cache for what freeing the sketch reads besides the object.
  // Not under the lock: for a sketch no other thread can reach.
  void prefetch_storage() const { sketch_.prefetch_storage(); }

 private:
  struct Publisher {
    SharedSketch& owner;
    ~Publisher() { owner.publish_if_dense(); }
  };

  // Hashes `count` (at most kBlockItems) items into `hashes` and returns
  // how many of them may still change the sketch, moved to the front: all
  // of them while sparse; once dense, those that may raise their register.
  std::size_t hash_block(const std::uint64_t* items, std::uint64_t* hashes,
                         std::size_t count) const;
  // Publishes the register words once the sketch is dense (held: lock_);
  // stores once.
  void publish_if_dense() {
    if (dense_words_.load(std::memory_order_relaxed) == nullptr && sketch_.is_dense()) {
      // release: the registers as they are now reach whoever loads the
      // words with acquire (hash_block, add_each).
      dense_words_.store(sketch_.dense_words(), std::memory_order_release);
    }
  }

  SketchLock lock_;
  CardinalitySketch sketch_;  // guarded by lock_
  const HashKey item_key_;    // the sketch's, fixed
  std::atomic<const std::uint32_t*> dense_words_{nullptr};
};

}  // namespace vorel
