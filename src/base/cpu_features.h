// cpu_features: which wider instruction sets this processor and system run.
//
// One wheel runs everywhere, so the forms of a hot loop that need AVX2 or
// AVX-512 are compiled beside the portable one and picked at run time. A
// set counts only if the processor has it and the system saves its
// registers across context switches (the XCR0 bits), as the manuals ask.
//
// Read once per process; safe from any thread.
#pragma once

// Defined where the AVX2 and AVX-512 forms, and the CPUID check that picks
// among them, are compiled: x86-64 with GCC or Clang, unless the build asks
// for the portable forms alone (VOREL_PORTABLE). Elsewhere every form is the
// portable one and no wider instruction set counts as present.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(VOREL_PORTABLE)
#define VOREL_SIMD_FORMS 1
#endif

namespace vorel {
namespace internal {

// AVX2 (four 64-bit lanes).
bool cpu_runs_avx2();
// AVX-512F with VL: the AVX-512 instructions, rotates among them, on 256-bit
// registers too.
bool cpu_runs_avx512vl();
// PCLMULQDQ (carry-less multiplication) with SSE4.1, on 128-bit registers.
bool cpu_runs_pclmul();

}  // namespace internal
}  // namespace vorel
