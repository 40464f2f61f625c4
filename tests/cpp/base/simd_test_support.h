// Helpers for the tests of the AVX2 and AVX-512 forms of the hot loops.
#pragma once

#include <string>

#include "base/cpu_features.h"

namespace vorel::testing_support {

// Why a test of a form that needs `instruction_set` cannot run it here, for
// GTEST_SKIP: the build left the form out, or this processor lacks the set.
inline std::string form_missing(const std::string& instruction_set) {
#ifdef VOREL_SIMD_FORMS
  return "this processor does not run " + instruction_set;
#else
  return "the " + instruction_set + " form is not in this build (portable forms only)";
#endif
}

}  // namespace vorel::testing_support
