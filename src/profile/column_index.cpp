#include "profile/column_index.h"

#include <algorithm>
#include <memory>

#include "base/text_hash.h"

namespace vorel {

std::uint32_t ColumnIndex::intern(std::string_view name) {
  const std::uint64_t hash = text_hash(name);
  const IdSlot* found = by_name_.find(hash, [&](const IdSlot& slot) {
    return slot.hash == hash && entries_[slot.id_plus_one - 1].name == name;
  });
  if (found != nullptr) return found->id_plus_one - 1;
  const auto id = static_cast<std::uint32_t>(entries_.size());
  batch_slots_.emplace_back();
  entries_.push_back(
      Entry{std::string(name), hash, nullptr, new_known_items(), new_batch_known_items(), {}});
  by_name_.insert(hash, IdSlot{hash, id + 1});
  name_bytes_ += name.size();
  return id;
}

void ColumnIndex::bind(ColumnMapRef map) {
  if (map == bound_) return;
  unbind();
  bound_ = std::move(map);
}

ColumnStats& ColumnIndex::find_record(const Entry& entry) {
  // As the column map asks: find under the shard's read lock, and on a
  // miss copy the name before find_or_insert takes the write lock. A name
  // short enough to be copied without allocating goes to find_or_insert
  // at once: its one write lock does what the read lock would.
  ColumnMap::Record record;
  if (entry.name.size() > kShortNameBytes) record = bound_->find(entry.name, entry.hash);
  if (!record) {
    const ColumnMap& map = *bound_;
    record =
        bound_->find_or_insert(entry.name, entry.hash, [&] { return map.make_record(entry.name); });
  }
  // The map keeps the record for as long as it lives, and bound_ keeps the
  // map.
  return *record;
}

ColumnIndex::KnownItems ColumnIndex::new_known_items() const {
  return KnownItems(internal::SeenItems(kKnownLog2Capacity, process_text_key().k1), kKnownPolicy);
}

ColumnIndex::BatchKnownItems ColumnIndex::new_batch_known_items() const {
  return BatchKnownItems(process_text_key().k0);
}

void ColumnIndex::unbind() {
  if (!bound_) return;
  for (Entry& entry : entries_) {
    entry.record = nullptr;
    // What the old map's sketches took says nothing about the next map's.
    entry.known = new_known_items();
    entry.batch_known = new_batch_known_items();
  }
  batch_memories_ = 0;
  bound_.reset();
}

void ColumnIndex::clear() {
  unbind();
  entries_.clear();
  entries_.shrink_to_fit();
  batch_slots_.clear();
  batch_slots_.shrink_to_fit();
  by_name_.release();
  name_bytes_ = 0;
}

std::size_t ColumnIndex::memory_bytes() const {
  std::size_t known_bytes = 0;
  for (const Entry& entry : entries_) {
    known_bytes += entry.known.memory().memory_bytes() + entry.batch_known.memory_bytes();
  }
  return entries_.capacity() * sizeof(Entry) + batch_slots_.capacity() * sizeof(BatchSlot) +
         by_name_.memory_bytes() + name_bytes_ + known_bytes;
}

}  // namespace vorel
