#include "profile/profile_store.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/kept_scratch.h"
#include "base/sip_hash_lanes.h"
#include "profile/fingerprint.h"
#include "sketch/sparse_code.h"

namespace vorel {
namespace {

// Kept fingerprints from which a column's sketch is told how many follow.
constexpr std::uint32_t kItemsWorthAHint = 32;
// Items between a lookup in a column's memory of known items and the
// prefetch of its slot.
constexpr std::size_t kPrefetchDistance = 16;
// Columns new to a pass from which the map makes room for them at once.
constexpr std::size_t kColumnsWorthReserving = 1024;
// A fresh run of at least kRunByCodeFrom items whose first kNewInOrder
// items are all new to the sketch gives the rest to it in the order of
// their codes (add_new_hashes_by_code). 256 distinct items in a row are
// rare below some tens of thousands of values (1 in 50,000 for 3,000
// values); such a column's run keeps the arrival order, its repeats caught
// by its memory, which then learns its values for the next calls.
constexpr std::size_t kRunByCodeFrom = 1024;
constexpr std::size_t kNewInOrder = 256;
// Buckets of that order: a short code (below 2^26) by its top ten bits, a
// long code above every short one in the last.
constexpr unsigned kCodeBucketShift = 16;
constexpr std::size_t kCodeBuckets = std::size_t{1} << (26 - kCodeBucketShift);

std::size_t code_bucket(std::uint64_t hash) {
  return std::min<std::size_t>(internal::sparse_code_from_hash(hash) >> kCodeBucketShift,
                               kCodeBuckets - 1);
}

// Working memory of runs by code, kept by the thread between passes within
// its budget (base/kept_scratch.h).
struct ByCodeScratch {
  std::vector<std::uint64_t> hashes;  // feed_run's
  std::vector<std::uint64_t> by_code;
  std::vector<std::uint32_t> code_buckets;
  KeptScratch budget;
};
[[gnu::noinline]] ByCodeScratch& by_code_scratch() {
  thread_local ByCodeScratch scratch;
  return scratch;
}
// A long fresh run goes by code in parts of this many items (128 KB of
// hashes), so that its working memory stays small.
constexpr std::size_t kByCodePartItems = (std::size_t{128} << 10) / sizeof(std::uint64_t);

// Gives the `count` item hashes at `hashes`, the rest of the run of a column
// that had no values before the pass, to its sketch, one at a time under
// its lock as always, in the ascending order of their sparse codes up to
// the order within a bucket of codes. The sketch gathers new codes and
// merges each gathering into its sorted list from the back: codes that all
// lie beyond the list's last ones are placed without moving the list, where
// codes in random order move most of it at every merge. The order in which
// a sketch takes its items never changes it. Once the sketch is dense, a hash whose register holds
// its rank already is done without the lock (add_new_hash_to_sketch).
void add_new_hashes_by_code(ColumnStats& record, const std::uint64_t* hashes, std::size_t count) {
  ByCodeScratch& scratch = by_code_scratch();
  std::vector<std::uint64_t>& by_code = scratch.by_code;
  std::vector<std::uint32_t>& start = scratch.code_buckets;
  by_code.resize(count);
  start.assign(kCodeBuckets + 1, 0);
  for (std::size_t i = 0; i < count; ++i) ++start[code_bucket(hashes[i]) + 1];
  for (std::size_t b = 1; b <= kCodeBuckets; ++b) start[b] += start[b - 1];
  for (std::size_t i = 0; i < count; ++i) by_code[start[code_bucket(hashes[i])]++] = hashes[i];
  for (std::size_t i = 0; i < count; ++i) record.add_new_hash_to_sketch(by_code[i]);
  scratch.budget.settle(scratch.hashes, by_code, start);
}

// One fingerprint on its way into its column's sketch, already hashed if
// the sketch is dense. Made for the next fingerprint before the current one
// is added: the hash (a chain of some forty dependent operations) then runs
// while the current one waits for its sketch_lock, instead of after it.
class Ahead {
 public:
  Ahead(ColumnStats* record, std::uint64_t fingerprint)
      : record_(record),
        fingerprint_(fingerprint),
        hashed_(record->takes_hashes()),
        hash_(hashed_ ? record->item_hash(fingerprint) : 0) {}

