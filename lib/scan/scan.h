// The linear scan passes (scan/scan.cpp): an engine that finds the
// leftmost-longest match without restarting per start.  It depends on
// core, nfa, input, dfa (the cache it keeps its states in, through a
// state table and a sub-cache slot) and prefilter, never on the per-start engine.
//
// Tested by tests/strategy_test.cpp and tests/prefilter_test.cpp.

#ifndef POSRE_SCAN_SCAN_H
#define POSRE_SCAN_SCAN_H 1

#include <stddef.h>

#include "prefilter/prefilter.h"
#include "regex.h"
#include "scan/program.h"

namespace posre {

struct re_dfa_t;
struct re_dfa_cache_t;

reg_errcode_t scan_program_build(const regex_t *preg, re_dfa_t *dfa) noexcept;
void scan_program_free(re_dfa_t *dfa) noexcept;
// Records in the program which bytes `fastmap` (256 entries, as
// re_compile_fastmap makes them) admits.
void scan_fastmap_set(re_scan_program *sp, const char *fastmap) noexcept;
// Whether `fastmap` (256 entries) admits exactly the bytes recorded in the
// program: a nonzero entry admits its byte.  About 16 vector compares.
bool scan_fastmap_same(const re_scan_program *sp, const char *fastmap) noexcept;
// What one scan search is asked.
struct scan_request {
  const unsigned char *subject;
  int length;      // no match reaches beyond this position
  // The text goes on to here (>= length): the bytes in [length,
  // context_end) are read only for the context after position `length`
  // (re_search_2's stop before the end), never matched.  == length: the
  // subject ends at `length`.
  int context_end;
  int start;       // first start position allowed
  int last_start;  // last start position allowed (>= start)
  int eflags;
  bool first_only;  // any match will do: stop at the first end found
  // Only the match's start is wanted: the forward pass stops once the
  // leftmost start is decided, at some end of a match from it (not the
  // longest), and the reverse pass finds the start from there.
  bool start_only;
  // Candidate starts: where the prefilter (if any) and the fastmap admit
  // one.  A null fastmap: every position is a candidate, or every one the
  // prefilter proposes (a case-folded UTF-8 literal's prefilter needs no
  // fastmap).  The fastmap is indexed by subject bytes (no translation
  // table).
  const re_prefilter *prefilter;
  const char *fastmap;
  // When the scan's states thrash (the cache is cleared every few bytes
  // per state made), the scan gives up if the budget in force is at least
  // this many bytes, and otherwise goes on without caching (still linear).
  // The caller (meta/strategy.cpp) decides; SIZE_MAX: never give up.
  size_t give_up_budget;
};

// Why a scan gave up.
enum class scan_give_up : int {
  NONE = 0,
  THRASH,     // its states did not pay under a budget of give_up_budget or more
  NON_UTF8,   // UTF-8: the text it needed is not valid UTF-8 (or a start lies inside a character)
  OTHER,      // the reverse pass found no start (not expected)
};

// What one scan search found.
struct scan_outcome {
  enum kind : int {
    MATCH,     // [match_start, match_end) is the leftmost-longest match
    NO_MATCH,  // no match starts in [start, last_start]
    GAVE_UP,   // no answer: no match starts before `low`; see `reason`
  } result;
  // MATCH: the match; with first_only, match_start is -1 and match_end the
  // end of some match; with start_only, match_end the end of some match
  // from match_start.
  int match_start;
  int match_end;
  int low;                // GAVE_UP: no match starts before it (>= start)
  scan_give_up reason;    // GAVE_UP: why
  // What the scan measured, for the caller's bookkeeping: the forward
  // pass ran to its end without giving up, and the times the scan cleared
  // its cache because of the budget.
  bool forward_complete;
  int clears;
};

// Searches [start, last_start] for the leftmost-longest match.  Returns
// REG_NOERROR with *out filled, or REG_ESPACE when memory runs out.  The
// scan never decides what later searches do: a scan that gives up says so
// and why, and its caller searches another way.
// The backward search without a translation table (single-byte locales
// and UTF-8): the rightmost start in [req->start, req->last_start] of a match
// that ends at or before `end` (the caller bounds the ends: the subject's
// end, or the first newline a match cannot span).  *start: the start, -1
// for none, -2 when the scan gave up (its states did not pay, or under
// UTF-8 the characters the text holds there depend on bytes it does not
// read).
reg_errcode_t scan_search_backward(const regex_t *preg, re_dfa_cache_t *cache,
                                   const scan_request *req, int end, int *start) noexcept;
reg_errcode_t scan_search(const regex_t *preg, re_dfa_cache_t *cache, const scan_request *req,
                          scan_outcome *out) noexcept;

}  // namespace posre

#endif  // POSRE_SCAN_SCAN_H
