// The meta layer: which path a pattern and a search take
// (meta/strategy.cpp) and the search driver that runs the engines
// (meta/search.cpp).  It may use every module.
//
// Tested by tests/strategy_test.cpp and tests/search_test.cpp.

#ifndef POSRE_META_META_H
#define POSRE_META_META_H 1

#include <stddef.h>

#include "regex.h"

namespace posre {

struct re_dfa_t;

// --- meta/strategy.cpp: which search path a pattern and a call take.
reg_errcode_t strategy_choose(const regex_t *preg, re_dfa_t *dfa) noexcept;
// True when this call may be answered by the scan passes.
// fastmap: the map the search would skip start positions with, or null.
bool strategy_use_scan(const re_dfa_t *dfa, int range, int length, int stop,
                       const char *fastmap) noexcept;

// --- meta/search.cpp: the search driver.
reg_errcode_t re_search_internal(const regex_t *preg, const char *string, int length,
                                 int start, int range, int stop, size_t nmatch,
                                 regmatch_t pmatch[], int eflags) noexcept;

}  // namespace posre

#endif  // POSRE_META_META_H
