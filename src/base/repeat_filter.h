// repeat_filter: a memory of the items a caller has already passed on, so
// that a repeat is dropped before it costs anything more, and the one rule
// that decides when looking pays.
//
// Users (each over its own memory, with its own policy):
//   ColumnBatch     a call's column: a fingerprint kept for the column's run
//                   once is not kept again (SeenItems, up to 512 slots);
//   ColumnIndex     a column's one-record calls: a fingerprint given to the
//                   column's sketch in the bound map is not given again
//                   (SeenItems, 128 slots), and likewise for batches across
//                   calls (ItemSet, exact, up to 4,096 items).
// Each memory keeps the promise "an item remembered here was really passed
// on", so a dropped repeat changes nothing; a forgotten one only costs its
// work the long way.
//
// The rule: looking costs a probe for every item, and pays only where
// repeats are common. Once the memory has grown (Memory::is_grown: a lossy
// table at its full size, an exact set half full), every kLookupsPerJudgement
// lookups are judged: with fewer than one hit in `hit_share`, the memory is
// dropped and the next `pause` items pass without looking; each drop doubles
// the pause, up to `last_pause`, so a column of mostly distinct values (ids,
// timestamps) soon stops paying for lookups, and one whose values start to
// repeat is looked at again. The pause and the memory's size can be carried
// from one owner to the next (a call's batch to the next call's: state()).
//
// Memory must provide remember(item) (false if remembered; else remembers it
// if it can), release(), and is_grown().
//
// Not thread-safe; its owner serialises access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vorel {
namespace internal {

// When a filter is worth its lookups (see the file comment).
struct RepeatPolicy {
  std::uint32_t hit_share;    // at least one hit in this many lookups pays
  std::uint32_t first_pause;  // items passed without looking after a first drop
  std::uint32_t last_pause;   // the longest pause
};

// What a filter carries to the one that follows it.
struct RepeatState {
  std::uint32_t paused = 0;      // items still to pass without looking
  std::uint32_t next_pause = 0;  // the pause of the next drop; 0: the policy's first
};

template <class Memory>
class RepeatFilter {
 public:
  // Lookups between two judgements of a grown memory.
  static constexpr std::uint32_t kLookupsPerJudgement = 512;

  RepeatFilter() = default;
  RepeatFilter(Memory memory, RepeatPolicy policy, RepeatState state = {})
      : memory_(std::move(memory)),
        policy_(policy),
        paused_(state.paused),
        next_pause_(state.next_pause != 0 ? state.next_pause : policy.first_pause) {}

  // True if `item` was passed on before: the caller drops it. Otherwise the
  // caller must pass it on; the filter may remember it from now on.
  bool is_repeat(std::uint64_t item) {
    if (paused_ != 0) {
      --paused_;
      return false;
    }
    const bool is_new = memory_.remember(item);
    if (memory_.is_grown()) {
      hits_ += is_new ? 0 : 1;
      if (++lookups_ == kLookupsPerJudgement) judge();
    }
    return !is_new;
  }

  // `count` items passed on without asking (a caller that skips a whole
  // run while the filter is paused): the pause runs down by them. The
  // memory must be empty then (is_paused), so none of them is missed.
  void pass_without_looking(std::uint32_t count) { paused_ -= std::min(paused_, count); }
  bool is_paused() const { return paused_ != 0; }

  // The pause to carry to a filter that follows this one.
  RepeatState state() const { return RepeatState{paused_, next_pause_}; }

  const Memory& memory() const { return memory_; }

 private:
  void judge() {
    if (hits_ * policy_.hit_share < lookups_) {
      memory_.release();
      paused_ = next_pause_;
      next_pause_ = std::min(next_pause_ * 2, policy_.last_pause);
    }
    lookups_ = hits_ = 0;
  }

  Memory memory_{};
  RepeatPolicy policy_{};
  std::uint32_t lookups_ = 0;  // since the last judgement
  std::uint32_t hits_ = 0;
  std::uint32_t paused_ = 0;
  std::uint32_t next_pause_ = 0;
};

}  // namespace internal
}  // namespace vorel
