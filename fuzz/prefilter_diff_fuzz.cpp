// libFuzzer target: the default search against the reference search in
// the "C" locale, on patterns led by literals and on general patterns,
// some searched under tiny DFA cache budgets (prefilter_diff_common.h
// describes the input layout and the calls compared).  Any difference
// aborts, so libFuzzer keeps the input; scripts/fuzz.sh stores it in
// fuzz/crashers/.  Single-byte case folding is covered here: under
// REG_ICASE the literal prefilter compares folded bytes only in single-byte
// locales.  Cost per input: four compiles and about a hundred searches of
// at most a few hundred bytes.

#include <locale.h>
#include <stddef.h>
#include <stdint.h>

#include "prefilter_diff_common.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setlocale(LC_ALL, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  posre_prefilter::run_or_abort(data, size);
  return 0;
}
