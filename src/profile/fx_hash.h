// fx_hash: the unkeyed FxHash of a byte string followed by the terminator
// byte 0xFF.
//
// Used to place column names in the column map, to key rows and report maps,
// and (with one extra step, see ColumnStats) to fingerprint string values.
// It is cheap and deterministic, not collision resistant: nothing here relies
// on it against an adversary, since names are compared by their bytes.
//
// One step with a word w:  h = (rotl(h, 5) ^ w) * 0x517cc1b727220a95.
// The input is read as little-endian 8-byte words, then a 4-, 2- and 1-byte
// tail as needed, then one step with 0xFF. Reference values:
//   fx_hash("")            == 0x2b44f56ffae88a6b
//   fx_hash("a")           == 0xaa44c3c5b8e22aff
//   fx_hash("abc")         == 0x32061e1b06958893
//   fx_hash("total_count") == 0x2d1ccd2169641d1b
// Pure function; safe from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vorel {

inline constexpr std::uint64_t kFxMultiplier = 0x517cc1b727220a95ULL;

constexpr std::uint64_t fx_step(std::uint64_t h, std::uint64_t word) {
  return (std::rotl(h, 5) ^ word) * kFxMultiplier;
}

namespace internal {

inline std::uint64_t load_le(const char* p, std::size_t n) {
  // Assembles the word byte by byte so the result is little-endian on any
  // host; compilers fold this into a single load on little-endian machines.
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return w;
}

}  // namespace internal

// FxHash over the bytes only, without the terminator step.
inline std::uint64_t fx_hash_bytes(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t h = 0;
  while (n >= 8) {
    std::uint64_t w;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&w, p, 8);
    } else {
      w = internal::load_le(p, 8);
    }
    h = fx_step(h, w);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    h = fx_step(h, internal::load_le(p, 4));
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    h = fx_step(h, internal::load_le(p, 2));
    p += 2;
    n -= 2;
  }
  if (n >= 1) h = fx_step(h, static_cast<unsigned char>(*p));
  return h;
}

inline std::uint64_t fx_hash(std::string_view bytes) {
  return fx_step(fx_hash_bytes(bytes), 0xFF);
}

// Hasher for standard containers keyed by names.
struct FxHasher {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(fx_hash(s));
  }
};

}  // namespace vorel
