#include "profile/profile_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "base/sip_hash.h"

namespace vorel {
namespace {

constexpr HashKey kRoot{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// Every 64-bit word a profile's keys are made of, for tests of their
// independence.
std::set<std::uint64_t> words_of(const ProfileKeys& keys,
                                 std::initializer_list<const char*> names) {
  std::set<std::uint64_t> words{keys.text_key().k0, keys.text_key().k1, keys.integer_key().k0,
                                keys.integer_key().k1, keys.key_check()};
  for (const char* name : names) {
    const SketchKeys s = keys.sketch_keys(name);
    words.insert({s.item.k0, s.item.k1, s.salt.k0, s.salt.k1});
  }
  return words;
}

TEST(ProfileKeys, DerivedFromTheRootByTheirPurpose) {
  // The derivation is part of saved profiles: two processes under one root
  // must agree on every key, so it is pinned here.
  const ProfileKeys keys = ProfileKeys::from_root(kRoot);
  EXPECT_TRUE(keys.is_chosen());
  EXPECT_EQ(keys.text_key(), (HashKey{sip_hash13_bytes(kRoot, "vorel text fingerprint 0"),
                                      sip_hash13_bytes(kRoot, "vorel text fingerprint 1")}));
  EXPECT_EQ(keys.integer_key(), (HashKey{sip_hash13_bytes(kRoot, "vorel integer fingerprint 0"),
                                         sip_hash13_bytes(kRoot, "vorel integer fingerprint 1")}));
  EXPECT_EQ(keys.key_check(), sip_hash13_bytes(kRoot, "vorel key check"));
  const HashKey item_k0{sip_hash13_bytes(kRoot, "vorel sketch item k0 0"),
                        sip_hash13_bytes(kRoot, "vorel sketch item k0 1")};
  const HashKey salt_k1{sip_hash13_bytes(kRoot, "vorel sketch salt k1 0"),
                        sip_hash13_bytes(kRoot, "vorel sketch salt k1 1")};
  EXPECT_EQ(keys.sketch_keys("carrier").item.k0, sip_hash13_bytes(item_k0, "carrier"));
  EXPECT_EQ(keys.sketch_keys("carrier").salt.k1, sip_hash13_bytes(salt_k1, "carrier"));
}

TEST(ProfileKeys, OneRootOneSetOfKeys) {
  const ProfileKeys a = ProfileKeys::from_root(kRoot);
  const ProfileKeys b = ProfileKeys::from_root(kRoot);
  EXPECT_EQ(a.text_key(), b.text_key());
  EXPECT_EQ(a.integer_key(), b.integer_key());
  EXPECT_EQ(a.key_check(), b.key_check());
  for (const char* name : {"", "a", "A", "a longer column name than sixteen bytes"}) {
    EXPECT_EQ(a.sketch_keys(name), b.sketch_keys(name)) << name;
  }
}

TEST(ProfileKeys, EveryKeyIsItsOwn) {
  // Words of different keys, of different columns, and of different roots
  // never coincide (2^-64 each); names that differ in one byte or in
  // trailing NULs are different columns.
  using namespace std::string_literals;
  const ProfileKeys a = ProfileKeys::from_root(kRoot);
  const ProfileKeys b = ProfileKeys::from_root(HashKey{kRoot.k0 ^ 1, kRoot.k1});
  const std::set<std::uint64_t> words_a = words_of(a, {"", "a", "b", "ab"});
  EXPECT_EQ(words_a.size(), 5u + 4u * 4u);
  EXPECT_NE(a.sketch_keys("a"), a.sketch_keys("a\0"s));
  std::set<std::uint64_t> both = words_a;
  both.merge(words_of(b, {"", "a", "b", "ab"}));
  EXPECT_EQ(both.size(), 2 * words_a.size());
  EXPECT_NE(a.key_check(), b.key_check());
}

TEST(ProfileKeys, DrawnRootsAreRandomAndNotChosen) {
  const ProfileKeys a = ProfileKeys::drawn();
  const ProfileKeys b = ProfileKeys::drawn();
  EXPECT_FALSE(a.is_chosen());
  EXPECT_NE(a.key_check(), b.key_check());  // two 128-bit draws
  EXPECT_NE(a.sketch_keys("x"), b.sketch_keys("x"));
}

}  // namespace
}  // namespace vorel