  // Prepares the next fingerprint, then adds this one; returns the next.
  Ahead add_then(ColumnStats* record, std::uint64_t fingerprint) const {
    const Ahead next(record, fingerprint);
    add();
    return next;
  }

  void add() const {
    if (hashed_) {
      record_->add_hashed_to_sketch(fingerprint_, hash_);
    } else {
      record_->add_to_sketch(fingerprint_);
    }
  }

 private:
  ColumnStats* record_;
  std::uint64_t fingerprint_;
  bool hashed_;
  std::uint64_t hash_;
};

// The run of one column whose sketch is dense, a block at a time: hashed together under the
// sketch's one key, tested against the registers without the lock, and only the few that may raise
// theirs go in under it.
void add_run_to_dense(ColumnStats& record, const std::uint32_t* words, const std::uint64_t* run,
                      std::size_t count) {
  constexpr std::size_t kBlock = 256;
  std::uint64_t hashes[kBlock];
  std::uint16_t may_raise[kBlock];
  for (std::size_t start = 0; start < count; start += kBlock) {
    const std::uint64_t* block = run + start;
    const std::size_t n = std::min(kBlock, count - start);
    internal::sip_hash13_u64_run(record.item_key(), block, hashes, n);
    std::size_t raising = 0;
    for (std::size_t j = 0; j < n; ++j) {
      may_raise[raising] = static_cast<std::uint16_t>(j);
      raising +=
          internal::DenseRegisters::would_raise(words, internal::dense_update_from_hash(hashes[j]));
    }
    for (std::size_t k = 0; k < raising; ++k) {
      record.add_hashed_to_sketch_locked(block[may_raise[k]], hashes[may_raise[k]]);
    }
  }
}

// Gives `count` fingerprints of one column, from `run`, to the sketch of
// `record`. `fresh`: the column had no values before this pass. `known`: the
// column's memory of items given to this sketch, or null.
void feed_run(ColumnStats& record, bool fresh, ColumnIndex::BatchKnownItems* known,
              const std::uint64_t* run, std::size_t count) {
  if (count == 0) return;
  // A sketch told how many fingerprints follow makes its tables at the size
  // they will reach instead of growing them on the way. Only for runs long
  // enough to grow them several times: a short run is not worth the extra
  // lock.
  if (count >= kItemsWorthAHint) record.expect_items(count);
  std::size_t i = 0;
  if (fresh && count >= kRunByCodeFrom) {
    // A long fresh run whose first items are all new (a column of many
    // values): the rest in the order of their codes.
    std::uint64_t hashes[kNewInOrder];
    internal::sip_hash13_u64_run(record.item_key(), run, hashes, kNewInOrder);
    while (i < kNewInOrder && record.add_new_hashed_to_sketch(run[i], hashes[i])) ++i;
    if (i == kNewInOrder) {
      // A part at a time while the sketch is sparse: once it is dense, the
      // order of codes no longer spares anything, and a long call's run (a
      // million items) would otherwise take megabytes of fresh scratch.
      std::vector<std::uint64_t>& rest = by_code_scratch().hashes;
      while (i < count && record.dense_words() == nullptr) {
        const std::size_t n = std::min(kByCodePartItems, count - i);
        rest.resize(n);
        internal::sip_hash13_u64_run(record.item_key(), run + i, rest.data(), n);
        add_new_hashes_by_code(record, rest.data(), n);
        i += n;
      }
    } else {
      ++i;  // held already: nothing to add
    }
  } else if (fresh) {
    // The column had no values before this pass, so its run is new to its
    // sketch, up to repeats within the run (the batch may keep some): its
    // items go in past the sketch's memory of recent items, hashed a block
    // at a time together, until one turns out to be held already. The rest
    // then go in as usual.
    constexpr std::size_t kBlock = 256;
    std::uint64_t hashes[kBlock];
    for (bool all_new = true; all_new && i < count;) {
      const std::size_t n = std::min(kBlock, count - i);
      internal::sip_hash13_u64_run(record.item_key(), run + i, hashes, n);
      std::size_t j = 0;
      while (j < n && record.add_new_hashed_to_sketch(run[i + j], hashes[j])) ++j;
      all_new = j == n;
      i += all_new ? n : j + 1;
    }
    // i is count, or the index after the first item found held.
  }
  if (i == count) return;
  if (known == nullptr) {
    if (const std::uint32_t* words = record.dense_words()) {
      add_run_to_dense(record, words, run + i, count - i);
      return;
    }
    // One item ahead: a dense sketch's next item is hashed before this
    // item's lock, so the hash does not wait behind the lock.
    Ahead ahead(&record, run[i]);
    for (++i; i < count; ++i) ahead = ahead.add_then(&record, run[i]);
    ahead.add();
    return;
  }
  // A fingerprint the column's memory knows was given to this very sketch
  // before, and changes nothing there. (A fresh column's memory is empty:
  // the run above leaves it so, which only costs the next call lookups.)
  // The memory can outgrow the first-level cache, so each lookup's slot is
  // asked for some items ahead.
  const auto is_known = [&](std::size_t at) {
    if (at + kPrefetchDistance < count) known->prefetch(run[at + kPrefetchDistance]);
    return known->is_known(run[at]);
  };
  while (i < count && is_known(i)) ++i;
  if (i < count) {
    Ahead ahead(&record, run[i]);
    for (++i; i < count; ++i) {
      if (!is_known(i)) ahead = ahead.add_then(&record, run[i]);
    }
    ahead.add();
  }
}

// A wide pass's working vectors, kept by the thread between passes within
// its budget: each column's record and whether it was fresh, and the buffer
// of a wide batch grouped by column.
struct WideScratch {
  std::vector<ColumnStats*> records;
  std::vector<std::uint8_t> fresh;  // 1: fresh, and its run was empty
  std::vector<std::uint32_t> starts;
  std::vector<std::uint64_t> grouped;
  KeptScratch budget;
};
// Reached through a call the compiler does not inline: in a shared object a
// thread_local's address costs a call into the dynamic loader, which the
// compiler would otherwise repeat at every use.
[[gnu::noinline]] WideScratch& wide_scratch() {
  thread_local WideScratch scratch;
  return scratch;
}

// A raw pass's working vectors, kept by the thread between passes within
// its budget: each column's record, a run's kept fingerprints and their
// hashes, and the values of a batch whose records were not alike, grouped
// by column.
struct RawScratch {
  std::vector<ColumnStats*> records;
  std::vector<std::uint64_t> kept;
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint32_t> starts;
  ColumnBatch::RawItems sorted;
  KeptScratch budget;
};
[[gnu::noinline]] RawScratch& raw_scratch() {
  thread_local RawScratch scratch;
  return scratch;
}

// Columns between the one whose run is applied and the one whose record is
// asked for.
constexpr std::size_t kRecordsAhead = 2;

// Applies a batch that keeps raw values: its values grouped by column, and
// each column's run worked out and applied as a counting batch's column
// would be (its counts, its extremes by the same strict comparisons in the
// same order, its non-null fingerprints), then fed to its sketch: the run's
// hashes made together, then its items one at a time under the lock.
void apply_raw_batch(const ColumnMapRef& map, const ProfileKeys& keys, ColumnBatch& batch) {
  RawScratch& scratch = raw_scratch();
  ColumnIndex& index = batch.index();
  const std::vector<ColumnBatch::Column>& columns = batch.columns();
  const std::size_t n = columns.size();
  std::vector<ColumnStats*>& records = scratch.records;
  records.clear();
  // Columns the index has no record for may be new to the map: room for
  // them there at once, rather than growing its tables on the way.
  index.bind(map);
  std::size_t unfound = 0;
  for (const ColumnBatch::Column& column : columns)
    unfound += index.has_bound_record(column.id) ? 0 : 1;
  if (unfound >= kColumnsWorthReserving) map->reserve_more(unfound);
  for (const ColumnBatch::Column& column : columns)
    records.push_back(&index.record_in(map, column.id));
  // Applies column c's run: `count` values, the k-th with kind kind_at(k)
  // and payload payload_at(k).
  const auto apply_run = [&](std::size_t c, std::size_t count, auto&& kind_at, auto&& payload_at) {
    // The next columns' records are out of cache by now: asked for ahead
    // of their lock, whose exchange would otherwise wait for them.
    if (c + kRecordsAhead < n) records[c + kRecordsAhead]->prefetch();
    ColumnStats& record = *records[c];
    std::uint64_t nulls = 0;
    double min_val = std::numeric_limits<double>::infinity();
    double max_val = -std::numeric_limits<double>::infinity();
    std::uint64_t* const kept = scratch.kept.data();
    std::size_t kept_count = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t kind = kind_at(k);
      std::uint64_t payload = payload_at(k);
      nulls += kind == ColumnBatch::kNullItem ? 1 : 0;
      // Strict comparisons, in arrival order: of +0.0 and -0.0 the first
      // stays, as in a counting batch.
      double v = std::bit_cast<double>(payload);
      bool number = kind == ColumnBatch::kNumberItem;
      if (kind > ColumnBatch::kTextItem) [[unlikely]] {
        // An integer a double cannot hold: its nearest double for the
        // extremes, its own fingerprint for the sketch.
        v = ColumnBatch::integer_item_value(kind, payload);
        number = true;
        payload = ColumnBatch::integer_item_fingerprint(keys, kind, payload);
      }
      min_val = number && v < min_val ? v : min_val;
      max_val = number && v > max_val ? v : max_val;
      kept[kept_count] = payload;
      kept_count += kind == ColumnBatch::kNullItem ? 0 : 1;
    }
    const bool fresh = record.add_counts(count, nulls) == 0;
    record.observe_extremes(min_val, max_val);
    if (kept_count >= kItemsWorthAHint) record.expect_items(kept_count);
    // The run's item hashes at once, several at a time: the key is fixed,
    // so they need no lock.
    std::uint64_t* const hashes = scratch.hashes.data();
    internal::sip_hash13_u64_run(record.item_key(), kept, hashes, kept_count);
    std::size_t i = 0;
    if (fresh) {
      // New to the sketch, up to repeats within the run: past its memory
      // of recent items, until one turns out to be held already. A long
      // run whose first items are all new (a column of many values) gives
      // the rest in the order of their codes.
      const std::size_t in_order = kept_count >= kRunByCodeFrom ? kNewInOrder : kept_count;
      while (i < in_order && record.add_new_hashed_to_sketch(kept[i], hashes[i])) ++i;
      if (i == in_order && i < kept_count) {
        add_new_hashes_by_code(record, hashes + i, kept_count - i);
        i = kept_count;
      } else if (i < kept_count) {
        ++i;  // held already: nothing to add
      }
    }
    // add_hashed_to_sketch has add_to_sketch's effect; a dense sketch's
    // register is tested before the lock.
    for (; i < kept_count; ++i) record.add_hashed_to_sketch(kept[i], hashes[i]);
  };
  if (batch.records_alike()) {
    // Column c's values lie at c, c + n, c + 2n, ...
    const std::uint64_t* const payloads = batch.payloads().data();
    const std::uint8_t* const kinds = batch.kinds().data();
    const std::size_t count = batch.payloads().size() / n;
    scratch.kept.resize(count);
    scratch.hashes.resize(count);
    for (std::size_t c = 0; c < n; ++c) {
      apply_run(
          c, count, [&](std::size_t k) { return kinds[c + k * n]; },
          [&](std::size_t k) { return payloads[c + k * n]; });
    }
  } else {
    // Grouped by column with a counting sort, which keeps each column's
    // values in arrival order.
    const ColumnBatch::RawItems& items = batch.raw_items();
    std::vector<std::uint32_t>& starts = scratch.starts;
    starts.assign(n + 1, 0);
    for (const ColumnBatch::RawItem& item : items) ++starts[item.column + 1];
    std::size_t longest = 0;
    for (std::size_t c = 1; c < starts.size(); ++c) {
      longest = std::max<std::size_t>(longest, starts[c]);
      starts[c] += starts[c - 1];
    }
    ColumnBatch::RawItems& sorted = scratch.sorted;
    sorted.resize(items.size());
    for (const ColumnBatch::RawItem& item : items) sorted[starts[item.column]++] = item;
    scratch.kept.resize(longest);
    scratch.hashes.resize(longest);
    // starts[c] now ends column c's run, which begins where column c - 1's
    // ends.
    std::size_t begin = 0;
    for (std::size_t c = 0; c < n; ++c) {
      const ColumnBatch::RawItem* const run = sorted.data() + begin;
      apply_run(
          c, starts[c] - begin, [&](std::size_t k) { return run[k].kind; },
          [&](std::size_t k) { return run[k].payload; });
      begin = starts[c];
    }
  }
  scratch.budget.settle(scratch.records, scratch.kept, scratch.hashes, scratch.starts,
                        scratch.sorted);
}

}  // namespace

