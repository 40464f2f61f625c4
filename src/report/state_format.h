// state_format: the byte layout of a profile state, version 1: what
// Profiler.flush_state() returns and Profiler.merge_state() reads.
//
// A state carries every column of a profile with what a merge needs: the
// counts, the extremes and the contents of the sketch, so that the profiles
// of a dataset's parts, made under one hash key in any process on any
// machine, merge into exactly the profile of the whole. The key itself is
// never written; its key check (ProfileKeys::key_check) tells keys apart.
// docs/state-format.md describes the same layout for readers in other
// languages, with a whole state worked through byte by byte.
//
// Integers of fixed size are little-endian; "LEB128" is unsigned LEB128
// (seven bits a byte, least significant group first, the top bit set on
// every byte but the last) in its shortest form, so a state has exactly one
// encoding.
//
//   offset  bytes  field
//   0       4      magic          89 56 52 4C ("\x89VRL")
//   4       1      version        1
//   5       1      flags          bit 0: the profiler's key was chosen by
//                                 its caller (Profiler.with_hash_key); the
//                                 other bits 0
//   6       8      key check      ProfileKeys::key_check, u64
//   14      8      length         the whole state's length in bytes,
//                                 checksum included, u64
//   22      1+     column count   LEB128
//   ...            the columns, one after another:
//                    name length  LEB128, then that many bytes of UTF-8
//                    total count  LEB128, at least 1
//                    null count   LEB128, at most the total count
//                    shape        1 byte: bit 0 min present, bit 1 max
//                                 present, bit 2 dense; the other bits 0
//                    min          8 bytes, the double's bit pattern; only
//                                 with shape bit 0 (absent means +inf)
//                    max          8 bytes, likewise; only with shape bit 1
//                                 (absent means -inf)
//                    sketch       sparse (shape bit 2 clear): the code
//                                 count, LEB128, then each code's
//                                 difference from the one before it (the
//                                 first from 0), LEB128: the sketch's own
//                                 sparse list, at most 13,107 bytes;
//                                 dense (bit 2 set): the 16,384 registers,
//                                 packed six bits each (register_words.h),
//                                 12,288 bytes
//   length-4  4    checksum       CRC-32 (base/crc32.h) of every byte
//                                 before it, u32
//
// So a dense column takes 12,288 bytes plus its name and at most 38 more,
// against the 13,108 bytes of its registers in memory.
//
// Worked example: a profiler made with Profiler.with_hash_key(bytes(16))
// (sixteen zero bytes) that saw the one record {"a": 1}, 53 bytes:
//
//   89 56 52 4C  01  01                magic, version 1, key chosen
//   F6 08 39 5F 9E 69 10 EA            key check 0xEA10699E5F3908F6
//   35 00 00 00 00 00 00 00            length 53
//   01                                 one column
//   01 61  01  00  03                  name "a", total 1, nulls 0, min and
//                                      max present, sparse
//   00 00 00 00 00 00 F0 3F  (twice)   min 1.0, max 1.0
//   01  F6 FA FE 0D                    one code, 29,343,094 (the short code
//                                      of 1.0's hash: register 7,163, rank 1)
//   08 E3 7B EE                        CRC-32 0xEE7BE308
//
// What a reader refuses (state_reader.h): another magic, another version,
// fewer bytes than the length says ("truncated"), more, a checksum that
// does not match, and then anything that no profile gives: unknown flag or
// shape bits, a LEB128 that is not the shortest, a name that is not UTF-8
// or comes twice, a column of no values, more nulls than values, a NaN
// extreme, a present minimum of +inf or maximum of -inf, a minimum above
// the maximum,
// extremes or a sketch without non-null values or the reverse, sparse codes
// that are not ascending codes of the sketch or that would be dense,
// registers above the largest rank, more distinct codes or non-zero
// registers than non-null values, and bytes after the last column.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorel {
namespace state_format {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0x89, 'V', 'R', 'L'};
inline constexpr std::uint8_t kVersion = 1;

inline constexpr std::size_t kVersionOffset = 4;
inline constexpr std::size_t kFlagsOffset = 5;
inline constexpr std::size_t kKeyCheckOffset = 6;
inline constexpr std::size_t kLengthOffset = 14;
inline constexpr std::size_t kColumnsOffset = 22;
inline constexpr std::size_t kChecksumBytes = 4;
// The shortest state: no column (a count of one byte, 0).
inline constexpr std::size_t kEmptyStateBytes = kColumnsOffset + 1 + kChecksumBytes;
static_assert(kEmptyStateBytes == 27);

// Flags.
inline constexpr std::uint8_t kKeyChosen = 1u << 0;

// Shape bits of a column.
inline constexpr std::uint8_t kMinPresent = 1u << 0;
inline constexpr std::uint8_t kMaxPresent = 1u << 1;
inline constexpr std::uint8_t kDense = 1u << 2;
inline constexpr std::uint8_t kShapeBits = kMinPresent | kMaxPresent | kDense;

// The fewest bytes a column takes: a name length of 0, the two counts, the
// shape and a sparse code count of one byte each.
inline constexpr std::size_t kSmallestColumnBytes = 5;

// The most bytes of a shortest LEB128 for a 64-bit value.
inline constexpr std::size_t kMaxLeb128Bytes = 10;

}  // namespace state_format
}  // namespace vorel
