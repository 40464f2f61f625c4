/*
 * Checks ProbeTable over slots whose key 0 marks them empty, under three hash functions that range
 * from well spread to one hash for every key. Callers pass a key's hash to insert, find and
 * insert_if_absent, and a predicate to pick the matching slot. The traits give the table is_empty
 * and hash_of. The cases cover growth kept at most three quarters full, reserve, for_each, clear
 * and release.
 */
#include "base/probe_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace vorel::internal {
namespace {

// A key and its value; key 0 marks an empty slot.
struct Slot {
  std::uint64_t key;
  std::uint64_t value;
};

// Hashes keys by a function the case picks, so that one case spreads them
// and another piles them into long probe runs.
struct Traits {
  // Set per case from kHashes. hash_of applies it to a stored slot's key.
  std::uint64_t (*hash)(std::uint64_t key) = nullptr;
  // The tests' keys start at 1, since a zero key reads as an empty slot.
  static bool is_empty(const Slot& slot) { return slot.key == 0; }
  std::uint64_t hash_of(const Slot& slot) const { return hash(slot.key); }
};

using Table = ProbeTable<Slot, Traits>;

std::uint64_t spread(std::uint64_t key) { return key * 0xD6E8FEB86659FD93ULL; }
// Keys 0 to 15 share one hash, 16 to 31 the next, and so on.
std::uint64_t sixteen_keys_a_hash(std::uint64_t key) { return key / 16; }
// Every key gets the same hash, the worst case for probing.
std::uint64_t one_hash_for_all(std::uint64_t) { return 42; }

const struct {
  const char* label;
  std::uint64_t (*hash)(std::uint64_t key);
} kHashes[] = {
    {"spread", spread},
    {"sixteen keys a hash", sixteen_keys_a_hash},
    {"one hash for all", one_hash_for_all},
};

// Looks a key up by the case's hash and a predicate on the stored key. It returns null when the
// key is absent.
Slot* find(Table& table, std::uint64_t key) {
  return table.find(table.traits().hash(key), [key](const Slot& slot) { return slot.key == key; });
}

// Stores each key with the value key*3, which the checks read back.
void insert(Table& table, std::uint64_t key) {
  table.insert(table.traits().hash(key), Slot{key, key * 3});
}

TEST(ProbeTable, FindsWhatWasInsertedAcrossGrowth) {
  for (const auto& h : kHashes) {
    SCOPED_TRACE(h.label);
    Table table(Traits{h.hash});
    EXPECT_EQ(table.capacity(), 0u);  // nothing allocated before the first
    // Both colliding hashes give 1 and 2 the same hash (1/16 and 2/16 are both 0). These runs take
    // 300 keys instead of 3000, since every lookup walks a shared run.
    const std::uint64_t count = h.hash(1) == h.hash(2) ? 300 : 3000;
    for (std::uint64_t key = 1; key <= count; ++key) {
      const std::size_t capacity = table.capacity();
      insert(table, key);
      ASSERT_EQ(table.size(), key);
      // The load never passes three quarters: 4*size must stay within 3*capacity.
      ASSERT_LE(4 * table.size(), 3 * table.capacity());
      if (table.capacity() != capacity) {
        // Just grown: everything placed before is found at its new place.
        for (std::uint64_t earlier = 1; earlier <= key; ++earlier) {
          const Slot* slot = find(table, earlier);
          ASSERT_NE(slot, nullptr) << earlier;
          ASSERT_EQ(slot->value, earlier * 3);
        }
      }
    }
    for (std::uint64_t key = 1; key <= count; ++key) {
      const Slot* slot = find(table, key);
      ASSERT_NE(slot, nullptr) << key;
      EXPECT_EQ(slot->key, key);
      EXPECT_EQ(slot->value, key * 3);
    }
    // The table's memory is its slot array alone.
    EXPECT_EQ(table.memory_bytes(), table.capacity() * sizeof(Slot));
  }
}

TEST(ProbeTable, MissesWhatWasNotInserted) {
  for (const auto& h : kHashes) {
    SCOPED_TRACE(h.label);
    Table table(Traits{h.hash});
    EXPECT_EQ(find(table, 7), nullptr);  // unallocated
    // Only even keys go in, so every odd key and a far one must miss, even when all keys share one
    // hash.
    for (std::uint64_t key = 2; key <= 400; key += 2) insert(table, key);
    for (std::uint64_t key = 1; key <= 401; key += 2) {
      ASSERT_EQ(find(table, key), nullptr) << key;
    }
    EXPECT_EQ(find(table, 1'000'000), nullptr);
  }
}

TEST(ProbeTable, InsertIfAbsentStoresEachKeyOnceAndKeepsTheFirstValue) {
  // Keys revisited in runs and at random, across growth and reserved room.
  for (const auto& h : kHashes) {
    for (const std::size_t reserved : {std::size_t{0}, std::size_t{500}}) {
      SCOPED_TRACE(h.label);
      SCOPED_TRACE(reserved);
      Table table(Traits{h.hash});
      table.reserve(reserved);
      const std::size_t reserved_capacity = table.capacity();
      EXPECT_LE(4 * reserved, 3 * reserved_capacity);
      std::map<std::uint64_t, std::uint64_t> expected;
      std::uint64_t state = 7;
      for (int i = 0; i < 2000; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::uint64_t key = 1 + (state >> 33) % 400;
        const bool stored = table.insert_if_absent(
            h.hash(key), Slot{key, state}, [key](const Slot& slot) { return slot.key == key; });
        // std::map::emplace keeps the first value and reports whether the key was new, which is
        // the answer insert_if_absent must give. The stored value, the state when the key was
        // first seen, is checked at the end.
        ASSERT_EQ(stored, expected.emplace(key, state).second) << key;
        ASSERT_EQ(table.size(), expected.size());
        ASSERT_LE(4 * table.size(), 3 * table.capacity());
      }
      // Reserving 500 gives 1024 slots, because 512 holds only 384 at 3/4 load. That is room for
      // all 400 possible keys, so no growth may happen.
      if (reserved >= expected.size()) {
        EXPECT_EQ(table.capacity(), reserved_capacity);
      }
      for (const auto& [key, value] : expected) {
        const Slot* slot = find(table, key);
        ASSERT_NE(slot, nullptr) << key;
        EXPECT_EQ(slot->value, value) << key;
      }
    }
  }
}

TEST(ProbeTable, ReserveReachesTheCapacityOfDoublingInOneStep) {
  // reserve makes the table the doublings of single inserts would reach: the
  // smallest power of two from 8 up, past the current one, that holds the
  // count at most 3/4 full; never smaller, and the entries stay findable.
  const struct {
    std::size_t entries_before;
    std::size_t reserved;
    std::size_t capacity;
  } cases[] = {
      {0, 0, 0},    {0, 1, 8},     {0, 6, 8},        {0, 7, 16}, {0, 100, 256},
      {0, 96, 128}, {0, 97, 256},  {5, 3, 8},        {5, 7, 16}, {5, 100, 256},
      {40, 20, 64}, {40, 49, 128}, {40, 1000, 2048},
  };
  for (const auto& h : kHashes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(h.label);
      SCOPED_TRACE(c.entries_before);
      SCOPED_TRACE(c.reserved);
      Table table(Traits{h.hash});
      for (std::uint64_t key = 1; key <= c.entries_before; ++key)
        table.insert(h.hash(key), Slot{key, key * 3});
      // Reserve counts total entries, not added ones. 40 entries already fill 64 slots. Reserving
      // 49 needs 4*49 = 196 > 3*64 = 192, giving 128, while reserving 20 leaves 64. Reserving 7
      // from empty needs 16, since 8 slots hold only 6.
      table.reserve(c.reserved);
      EXPECT_EQ(table.capacity(), c.capacity);
      ASSERT_EQ(table.size(), c.entries_before);
      for (std::uint64_t key = 1; key <= c.entries_before; ++key) {
        const Slot* slot = find(table, key);
        ASSERT_NE(slot, nullptr) << key;
        EXPECT_EQ(slot->value, key * 3) << key;
      }
    }
  }
}