ProfileStore::Pass ProfileStore::begin_pass() {
  std::lock_guard<std::mutex> lock(columns_lock_);
  // Counted under the lock: a take_columns that swaps this map out takes
  // the lock after, so its wait sees the count.
  columns_->passes_.fetch_add(1, std::memory_order_relaxed);
  return Pass(columns_, columns_.get());
}

ProfileStore::Pass ProfileStore::begin_pass_on(const MapRef& map) {
  // The writer is counted first, then the map checked to be current; the
  // exchange stores the new map first, then reads the count. All four are
  // sequentially consistent, so either this pass sees the new map (and
  // leaves the old one), or the exchange's wait sees this pass.
  map->passes_.fetch_add(1, std::memory_order_seq_cst);
  if (current_.load(std::memory_order_seq_cst) == map.get()) return Pass(nullptr, map.get());
  map->passes_.fetch_sub(1, std::memory_order_release);
  return begin_pass();
}

void ProfileStore::wait_for_passes(const ColumnMap& map) {
  // acquire (seq_cst for begin_pass_on): pairs with the release of each
  // pass's end, so everything the passes wrote is seen once the count is 0.
  for (unsigned looks = 0; map.passes_.load(std::memory_order_seq_cst) != 0; ++looks) {
    // A pass takes microseconds, a long one milliseconds: spin first, then
    // give the processor away, then sleep between looks.
    if (looks < 64) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    } else if (looks < 128) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

ProfileStore::MapRef ProfileStore::take_columns() {
  MapRef map = std::make_shared<ColumnMap>(keys_);
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(map);
    // seq_cst: see begin_pass_on.
    current_.store(columns_.get(), std::memory_order_seq_cst);
  }
  wait_for_passes(*map);
  return map;  // the previous map, now owned by the caller
}

