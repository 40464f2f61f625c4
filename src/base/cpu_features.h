// cpu_features: which wider instruction sets this processor and system run.
//
// One wheel runs everywhere, so the forms of a hot loop that need AVX2 or
// AVX-512 are compiled beside the portable one and picked at run time. A
// set counts only if the processor has it and the system saves its
// registers across context switches (the XCR0 bits), as the manuals ask.
//
// Read once per process; safe from any thread.
#pragma once

namespace vorel {
namespace internal {

// AVX2 (four 64-bit lanes).
bool cpu_runs_avx2();
// AVX-512F with VL: the AVX-512 instructions, rotates among them, on 256-bit
// registers too.
bool cpu_runs_avx512vl();

}  // namespace internal
}  // namespace vorel
