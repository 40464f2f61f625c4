// Text of a finite double for the report: shortest round-trip digits with a
// fixed layout. PLACEHOLDER INTERFACE: the encoder implementation fills it in.
#pragma once

#include <cstddef>

namespace vorel {

inline constexpr std::size_t kFloatTextMax = 24;

// Writes the text of finite `x` to `out` (room for kFloatTextMax bytes) and
// returns its length.
std::size_t format_float(double x, char* out);

}  // namespace vorel
