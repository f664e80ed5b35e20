// The one way the tests hold and print match spans.
//
// Spans is the whole match followed by the groups, as (start, end) byte
// offsets; (-1, -1) is a group that took no part.  An empty Spans means no
// match.  ShowSpans prints "(0,3)(?,?)(1,2)" (unset offsets as "?", the
// notation of the conformance data) or "no match".

#ifndef POSRE_TESTS_SUPPORT_SPANS_H
#define POSRE_TESTS_SUPPORT_SPANS_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

#include "regex.h"

namespace posre_test {

using Spans = std::vector<std::pair<int, int>>;

std::string ShowSpans(const Spans &spans);
std::string ShowSpans(const regmatch_t *m, size_t n);

Spans SpansOf(const regmatch_t *m, size_t n);
// The first n entries of pattern-buffer registers (fewer when it holds fewer).
Spans SpansOf(const re_registers &regs, size_t n);

}  // namespace posre_test

#endif  // POSRE_TESTS_SUPPORT_SPANS_H
