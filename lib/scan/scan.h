// The linear scan passes (scan/scan.cpp): an engine that finds the
// leftmost-longest match without restarting per start.  It depends on
// core, nfa, input, dfa (the cache it keeps its states in, through a
// sub-cache slot) and prefilter, never on the per-start engine.
//
// Tested by tests/strategy_test.cpp and tests/prefilter_test.cpp.

#ifndef POSRE_SCAN_SCAN_H
#define POSRE_SCAN_SCAN_H 1

#include "prefilter/prefilter.h"
#include "regex.h"
#include "scan/program.h"

namespace posre {

struct re_dfa_t;
struct re_dfa_cache_t;

reg_errcode_t scan_program_build(const regex_t *preg, re_dfa_t *dfa) noexcept;
void scan_program_free(re_dfa_t *dfa) noexcept;
// What one scan search is asked and what it finds.
struct scan_request {
  const unsigned char *subject;
  int length;      // the subject ends here; nothing beyond is read
  int start;       // first start position allowed
  int last_start;  // last start position allowed (>= start)
  int eflags;
  bool first_only;  // any match will do: stop at the first end found
  // Candidate starts: where the prefilter (if any) and the fastmap admit
  // one.  A null fastmap: every position is a candidate.  The fastmap is
  // indexed by subject bytes (no translation table).
  const re_prefilter *prefilter;
  const char *fastmap;
};
// The leftmost-longest match [*match_start, *match_end) among starts in
// [start, last_start]: REG_NOERROR, or REG_NOMATCH, or REG_ESPACE.  With
// first_only, *match_start is not computed (-1) and *match_end is the end
// of some match.  The passes may give up (under UTF-8 where they would
// need a character above 0x7f; where their states do not pay): *gave_up
// is then set, with REG_NOMATCH, and *match_start is a position before
// which no match starts (start at least), or -1 when the cache sent the
// search on without looking; the caller searches another way.
reg_errcode_t scan_search(const regex_t *preg, re_dfa_cache_t *cache, const scan_request *req,
                          int *match_start, int *match_end, bool *gave_up) noexcept;

}  // namespace posre

#endif  // POSRE_SCAN_SCAN_H
