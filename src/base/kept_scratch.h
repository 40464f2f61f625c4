// kept_scratch: the working memory a thread keeps between calls, under one
// budget for all of it.
//
// A call works in vectors that outlive it on its thread: a batch's buffers
// (src/module/conversion.cpp), a pass's columns grouped and hashed
// (src/profile/profile_store.cpp), a sketch's codes being sorted
// (src/sketch/cardinality_sketch.cpp), a call's overflow of temporary
// references (src/module/call_protocol.cpp). A vector made afresh at every
// call costs the next call its page faults again (the heap gives freed
// memory back), a tenth of a small call's time; one kept for good would
// hold the largest call's memory for the life of the thread. So each such
// pool of vectors settles with the thread's budget when a use of it ends:
// the thread's pools together keep at most kKeptScratchBytes, and a pool
// whose vectors would take the thread past it gives back its largest ones
// until the rest fit. A call that needs more than the budget gets it, and
// gives the excess back when it ends.
//
// Not thread-safe, by design: a pool and the budget belong to one thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace vorel {

// 1.875 MB: the buffers of a 10,000-record call of twenty columns (runs of
// 8 bytes a value) with a pass's working vectors, but not those of a call of
// 256 values a record (2 MB of runs): a thread kept busy with such calls
// does not hold a buffer that size for good.
inline constexpr std::size_t kKeptScratchBytes = std::size_t{15} << 17;

namespace internal {

// The bytes the calling thread's pools keep now.
std::size_t& kept_scratch_bytes() noexcept;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

// The heap bytes a vector holds, with those of vectors inside it.
template <class T, class A>
std::size_t scratch_bytes(const std::vector<T, A>& v) {
  std::size_t bytes = v.capacity() * sizeof(T);
  if constexpr (IsVector<T>::value) {
    for (const T& inner : v) bytes += scratch_bytes(inner);
  }
  return bytes;
}

}  // namespace internal

// One pool's account with its thread's budget: a member of the pool.
class KeptScratch {
 public:
  // Ends a use of the pool whose vectors are `vectors`: keeps them while
  // the thread's pools together hold at most kKeptScratchBytes, else gives
  // back the largest until the rest fit.
  template <class... Vectors>
  void settle(Vectors&... vectors) {
    std::size_t& thread_bytes = internal::kept_scratch_bytes();
    thread_bytes -= counted_bytes_;
    std::array<std::size_t, sizeof...(Vectors)> bytes{internal::scratch_bytes(vectors)...};
    std::size_t total = 0;
    for (const std::size_t b : bytes) total += b;
    while (total > 0 && thread_bytes + total > kKeptScratchBytes) {
      const std::size_t largest =
          static_cast<std::size_t>(std::max_element(bytes.begin(), bytes.end()) - bytes.begin());
      std::size_t i = 0;
      ((i++ == largest ? give_back(vectors) : void()), ...);
      total -= bytes[largest];
      bytes[largest] = 0;
    }
    counted_bytes_ = total;
    thread_bytes += total;
  }

  // What the pool counts in its thread's budget.
  std::size_t counted_bytes() const { return counted_bytes_; }

 private:
  template <class V>
  static void give_back(V& v) {
    V().swap(v);
  }

  std::size_t counted_bytes_ = 0;
};

}  // namespace vorel
