// libFuzzer target: differential comparison with RE2 on expressions chosen
// by the fuzzer.  The input's first byte picks the mode (REG_NEWLINE,
// REG_ICASE); the remaining bytes drive the generator of
// re2_diff_common.h, which builds one extended regular expression from the
// constructs both engines read alike, and up to eight subjects.  When the
// whole-match spans differ, the disagreement is shrunk, printed and the
// target aborts; scripts/fuzz.sh keeps the input in fuzz/crashers/ and
// tests/fuzz_regression_test.cpp replays it.  Built only with RE2
// (POSRE_HAVE_RE2); otherwise the target accepts every input.

#include <stddef.h>
#include <stdint.h>

#if defined(POSRE_HAVE_RE2) && POSRE_HAVE_RE2

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "re2_diff_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setlocale(LC_ALL, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  posre_re2::mode m;
  m.newline = (data[0] & 1) != 0;
  m.icase = (data[0] & 2) != 0;
  posre_re2::byte_chooser chooser(data + 1, size - 1);
  std::vector<posre_re2::finding> findings;
  posre_re2::compare_one(chooser, m, 8, &findings);
  if (!findings.empty()) {
    fprintf(stderr, "posre and RE2 disagree: %s\n",
            findings[0].describe().c_str());
    abort();
  }
  return 0;
}

#else

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }

#endif