ProfileStore::MapRef ProfileStore::put_back(MapRef taken) {
  {
    std::lock_guard<std::mutex> lock(columns_lock_);
    columns_.swap(taken);
    current_.store(columns_.get(), std::memory_order_seq_cst);
  }
  wait_for_passes(*taken);
  return taken;  // the map that was current, now owned by the caller
}

void ProfileStore::observe_batch(ColumnBatch& batch) {
  if (batch.empty()) return;
  // One pass for the whole batch: every value goes into this map, which a
  // flush takes only once the pass has ended.
  const Pass pass = begin_pass();
  const MapRef& map = pass.held();
  if (batch.keeps_raw_values()) {
    apply_raw_batch(map, keys_, batch);
    return;
  }
  ColumnIndex& index = batch.index();
  const std::vector<ColumnBatch::Column>& columns = batch.columns();
  const ColumnBatch::Items& wide_items = batch.wide_items();
  // A batch this wide leaves repeats to the sketches: a memory per column,
  // up to 64 KB each, would cost more than it saves for thousands of them.
  const bool asks_memories = columns.size() <= ColumnBatch::kLastWideColumns;
  WideScratch* const wide = wide_items.empty() ? nullptr : &wide_scratch();
  if (wide != nullptr) {
    wide->records.clear();
    wide->fresh.clear();
  }
  // Columns the index has no record for may be new to the map: room for
  // them there at once, rather than growing its tables on the way.
  if (columns.size() >= kColumnsWorthReserving) {
    index.bind(map);
    std::size_t unfound = 0;
    for (const ColumnBatch::Column& column : columns) {
      unfound += index.has_bound_record(column.id) ? 0 : 1;
    }
    if (unfound >= kColumnsWorthReserving) map->reserve_more(unfound);
  }
  // Column after column: its counts, its extremes, then its run of
  // fingerprints into its sketch at once, while the sketch's tables are in
  // cache. The order in which a sketch takes its items never changes it.
  for (const ColumnBatch::Column& column : columns) {
    ColumnStats& record = index.record_in(map, column.id);
    const bool fresh = record.add_counts(column.total_count, column.null_count) == 0;
    record.observe_extremes(column.min_val, column.max_val);
    const std::size_t count = column.items.size();
    if (wide != nullptr) {
      wide->records.push_back(&record);
      wide->fresh.push_back(fresh && count == 0);
    }
    if (count == 0) continue;
    // record_in bound the index to `map`, so its memory of items given to
    // this sketch holds for this pass.
    ColumnIndex::BatchKnownItems* const known =
        asks_memories
            ? index.ask_batch_known_items(column.id, record, static_cast<std::uint32_t>(count))
            : nullptr;
    feed_run(record, fresh, known, column.items.data(), count);
  }
  if (wide == nullptr) return;
  // The fingerprints kept once the batch was wide, in arrival order, so
  // consecutive ones belong to different columns; each column's are
  // gathered and fed as one run. Records that each hold every column once,
  // in the order the columns were first met (dicts built alike, with no
  // nulls), lay column c's at c, c + n, c + 2n, ...: they are gathered from
  // there, one column at a time, instead of grouping the whole buffer. A
  // column whose fingerprints are found elsewhere (it has another number of
  // them, or another column's sits on its stride) ends the gathering; the
  // columns from there on are grouped by a counting sort. A column that has
  // `count` of them, all on its stride, has no other: the columns before
  // are done.
  const std::size_t n = columns.size();
  std::vector<std::uint32_t>& starts = wide->starts;
  auto& grouped = wide->grouped;
  const auto feed_wide = [&](std::size_t c, const std::uint64_t* run, std::size_t count) {
    feed_run(*wide->records[c], wide->fresh[c] != 0, nullptr, run, count);
  };
  std::size_t first_sorted = 0;
  if (wide_items.size() % n == 0) {
    const std::size_t count = wide_items.size() / n;
    grouped.resize(count);
    for (; first_sorted < n && columns[first_sorted].wide_count == count; ++first_sorted) {
      const ColumnBatch::Item* from = wide_items.data() + first_sorted;
      bool on_stride = true;
      for (std::size_t k = 0; k < count; ++k, from += n) {
        grouped[k] = from->fingerprint;
        on_stride &= from->column == first_sorted;
      }
      if (!on_stride) break;
      feed_wide(first_sorted, grouped.data(), count);
    }
  }
  if (first_sorted < n) {
    // Grouped by column with a counting sort, leaving out the columns
    // already fed.
    starts.assign(n + 1, 0);
    for (const ColumnBatch::Item& item : wide_items) ++starts[item.column + 1];
    for (std::size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
    grouped.resize(wide_items.size());
    std::size_t begin = starts[first_sorted];
    for (const ColumnBatch::Item& item : wide_items) {
      if (item.column >= first_sorted) grouped[starts[item.column]++] = item.fingerprint;
    }
    // starts[c] now ends column c's group, which begins where column c - 1's
    // ends.
    for (std::size_t c = first_sorted; c < n; ++c) {
      feed_wide(c, grouped.data() + begin, starts[c] - begin);
      begin = starts[c];
    }
  }
  wide->budget.settle(wide->records, wide->fresh, starts, grouped);
}

void ProfileStore::observe_record(ColumnIndex& index, std::span<const RecordValue> values) {
  if (values.empty()) return;
  // The index holds a reference to its bound map for the whole pass, so a
  // pass on that map, while it is current, needs no load.
  const Pass pass = index.bound() ? begin_pass_on(index.bound()) : begin_pass();
  if (&pass.map() != index.bound_map()) index.bind(pass.held());
  // The record's fingerprints for dense sketches wait here to be hashed
  // together (four at once where the processor can), then tested against
  // their registers; only one that may raise its register takes the lock.
  constexpr std::size_t kWaiting = 64;
  ColumnStats* waiting[kWaiting];
  const std::uint32_t* words[kWaiting];
  const HashKey* keys[kWaiting];
  std::uint64_t fingerprints[kWaiting];
  std::uint64_t hashes[kWaiting];
  std::size_t count = 0;
  const auto add_waiting = [&] {
    internal::sip_hash13_u64_lanes(keys, fingerprints, hashes, count);
    for (std::size_t h = 0; h < count; ++h) {
      if (internal::DenseRegisters::would_raise(words[h],
                                                internal::dense_update_from_hash(hashes[h]))) {
        waiting[h]->add_hashed_to_sketch_locked(fingerprints[h], hashes[h]);
      }
    }
    count = 0;
  };
  for (const RecordValue& value : values) {
    ColumnStats& record = index.bound_record(value.id);
    if (value.kind == RecordValue::kNull) {
      record.add_counts(1, 1);
      continue;
    }
    record.add_counts(1, 0);
    std::uint64_t fingerprint = value.payload;
    if (value.kind == RecordValue::kNumber) {
      const double v = std::bit_cast<double>(value.payload);
      record.observe_extremes(v, v);
    } else if (value.kind != RecordValue::kText) [[unlikely]] {
      // An integer a double cannot hold: its nearest double for the
      // extremes, its own fingerprint for the sketch.
      const double v = ColumnBatch::integer_item_value(value.kind, value.payload);
      record.observe_extremes(v, v);
      fingerprint = ColumnBatch::integer_item_fingerprint(keys_, value.kind, value.payload);
    }
    if (index.is_known_item(value.id, fingerprint)) continue;
    if (const std::uint32_t* dense_words = record.dense_words()) {
      waiting[count] = &record;
      words[count] = dense_words;
      keys[count] = &record.item_key();
      fingerprints[count] = fingerprint;
      if (++count == kWaiting) add_waiting();
    } else {
      record.add_to_sketch(fingerprint);
    }
  }
  add_waiting();
}

void ProfileStore::observe_rows(const RowBatch& rows) {
  ColumnIndex index;
  ColumnBatch batch(index);
  const Row entries = rows.entries();
  // Entries with one name index share one name, so each index is interned
  // once.
  std::vector<std::uint32_t> column_by_name_index(rows.name_count(), UINT32_MAX);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint32_t& id = column_by_name_index[entries.name_index(i)];
    if (id == UINT32_MAX) id = index.intern(entries.name(i));
    batch.add_value(batch.column_of(id), entries.value(i), keys_);
  }
  observe_batch(batch);
}

void ProfileStore::merge_summaries(std::span<const NamedSummary> summaries) {
  // Checked before the pass begins: a summary that cannot be merged leaves
  // the whole call unobserved.
  for (const NamedSummary& named : summaries) {
    if (named.summary.total_count != 0 &&
        named.summary.sketch.item_key() != keys_.sketch_keys(named.name).item) {
      throw std::invalid_argument("a column summary's sketch is not keyed for its column");
    }
  }
  const Pass pass = begin_pass();
  ColumnMap& map = pass.map();
  for (const NamedSummary& named : summaries) {
    const ColumnSummary& summary = named.summary;
    if (summary.total_count == 0) continue;
    ColumnMap::Record record = map.find(named.name);
    if (!record) {
      record = map.find_or_insert(named.name, [&] { return map.make_record(named.name); });
    }
    record->add_counts(summary.total_count, summary.null_count);
    record->observe_extremes(summary.min_val, summary.max_val);
    record->merge_sketch(summary.sketch);
  }
}

}  // namespace vorel
