// libFuzzer target: every compile and search entry point of posre on one
// input, in the C locale, with the invariant checks of fuzz_common.h (the
// input layout is described there).  A violated invariant aborts, so
// libFuzzer keeps the input as a crash; scripts/fuzz.sh stores those in
// fuzz/crashers/, which tests/fuzz_regression_test.cpp replays.  Cost per
// input: two compiles and about fifteen searches of at most a few hundred
// bytes.  It checks consistency, not correctness of the match (see
// re2_diff_fuzz.cpp and the conformance tests for that).

#include <locale.h>
#include <stddef.h>
#include <stdint.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setlocale(LC_ALL, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  posre_fuzz::run_or_abort(data, size);
  return 0;
}