TEST(ProbeTable, ForEachVisitsEveryEntryOnce) {
  for (const auto& h : kHashes) {
    SCOPED_TRACE(h.label);
    Table table(Traits{h.hash});
    std::map<std::uint64_t, int> visits;
    table.for_each([&](const Slot& slot) { ++visits[slot.key]; });
    EXPECT_TRUE(visits.empty());
    // Keys are multiples of 1,000,003, so a stray slot visited would fail the modulo check, and
    // the value key*3 shows that key and value stayed paired.
    for (std::uint64_t key = 1; key <= 200; ++key) insert(table, key * 1'000'003);
    table.for_each([&](const Slot& slot) {
      ++visits[slot.key];
      EXPECT_EQ(slot.value, slot.key * 3);
    });
    ASSERT_EQ(visits.size(), 200u);
    for (const auto& [key, times] : visits) {
      EXPECT_EQ(key % 1'000'003, 0u);
      EXPECT_EQ(times, 1) << key;
    }
  }
}

TEST(ProbeTable, ClearKeepsTheStorageReleaseGivesItBack) {
  for (const auto& h : kHashes) {
    SCOPED_TRACE(h.label);
    Table table(Traits{h.hash});
    for (std::uint64_t key = 1; key <= 100; ++key) insert(table, key);
    const std::size_t capacity = table.capacity();
    ASSERT_GT(capacity, 0u);

    // clear drops the entries but keeps the slot array, and the table stays usable.
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.capacity(), capacity);
    EXPECT_EQ(find(table, 1), nullptr);
    int visited = 0;
    table.for_each([&](const Slot&) { ++visited; });
    EXPECT_EQ(visited, 0);
    insert(table, 5);
    ASSERT_NE(find(table, 5), nullptr);
    EXPECT_EQ(find(table, 6), nullptr);

    // release frees the slot array. Later inserts allocate again from nothing.
    table.release();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.capacity(), 0u);
    EXPECT_EQ(table.memory_bytes(), 0u);
    EXPECT_EQ(find(table, 5), nullptr);
    for (std::uint64_t key = 1; key <= 20; ++key) insert(table, key);
    EXPECT_EQ(table.size(), 20u);
    for (std::uint64_t key = 1; key <= 20; ++key) EXPECT_NE(find(table, key), nullptr) << key;
  }
}

}  // namespace
}  // namespace vorel::internal
