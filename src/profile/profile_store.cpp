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
#include "profile/fingerprint.h"

namespace vorel {
namespace {

// Items between a lookup in a column's memory of known items and the
// prefetch of its slot.
constexpr std::size_t kPrefetchDistance = 16;
// Columns new to a pass from which the map makes room for them at once.
constexpr std::size_t kColumnsWorthReserving = 1024;

// Gives `count` fingerprints of one column, from `run`, to the sketch of
// `record`, leaving out those that `known` (the column's memory of items
// given to this very sketch, or null) remembers: such an item changes
// nothing there.
void feed_run(ColumnStats& record, ColumnIndex::BatchKnownItems* known, const std::uint64_t* run,
              std::size_t count) {
  if (count == 0) return;
  if (known == nullptr) {
    record.sketch().add_items(run, count);
    return;
  }
  // The memory can outgrow the first-level cache, so each lookup's slot is
  // asked for some items ahead. The items it does not know wait in a block
  // and go to the sketch a block at a time.
  constexpr std::size_t kBlock = SharedSketch::kBlockItems;
  std::uint64_t unknown[kBlock];
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kPrefetchDistance < count) known->prefetch(run[i + kPrefetchDistance]);
    const std::uint64_t item = run[i];
    if (known->is_known(item)) continue;
    unknown[waiting++] = item;
    if (waiting == kBlock) {
      record.sketch().add_items(unknown, waiting);
      waiting = 0;
    }
  }
  if (waiting != 0) record.sketch().add_items(unknown, waiting);
}

// A wide pass's working vectors, kept by the thread between passes within
// its budget: each column's record, and the buffer of a wide batch grouped
// by column.
struct WideScratch {
  std::vector<ColumnStats*> records;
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
// its budget: each column's record, a run's kept fingerprints, and the
// values of a batch whose records were not alike, grouped by column.
struct RawScratch {
  std::vector<ColumnStats*> records;
  std::vector<std::uint64_t> kept;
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
    record.add_counts(count, nulls);
    record.observe_extremes(min_val, max_val);
    record.sketch().add_items(kept, kept_count);
  };
  if (batch.records_alike()) {
    // Column c's values lie at c, c + n, c + 2n, ...
    const std::uint64_t* const payloads = batch.payloads().data();
    const std::uint8_t* const kinds = batch.kinds().data();
    const std::size_t count = batch.payloads().size() / n;
    scratch.kept.resize(count);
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
  scratch.budget.settle(scratch.records, scratch.kept, scratch.starts, scratch.sorted);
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

void ProfileStore::restore(MapRef taken) {
  const MapRef written = put_back(std::move(taken));
  if (written->size() == 0) return;
  // The records are gathered first, so that no shard lock of the written
  // map is held while the current map's are taken.
  std::vector<std::pair<std::string, ColumnMap::Record>> records;
  written->for_each([&records](std::string_view name, const ColumnMap::Record& record) {
    records.emplace_back(std::string(name), record);
  });
  const Pass pass = begin_pass();
  ColumnMap& map = pass.map();
  for (auto& [name, from] : records) {
    ColumnMap::Record to = map.find(name);
    if (!to) to = map.find_or_insert(name, [&] { return map.make_record(name); });
    to->add_counts(from->total_count(), from->null_count());
    to->observe_extremes(from->min_val(), from->max_val());
    from->sketch().with_sketch([&to](CardinalitySketch& sketch) { to->sketch().merge(sketch); });
  }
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
  if (wide != nullptr) wide->records.clear();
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
    record.add_counts(column.total_count, column.null_count);
    record.observe_extremes(column.min_val, column.max_val);
    const std::size_t count = column.items.size();
    if (wide != nullptr) wide->records.push_back(&record);
    if (count == 0) continue;
    // record_in bound the index to `map`, so its memory of items given to
    // this sketch holds for this pass.
    ColumnIndex::BatchKnownItems* const known =
        asks_memories
            ? index.ask_batch_known_items(column.id, record, static_cast<std::uint32_t>(count))
            : nullptr;
    feed_run(record, known, column.items.data(), count);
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
    feed_run(*wide->records[c], nullptr, run, count);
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
  wide->budget.settle(wide->records, starts, grouped);
}

void ProfileStore::observe_record(ColumnIndex& index, std::span<const RecordValue> values) {
  if (values.empty()) return;
  // The index holds a reference to its bound map for the whole pass, so a
  // pass on that map, while it is current, needs no load.
  const Pass pass = index.bound() ? begin_pass_on(index.bound()) : begin_pass();
  if (&pass.map() != index.bound_map()) index.bind(pass.held());
  // The record's fingerprints wait here to go to their sketches together:
  // hashed side by side, then each tested against its registers before its
  // sketch's lock (SharedSketch::add_each).
  constexpr std::size_t kWaiting = 64;
  SharedSketch::Item waiting[kWaiting];
  std::size_t count = 0;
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
    waiting[count++] = SharedSketch::Item{&record.sketch(), fingerprint};
    if (count == kWaiting) {
      SharedSketch::add_each(waiting, count);
      count = 0;
    }
  }
  SharedSketch::add_each(waiting, count);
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
  // Threads that feed one profiler at once land their calls at about the
  // same time, each in the same order of columns: a sketch whose lock
  // another thread holds waits until the others are merged, so that a
  // thread waits only when nothing else is left to do.
  std::vector<std::pair<ColumnMap::Record, const CardinalitySketch*>> held;
  for (const NamedSummary& named : summaries) {
    const ColumnSummary& summary = named.summary;
    if (summary.total_count == 0) continue;
    ColumnMap::Record record = map.find(named.name);
    if (!record) {
      record = map.find_or_insert(named.name, [&] { return map.make_record(named.name); });
    }
    record->add_counts(summary.total_count, summary.null_count);
    record->observe_extremes(summary.min_val, summary.max_val);
    if (!record->sketch().try_merge(summary.sketch))
      held.emplace_back(std::move(record), &summary.sketch);
  }
  for (const auto& [record, sketch] : held) record->sketch().merge(*sketch);
}

}  // namespace vorel
