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
  // Its memory starts at the size and pause the last batch left: a stream's
  // next batch meets the same values. The table is made on the column's
  // second distinct fingerprint.
  const ColumnIndex::BatchHints& hints = index_.batch_hints(id);
  c.seen = internal::RepeatFilter<internal::SeenItems>(
      internal::SeenItems(kLastSeenLog2Capacity, process_text_key().k1, hints.seen_log2_capacity),
      kSeenPolicy, hints.seen_state);
  c.keeps_every_item = c.seen.is_paused();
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
  for (Column& c : columns_) {
    ColumnIndex::BatchHints& hints = index_.batch_hints(c.id);
    // The fingerprints that passed while the memory was paused run its
    // pause down (the first and those asked about are counted apart).
    const std::uint64_t kept = c.total_count - c.null_count;
    const std::uint64_t asked = c.looked_up + (c.has_items ? 1 : 0);
    if (c.seen.is_paused() && kept > asked) {
      c.seen.pass_without_looking(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(kept - asked, UINT32_MAX)));
    }
    hints.seen_state = c.seen.state();
    const unsigned log2_capacity = c.seen.memory().log2_capacity();
    if (log2_capacity != 0) hints.seen_log2_capacity = static_cast<std::uint8_t>(log2_capacity);
  }
}

void ColumnBatch::keep_looked_up_item(Column& c, std::uint32_t column, std::uint64_t fingerprint) {
  if (!c.has_items) {
    // A column's first item needs no table: most columns of a one-record
    // call get no second.
    c.has_items = true;
    c.first_item = fingerprint;
    push_item(c, column, fingerprint);
    return;
  }
  if (fingerprint == c.first_item) return;
  if (c.looked_up++ == 0) {
    if (columns_.size() > kLastWideColumns) {
      // In a batch this wide, each column's table would be out of cache
      // at each of its values, costing more than the sketch insertions it
      // saves; the sketch still drops the column's repeats a block at a
      // time when it sorts their codes.
      c.keeps_every_item = true;
      push_item(c, column, fingerprint);
      return;
    }
    c.seen.is_repeat(c.first_item);
  }
  const bool repeat = c.seen.is_repeat(fingerprint);
  // Judged too rare to look for: the rest of the batch goes without.
  if (c.seen.is_paused()) c.keeps_every_item = true;
  if (!repeat) push_item(c, column, fingerprint);
}

}  // namespace vorel
