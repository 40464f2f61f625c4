#include "base/cpu_features.h"

#ifdef VOREL_SIMD_FORMS
#include <cpuid.h>
#endif

namespace vorel {
namespace internal {
namespace {

#ifdef VOREL_SIMD_FORMS

struct Features {
  bool avx2 = false;
  bool avx512vl = false;
  bool pclmul = false;
};

Features read_features() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  // 128-bit registers only: every x86-64 system saves them.
  f.pclmul = (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
  if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return f;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  // Bits 1 and 2: SSE and AVX state; 5 to 7: the opmasks and the upper
  // halves and upper sixteen of the 512-bit registers.
  const bool saves_ymm = (xcr0_low & 0x6) == 0x6;
  const bool saves_zmm = (xcr0_low & 0xE6) == 0xE6;
  if (!saves_ymm || __get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  f.avx2 = (b & bit_AVX2) != 0;
  f.avx512vl = saves_zmm && (b & bit_AVX512F) != 0 && (b & bit_AVX512VL) != 0;
  return f;
}

#else

struct Features {
  bool avx2 = false;
  bool avx512vl = false;
  bool pclmul = false;
};

Features read_features() { return {}; }

#endif

const Features& features() {
  static const Features f = read_features();
  return f;
}

}  // namespace

bool cpu_runs_avx2() { return features().avx2; }
bool cpu_runs_avx512vl() { return features().avx512vl; }
bool cpu_runs_pclmul() { return features().pclmul; }

}  // namespace internal
}  // namespace vorel
