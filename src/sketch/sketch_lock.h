// SketchLock: the mutual-exclusion lock around one column's sketch.
//
// SharedSketch takes it around each block of a run it inserts, and flush
// around one estimate. It is held for a short, bounded stretch of work that
// never blocks, and in this module the
// interpreter lock already serialises every pass and flush, so it is almost
// never contended. What matters is the uncontended cost: one atomic exchange
// to take it and a plain release store to give it back. A general-purpose
// mutex must also learn, on release, whether anyone sleeps on it, which
// costs a second locked instruction per value (as much again as taking it).
//
// A waiter spins on a plain load (the cache line stays shared until the
// holder releases it), and after a short while yields its processor between
// checks, so a holder that was descheduled gets to run. There is no
// time-out: a waiter waits until it gets the lock.
//
// Meets BasicLockable and Lockable (std::lock_guard, std::unique_lock).
// Not recursive; unlock() only by the holder.
#pragma once

#include <atomic>
#include <thread>

namespace vorel {

class SketchLock {
 public:
  SketchLock() = default;
  SketchLock(const SketchLock&) = delete;
  SketchLock& operator=(const SketchLock&) = delete;

  void lock() {
    // acquire: pairs with the release store in unlock(), so the holder sees
    // everything the previous holder wrote to the sketch.
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
    lock_contended();
  }

  bool try_lock() {
    // acquire: as in lock().
    return !locked_.load(std::memory_order_relaxed) &&
           !locked_.exchange(true, std::memory_order_acquire);
  }

  // release: pairs with the acquire exchange of the next lock().
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  // Spins before yielding: a sketch insertion is shorter than a yield.
  static constexpr unsigned kSpinsBeforeYield = 128;

  void lock_contended() {
    unsigned spins = 0;
    do {
      while (locked_.load(std::memory_order_relaxed)) {
        if (spins < kSpinsBeforeYield) {
          ++spins;
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          std::this_thread::yield();
        }
      }
      // acquire: as in lock().
    } while (locked_.exchange(true, std::memory_order_acquire));
  }

  std::atomic<bool> locked_{false};
};

}  // namespace vorel
