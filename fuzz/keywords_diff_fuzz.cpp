// libFuzzer target: keyword lists of a few dozen to a few hundred
// generated words, the default search under a cache budget too small for
// their lazy-DFA states against the reference search, in the C locale and
// in C.UTF-8 (keywords_diff_common.h describes the input and the calls).
// Any difference aborts, so libFuzzer keeps the input.  Cost per input:
// four compiles of a list of some hundreds of nodes and about a hundred
// searches of a few dozen bytes.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "keywords_diff_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string failure = posre_keywords::check_keywords_diff(data, size);
  if (!failure.empty()) {
    fprintf(stderr, "default and reference searches differ: %s\n", failure.c_str());
    abort();
  }
  return 0;
}
