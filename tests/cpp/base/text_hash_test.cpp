#include "base/text_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/sip_hash.h"

namespace vorel {
namespace {

TEST(TextHash, IsKeyedPerProcess) {
  // SipHash-1-3 under the process's own random key, never under a key known
  // outside (such as all zeros).
  const HashKey key = process_text_key();
  EXPECT_EQ(process_text_key(), key);
  EXPECT_NE(key, (HashKey{0, 0}));
  for (std::string_view text : {"", "x", "total_count", "a longer text of some forty bytes"}) {
    EXPECT_EQ(text_hash(text), sip_hash13_bytes(key, text));
    EXPECT_NE(text_hash(text), sip_hash13_bytes(HashKey{0, 0}, text));
  }
}

TEST(TextHash, DependsOnTheBytesAlone) {
  // Equal bytes hash alike wherever they live; bytes are never normalised.
  const std::string buffer = "abcab";
  const std::string other = "ab";
  EXPECT_EQ(text_hash(std::string_view(buffer.data(), 2)), text_hash(other));
  EXPECT_EQ(text_hash(std::string_view(buffer.data() + 3, 2)), text_hash(other));
  EXPECT_NE(text_hash(std::string_view(buffer.data(), 3)), text_hash(other));
  const struct {
    std::string_view a, b;
  } different[] = {
      {"a", "A"},
      {"\xC3\xA9", "e\xCC\x81"},  // U+00E9 precomposed and decomposed
      {std::string_view("a\0b", 3), "a"},
      {"", std::string_view("\0", 1)},
  };
  for (const auto& d : different) {
    SCOPED_TRACE(testing::PrintToString(d.a) + " vs " + testing::PrintToString(d.b));
    EXPECT_NE(text_hash(d.a), text_hash(d.b));
  }
}

}  // namespace
}  // namespace vorel
