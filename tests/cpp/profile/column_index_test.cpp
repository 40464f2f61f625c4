#include "profile/column_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "profile/profile_test_support.h"

namespace vorel {
namespace {

using testing_support::test_keys;

TEST(ColumnIndex, EachNameGetsOneIdInOrderOfFirstSight) {
  // Exact bytes, never normalised; enough names to grow the table a few
  // times; a name met again through another buffer keeps its id.
  std::vector<std::string> names = {
      "a",
      "A",
      "",
      "\xC3\xA9",   // U+00E9 precomposed
      "e\xCC\x81",  // e + U+0301 combining: another name
      std::string("a\0b", 3),
  };
  for (int i = 0; i < 500; ++i) names.push_back("col" + std::to_string(i));
  // Room made up front (for fewer names, as many, more) changes no id.
  for (const std::size_t reserved :
       {std::size_t{0}, std::size_t{10}, names.size(), std::size_t{5000}}) {
    SCOPED_TRACE(reserved);
    ColumnIndex index;
    index.reserve(reserved);
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_EQ(index.intern(names[i]), i) << names[i];
    }
    EXPECT_EQ(index.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string copy = names[i];
      ASSERT_EQ(index.intern(copy), i) << names[i];
      ASSERT_EQ(index.name(static_cast<std::uint32_t>(i)), names[i]);
    }
    EXPECT_EQ(index.size(), names.size());
  }
}

TEST(ColumnIndex, RecordsComeFromTheMapItIsGiven) {
  auto first = std::make_shared<ColumnMap>(test_keys(), 4);
  auto second = std::make_shared<ColumnMap>(test_keys(), 4);
  // A record already in the map is taken, not replaced.
  const ColumnMap::Record present = first->find_or_insert("present", testing_support::make_stats);
  ColumnIndex index;
  const std::uint32_t x = index.intern("x");
  const std::uint32_t p = index.intern("present");

  ColumnStats& in_first = index.record_in(first, x);
  EXPECT_EQ(&in_first, first->find("x").get());
  EXPECT_EQ(&index.record_in(first, x), &in_first);  // created once
  EXPECT_EQ(&index.record_in(first, p), present.get());
  EXPECT_EQ(first->size(), 2u);

  // Bound to another map (after a flush): that map's records.
  ColumnStats& in_second = index.record_in(second, x);
  EXPECT_EQ(&in_second, second->find("x").get());
  EXPECT_NE(&in_second, &in_first);
  EXPECT_EQ(second->find("present"), nullptr);
  EXPECT_EQ(first->size(), 2u);
  // And back: the first map's record is found again, not made anew.
  EXPECT_EQ(&index.record_in(first, x), &in_first);
}

TEST(ColumnIndex, BatchMemoriesGoToABoundedNumberOfColumnsPerMap) {
  // However many columns a profiler meets, at most 256 of a bound map get a
  // memory of known items (each up to 64 KB); a column that has one keeps
  // being asked, and a new map starts the count again.
  ColumnIndex index;
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(index.intern("c" + std::to_string(i)));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto map = std::make_shared<ColumnMap>(test_keys(), 4);
    int asked = 0;
    for (const std::uint32_t id : ids) {
      ColumnStats& record = index.record_in(map, id);
      asked += index.ask_batch_known_items(id, record, 100) != nullptr;
    }
    EXPECT_EQ(asked, 256);
    EXPECT_NE(index.ask_batch_known_items(ids[0], index.record_in(map, ids[0]), 100), nullptr);
    EXPECT_EQ(index.ask_batch_known_items(ids[299], index.record_in(map, ids[299]), 100), nullptr);
    index.unbind();
  }
}

TEST(ColumnIndex, KeepsItsBoundMapAliveUntilUnbindOrClear) {
  for (const bool by_clear : {false, true}) {
    SCOPED_TRACE(by_clear ? "clear" : "unbind");
    ColumnIndex index;
    auto map = std::make_shared<ColumnMap>(test_keys(), 4);
    const std::weak_ptr<ColumnMap> watch = map;
    index.record_in(map, index.intern("kept")).add_counts(3, 1);
    map.reset();
    ASSERT_FALSE(watch.expired());  // the index still holds it
    EXPECT_EQ(watch.lock()->find("kept")->total_count(), 3u);
    EXPECT_GT(index.memory_bytes(), 0u);
    if (by_clear) {
      index.clear();
      EXPECT_EQ(index.size(), 0u);
      EXPECT_EQ(index.memory_bytes(), 0u);
      EXPECT_EQ(index.intern("other"), 0u);  // ids start again
    } else {
      index.unbind();
      EXPECT_EQ(index.size(), 1u);  // names stay
      EXPECT_EQ(index.intern("kept"), 0u);
    }
    EXPECT_TRUE(watch.expired());
  }
}

}  // namespace
}  // namespace vorel
