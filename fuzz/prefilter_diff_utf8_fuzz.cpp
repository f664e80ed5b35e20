// libFuzzer target: the default search against the reference search in
// the "C.UTF-8" locale (prefilter_diff_common.h describes the input layout
// and the calls compared).  Here the prefilter scans raw bytes of a
// multi-byte subject: candidates may fall inside a character or in invalid
// UTF-8, and the search must skip them exactly as the per-position search
// does; general patterns put `.`, negated brackets and word boundaries
// next to multi-byte characters and broken sequences.  Under REG_ICASE
// the case-folded character literal's prefilter (ASCII letters, and
// letters above 0x7f whose forms the search learns: Cyrillic, sigma, u
// and sharp s, mu) is completed from the first search; with a
// translation table the prefilter stays off, and those patterns must
// agree all the same.  Cost per input as for prefilter_diff_fuzz.

#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "prefilter_diff_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (setlocale(LC_ALL, "C.UTF-8") == nullptr) {
    fprintf(stderr, "the C.UTF-8 locale is not available\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  posre_prefilter::run_or_abort(data, size);
  return 0;
}
