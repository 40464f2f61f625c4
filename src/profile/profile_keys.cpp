/*
 * Derives every key of a profile from one root. Each key is two SipHash-1-3 outputs under the
 * root, one over a purpose text ending in '0' and one over it ending in '1'. Sketch keys are
 * hashed once more by column name, and the key check is one hash of a fixed text.
 */
#include "profile/profile_keys.h"

#include "base/sip_hash.h"

namespace vorel {
namespace {

// A key derived from `root` for the use named `purpose`: two SipHash-1-3
// outputs under the root, of the purpose followed by the word's number.
HashKey derive_key(HashKey root, std::string_view purpose) {
  char text[64];
  // A purpose longer than 63 bytes is cut to 63, which leaves the last byte free for the word's
  // digit.
  const std::size_t n = purpose.copy(text, sizeof text - 1);
  text[n] = '0';
  const std::uint64_t k0 = sip_hash13_bytes(root, std::string_view(text, n + 1));
  text[n] = '1';
  const std::uint64_t k1 = sip_hash13_bytes(root, std::string_view(text, n + 1));
  return HashKey{k0, k1};
}

}  // namespace

// Only derived keys are kept; the root itself is not stored.
ProfileKeys::ProfileKeys(HashKey root, bool is_chosen)
    : text_key_(derive_key(root, "vorel text fingerprint ")),
      integer_key_(derive_key(root, "vorel integer fingerprint ")),
      item_k0_key_(derive_key(root, "vorel sketch item k0 ")),
      item_k1_key_(derive_key(root, "vorel sketch item k1 ")),
      salt_k0_key_(derive_key(root, "vorel sketch salt k0 ")),
      salt_k1_key_(derive_key(root, "vorel sketch salt k1 ")),
      key_check_(sip_hash13_bytes(root, "vorel key check")),
      is_chosen_(is_chosen) {}

ProfileKeys ProfileKeys::drawn() { return ProfileKeys(random_hash_key(), false); }

ProfileKeys ProfileKeys::from_root(HashKey root) { return ProfileKeys(root, true); }

SketchKeys ProfileKeys::sketch_keys(std::string_view column_name) const {
  // Each of the four words comes from its own derived key, so one name always gives the same
  // sketch keys.
  return SketchKeys{
      HashKey{sip_hash13_bytes(item_k0_key_, column_name),
              sip_hash13_bytes(item_k1_key_, column_name)},
      HashKey{sip_hash13_bytes(salt_k0_key_, column_name),
              sip_hash13_bytes(salt_k1_key_, column_name)},
  };
}

}  // namespace vorel
