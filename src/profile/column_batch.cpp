#include "profile/column_batch.h"

#include <algorithm>
#include <bit>

#include "base/text_hash.h"
#include "profile/fingerprint.h"

namespace vorel {

std::uint32_t ColumnBatch::start_column(ColumnIndex::BatchSlot& slot, std::uint32_t id) {
  const auto column = static_cast<std::uint32_t>(columns_.size());
  Column& c = columns_.emplace_back();
  c.id = id;
  // A raw batch keeps its values apart from its columns.
  if (keeps_raw_values_) {
    slot.serial = serial_;
    slot.column = column;
    return column;
  }
  if (slot.keeps_every_for != 0) {
    // An earlier batch found this column's repeats rare.
    --slot.keeps_every_for;
    c.keeps_every_item = true;
  }
  if (!wide_ && columns_.size() > kLastWideColumns) turn_wide();
  if (!wide_) {
    if (!spare_runs_.empty()) {
      c.items = std::move(spare_runs_.back());
      spare_runs_.pop_back();
    }
    if (c.items.capacity() < run_reserve_) c.items.reserve(run_reserve_);
  }
  slot.serial = serial_;
  slot.column = column;
  return column;
}

void ColumnBatch::scatter() {
  records_alike_ = false;
  // Whole records of raw_width_ values, then the current one, each value
  // at the place of its column.
  const std::size_t whole = static_cast<std::size_t>(raw_records_) * raw_width_;
  raw_items_.reserve(std::max(raw_items_.capacity(), payloads_.capacity()));
  for (std::size_t i = 0; i < payloads_.size(); ++i) {
    const auto column = static_cast<std::uint32_t>(i < whole ? i % raw_width_ : i - whole);
    raw_items_.push_back(RawItem{column, kinds_[i], payloads_[i]});
  }
  Payloads().swap(payloads_);
  Kinds().swap(kinds_);
}

void ColumnBatch::note_repeats() {
  // A wide batch does not look, nor does a raw one.
  if (columns_.size() > kLastWideColumns || keeps_raw_values_) return;
  for (const Column& c : columns_) {
    ColumnIndex::BatchSlot& slot = index_.batch_slot(c.id);
    if (c.judged_rare) {
      slot.keeps_every_for = kBatchesTrustingRareRepeats;
      slot.seen_log2_capacity = kLastSeenLog2Capacity;
    } else if (c.seen.capacity() != 0) {
      slot.seen_log2_capacity = static_cast<std::uint8_t>(c.seen.log2_capacity());
    }
  }
}

void ColumnBatch::keep_looked_up_item(Column& c, std::uint32_t column, std::uint64_t fingerprint) {
  if (!c.has_items) {
    // A column's first item needs no table: most columns of a one-record
    // call get no second.
    c.has_items = true;
    c.first_item = fingerprint;
  } else if (!c.keeps_every_item) {
    if (c.seen.capacity() == 0) {
      if (fingerprint == c.first_item) return;
      if (columns_.size() > kLastWideColumns) {
        // In a batch this wide, each column's table would be out of cache
        // at each of its values, costing more than the sketch insertions it
        // saves; the sketch still drops the column's repeats a block at a
        // time when it sorts their codes.
        c.keeps_every_item = true;
        push_item(c, column, fingerprint);
        return;
      }
      // At the size the column's table reached in the last batch: a
      // stream's next batch meets the same values.
      c.seen = internal::SeenItems(kLastSeenLog2Capacity, process_text_key().k1,
                                   index_.batch_slot(c.id).seen_log2_capacity);
      c.seen.remember(c.first_item);
    }
    const bool is_new = c.seen.remember(fingerprint);
    if (c.seen.capacity() == (std::size_t{1} << kLastSeenLog2Capacity)) {
      // Skipping a repeat saves a sketch insertion; looking for one costs a
      // probe. Worth it unless repeats are rare.
      c.hits += is_new ? 0 : 1;
      if (++c.lookups == kLookupsBeforeJudging) {
        c.keeps_every_item = c.hits * 4 < c.lookups;
        c.judged_rare = c.keeps_every_item;
        if (c.keeps_every_item) c.seen.release();
        c.lookups = c.hits = 0;
      }
    }
    if (!is_new) return;
  }
  push_item(c, column, fingerprint);
}

}  // namespace vorel
