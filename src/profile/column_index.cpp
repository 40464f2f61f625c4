#include "profile/column_index.h"

#include <memory>

#include "profile/text_hash.h"

namespace vorel {

std::uint32_t ColumnIndex::intern(std::string_view name) {
  const std::uint64_t hash = text_hash(name);
  const IdSlot* found = by_name_.find(hash, [&](const IdSlot& slot) {
    return slot.hash == hash && entries_[slot.id_plus_one - 1].name == name;
  });
  if (found != nullptr) return found->id_plus_one - 1;
  const auto id = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(Entry{std::string(name), hash, nullptr, BatchSlot{}});
  by_name_.insert(hash, IdSlot{hash, id + 1});
  name_bytes_ += name.size();
  return id;
}

ColumnStats& ColumnIndex::record_in(const ColumnMapRef& map, std::uint32_t id) {
  if (map != bound_) {
    unbind();
    bound_ = map;
  }
  Entry& entry = entries_[id];
  if (entry.record == nullptr) {
    // As the column map asks: find under the shard's read lock, and on a
    // miss copy the name before find_or_insert takes the write lock.
    ColumnMap::Record record = map->find(entry.name, entry.hash);
    if (!record) {
      record = map->find_or_insert(entry.name, entry.hash,
                                   [] { return std::make_shared<ColumnStats>(); });
    }
    // The map keeps the record for as long as it lives, and bound_ keeps
    // the map.
    entry.record = record.get();
  }
  return *entry.record;
}

void ColumnIndex::unbind() {
  if (!bound_) return;
  for (Entry& entry : entries_) entry.record = nullptr;
  bound_.reset();
}

void ColumnIndex::clear() {
  unbind();
  entries_.clear();
  entries_.shrink_to_fit();
  by_name_.release();
  name_bytes_ = 0;
}

std::size_t ColumnIndex::memory_bytes() const {
  return entries_.capacity() * sizeof(Entry) + by_name_.memory_bytes() + name_bytes_;
}

}  // namespace vorel
