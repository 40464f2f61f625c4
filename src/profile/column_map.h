// ColumnMap: the sharded concurrent map from column name to ColumnStats.
//
// Names are UTF-8 byte strings compared exactly, never normalised: "a" and
// "A", or two normalisations of one character, are different columns. The
// empty name is a valid column.
//
// A name's shard is picked from its text_hash h (keyed per process, so no
// set of names can be built that piles into one shard or one table slot):
// the log2(shard_count) bits directly below the top seven bits of h, that is
// (h << 7) >> shard_shift. The table inside the shard places the name by
// the same h (reduced to its bucket count), so a name is hashed once per
// lookup.
//
// A map belongs to one profile and carries its ProfileKeys, so that every
// record made for it (make_record) keys its sketch from the column's name
// under the profile's keys. It also counts the observe passes writing into
// it (ProfileStore::begin_pass), so that a flush can wait for them.
//
// Thread safety: every member may be called from any number of threads.
// Each shard has a reader/writer lock: find and for_each take it shared,
// find_or_insert takes it exclusive, and no call holds two shard locks. The
// map only grows; a record once inserted stays under its name for the map's
// life. Records are shared: a caller's reference keeps a record alive after
// the map itself is gone. The keys are fixed after construction.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text_hash.h"
#include "profile/column_stats.h"
#include "profile/profile_keys.h"

namespace vorel {

// The shard count for a machine with `processors` logical processors: the
// smallest power of two that is at least 4 per processor (zero counts as 1).
std::size_t shard_count_for(unsigned processors);

// The shard count of every map in this process, computed once from the
// processors available to the process.
std::size_t process_shard_count();

// The shard of a name hash among 2^(64 - shard_shift) shards.
constexpr std::size_t shard_index(std::uint64_t name_hash, unsigned shard_shift) {
  return static_cast<std::size_t>((name_hash << 7) >> shard_shift);
}

namespace internal {

// A name with its text_hash, so that a shard's table does not hash it again.
struct HashedName {
  std::string_view text;
  std::uint64_t hash;
};

struct ShardHasher {
  using is_transparent = void;
  std::size_t operator()(const HashedName& n) const noexcept {
    return static_cast<std::size_t>(n.hash);
  }
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(text_hash(s));
  }
};

struct ShardEqual {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
  bool operator()(const HashedName& a, const std::string& b) const noexcept { return a.text == b; }
  bool operator()(const std::string& a, const HashedName& b) const noexcept { return a == b.text; }
};

}  // namespace internal

class ColumnMap {
 public:
  using Record = std::shared_ptr<ColumnStats>;

  // An empty map of the profile with `keys`, with `shard_count` shards (a
  // power of two, at least 2); no table storage yet.
  explicit ColumnMap(const ProfileKeys& keys, std::size_t shard_count = process_shard_count());

  ColumnMap(const ColumnMap&) = delete;
  ColumnMap& operator=(const ColumnMap&) = delete;
  // Lets go of every record, then of the tables.
  ~ColumnMap();

  const ProfileKeys& keys() const { return keys_; }
  // A new record for column `name` of this map: empty, its sketch under the
  // profile's sketch_keys(name). The maker find_or_insert is given.
  Record make_record(std::string_view name) const {
    return std::make_shared<ColumnStats>(keys_.sketch_keys(name));
  }

  std::size_t shard_count() const { return shards_.size(); }
  unsigned shard_shift() const { return shard_shift_; }

  // A new reference to the record stored under `name`, or null.
  Record find(std::string_view name) const { return find(name, text_hash(name)); }
  // As above, with the name's text_hash already computed.
  Record find(std::string_view name, std::uint64_t name_hash) const;

  // A new reference to the record stored under `name_copy`. When the name is
  // absent, make() is called once, under the shard's write lock, and its
  // record is inserted under the copy; when present (another caller got
  // there first) the copy is dropped and make() is not called.
  template <class Maker>
  Record find_or_insert(std::string name_copy, Maker&& make) {
    const std::uint64_t hash = text_hash(name_copy);
    return find_or_insert(std::move(name_copy), hash, std::forward<Maker>(make));
  }
  // As above, with the name's text_hash already computed.
  template <class Maker>
  Record find_or_insert(std::string name_copy, std::uint64_t name_hash, Maker&& make);

  // Calls visit(name, record) once per entry: shards in index order, each
  // under its read lock while its entries are visited. `visit` must not call
  // back into this map's writers.
  template <class Visit>
  void for_each(Visit&& visit) const;

  // Number of columns; a racy snapshot under concurrent insertion.
  std::size_t size() const;

  // Makes room for about `count` more columns than the map holds, spread
  // over the shards as names spread, so that inserting them does not grow
  // the shards' tables on the way. Takes one shard's write lock at a time.
  void reserve_more(std::size_t count);

 private:
  using Table =
      std::unordered_map<std::string, Record, internal::ShardHasher, internal::ShardEqual>;

  // Aligned so that neighbouring shards' locks never share a cache line.
  struct alignas(64) Shard {
    mutable std::shared_mutex lock;
    Table table;  // guarded by lock
  };

  const Shard& shard_for(std::uint64_t hash) const {
    return shards_[shard_index(hash, shard_shift_)];
  }
  Shard& shard_for(std::uint64_t hash) { return shards_[shard_index(hash, shard_shift_)]; }

  friend class ProfileStore;

  const ProfileKeys keys_;
  std::vector<Shard> shards_;  // fixed at construction
  unsigned shard_shift_;       // 64 - log2(shard count)
  // Observe passes that began on this map and have not ended; only
  // ProfileStore counts them (see ProfileStore::begin_pass). On a line of
  // its own: every pass writes it, and lookups read the fields above.
  alignas(64) std::atomic<std::uint64_t> passes_{0};
};

// A counted reference to a map; the map lives until its last holder lets go.
using ColumnMapRef = std::shared_ptr<ColumnMap>;

template <class Maker>
ColumnMap::Record ColumnMap::find_or_insert(std::string name_copy, std::uint64_t hash,
                                            Maker&& make) {
  Shard& shard = shard_for(hash);
  std::unique_lock<std::shared_mutex> lock(shard.lock);
  const internal::HashedName key{name_copy, hash};
  if (auto it = shard.table.find(key); it != shard.table.end()) {
    return it->second;
  }
  Record record = std::forward<Maker>(make)();
  // Initialised before the lock is released, so a later find sees it whole.
  shard.table.emplace(std::move(name_copy), record);
  return record;
}

template <class Visit>
void ColumnMap::for_each(Visit&& visit) const {
  for (const Shard& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard.lock);
    // A table's entries and their records lie wherever they were made, so
    // a visit of thousands of columns would wait for memory at each: the
    // entry four visits ahead is asked for, and the record of the one two
    // visits ahead, whose entry was asked for two visits before.
    const auto end = shard.table.end();
    auto near = shard.table.begin();
    for (int k = 0; k < 2 && near != end; ++k) ++near;
    auto far = near;
    for (int k = 0; k < 2 && far != end; ++k) ++far;
    for (auto it = shard.table.begin(); it != end; ++it) {
      if (far != end) {
        ++far;
        if (far != end) __builtin_prefetch(&*far);
      }
      if (near != end) {
        ++near;
        if (near != end) near->second->prefetch();
      }
      visit(std::string_view(it->first), it->second);
    }
  }
}

}  // namespace vorel
