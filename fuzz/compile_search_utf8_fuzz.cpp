// libFuzzer target: the harness of fuzz_common.h in the "C.UTF-8" locale,
// so that patterns and subjects go through the multibyte paths (wide
// character views, multibyte bracket sets, start positions that must lie
// on character boundaries, invalid UTF-8 in either).  Crashes are kept in
// fuzz/crashers/ by scripts/fuzz.sh and replayed by
// tests/fuzz_regression_test.cpp in both locales.  Cost per input as for
// compile_search_fuzz; it cannot tell whether a match is correct, only
// that the interfaces agree and stay within their bounds.

#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    fprintf(stderr, "the C.UTF-8 locale is not available\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  posre_fuzz::run_or_abort(data, size);
  return 0;
}
