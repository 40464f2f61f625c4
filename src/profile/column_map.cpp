#include "profile/column_map.h"

#include <sched.h>

#include <thread>

namespace vorel {

namespace {

unsigned available_processors() {
  // The processors this process may run on, which a container or a CPU
  // affinity mask can make fewer than the machine has.
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

std::size_t shard_count_for(unsigned processors) {
  const std::size_t wanted = 4 * std::size_t{processors == 0 ? 1u : processors};
  return std::bit_ceil(wanted);
}

std::size_t process_shard_count() {
  // Computed once; every map of the process, before and after any flush,
  // has the same number of shards.
  static const std::size_t count = shard_count_for(available_processors());
  return count;
}

ColumnMap::ColumnMap(const ProfileKeys& keys, std::size_t shard_count)
    : keys_(keys),
      shards_(shard_count),
      shard_shift_(64 - static_cast<unsigned>(std::countr_zero(shard_count))) {}

ColumnMap::Record ColumnMap::find(std::string_view name, std::uint64_t hash) const {
  const Shard& shard = shard_for(hash);
  std::shared_lock<std::shared_mutex> lock(shard.lock);
  if (shard.table.empty()) return nullptr;
  auto it = shard.table.find(internal::HashedName{name, hash});
  return it == shard.table.end() ? nullptr : it->second;
}

ColumnMap::~ColumnMap() {
  // Freeing a record reads its entry, the record and its sketch's tables,
  // each where it was made: for thousands of columns, the entry six ahead,
  // the record four ahead and the tables of the one two ahead are asked
  // for, each once the step before it has had time to arrive. A record
  // still held elsewhere is only let go here, not freed.
  for (Shard& shard : shards_) {
    const auto end = shard.table.end();
    auto advance = [&end](auto it, int steps) {
      for (int k = 0; k < steps && it != end; ++k) ++it;
      return it;
    };
    auto tables = advance(shard.table.begin(), 2);
    auto records = advance(tables, 2);
    auto entries = advance(records, 2);
    for (auto it = shard.table.begin(); it != end; ++it) {
      if (entries != end && ++entries != end) __builtin_prefetch(&*entries);
      if (records != end && ++records != end) records->second->prefetch();
      if (tables != end && ++tables != end && tables->second.use_count() == 1) {
        tables->second->prefetch_storage();
      }
      it->second.reset();
    }
  }
}

void ColumnMap::reserve_more(std::size_t count) {
  // Names spread evenly over the shards give each count / shards; a
  // quarter more covers a shard's usual excess over the mean.
  const std::size_t each = count / shards_.size();
  const std::size_t room = each + each / 4 + 8;
  for (Shard& shard : shards_) {
    std::unique_lock<std::shared_mutex> lock(shard.lock);
    shard.table.reserve(shard.table.size() + room);
  }
}

std::size_t ColumnMap::size() const {
  std::size_t total = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard.lock);
    total += shard.table.size();
  }
  return total;
}

}  // namespace vorel
