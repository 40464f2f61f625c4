// crc32: the CRC-32 of a byte string, as zlib, gzip, PNG and Python's
// zlib.crc32 compute it.
//
// The checksum of a saved profile (report/state_format.h): it catches
// corruption in storage or transfer, so that a damaged state is refused
// rather than merged. It is no defence against someone who changes a state
// on purpose: anyone can compute it.
//
// The reflected CRC-32 of ISO-HDLC: polynomial 0x04C11DB7 (reversed
// 0xEDB88320), initial value and final XOR 0xFFFFFFFF. Check value:
// crc32("123456789") == 0xCBF43926. A CRC of 32 bits finds every error of
// up to three flipped bits and every burst of up to 32 bits in the lengths
// a state has, and misses random damage with probability 2^-32.
//
// Computed eight bytes at a time with eight tables of 256 entries
// ("slicing-by-8", Kounavis and Berry, "A Systematic Approach to Building
// High Performance Software-Based CRC Generators", ISCC 2005), about one
// byte per cycle; or with carry-less multiplication (PCLMULQDQ) folding 64
// bytes per step where the processor has it ("Fast CRC Computation for
// Generic Polynomials Using PCLMULQDQ Instruction", Intel, 2009), several
// bytes per cycle. Both give the same value.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorel {

// The CRC-32 of `bytes`, continuing from `crc`, the CRC-32 of the bytes
// before them (0 for none): crc32(b, crc32(a)) == crc32(a followed by b).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

namespace internal {

// The two forms behind crc32, for the tests: every form gives the same
// value. The folding form takes the table form where the processor lacks
// PCLMULQDQ or the build left it out.
std::uint32_t crc32_tables(std::span<const std::uint8_t> bytes, std::uint32_t crc);
std::uint32_t crc32_folding(std::span<const std::uint8_t> bytes, std::uint32_t crc);
bool crc32_folding_available();

}  // namespace internal
}  // namespace vorel
