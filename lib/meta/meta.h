// The meta layer: which path a pattern and a search take
// (meta/strategy.cpp, with the decision table) and the search driver that
// runs the engines (meta/search.cpp).  It may use every module.  The
// engines say what they can do and what they found; every choice of
// engine, and what a search remembers for the searches after it, is made
// here.
//
// Tested by tests/strategy_test.cpp and tests/search_test.cpp.

#ifndef POSRE_META_META_H
#define POSRE_META_META_H 1

#include <stddef.h>

#include "regex.h"

namespace posre {

struct re_dfa_t;
struct re_dfa_cache_t;
struct re_prefilter;
struct scan_outcome;

// One search, normalised once by the driver from the entry points'
// arguments: positions clamped to the subject, the fastmap the search
// skips starts with, and what the caller wants back.  Read-only after.
struct search_request {
  const regex_t *preg;
  const char *string;
  const unsigned char *subject;  // the same bytes, unsigned
  int length;                    // >= 0
  // Start positions tried: start, start + 1, ..., start + range (range >= 0)
  // or start, start - 1, ..., start + range (range < 0), all within
  // [0, length].
  int start;
  int range;
  int stop;  // no position beyond it is matched; <= length
  int eflags;
  const unsigned char *translate;  // the pattern buffer's table, or null
  // The fastmap the search skips start positions with (null: every
  // position is a candidate).  A pattern-buffer caller may have edited it;
  // the strategy compares it with the compiled one only when that decides
  // the path (a 256-byte comparison it keeps out of other searches).
  const char *fastmap;
  bool newline_anchor;
  // Registers wanted: nmatch entries of pmatch; no_sub: only whether (and,
  // with nmatch >= 1, where) the whole match is; start_only (nmatch 1):
  // only where it starts.
  size_t nmatch;
  bool no_sub;
  bool start_only;
};

// --- meta/strategy.cpp: which search path a pattern and a call take.
reg_errcode_t strategy_choose(const regex_t *preg, re_dfa_t *dfa) noexcept;

// The engine a search starts with.
enum class search_path : int {
  SCAN,       // the scan passes, then the per-start machinery for registers
  PER_START,  // every candidate start in turn
};
// Decides the path of one search.  May make the meta layer's record in the
// cache (REG_ESPACE when memory runs out); a cache that has been sending
// searches straight to per-start counts this one.  *folded: the prefilter
// of a case-folded literal under UTF-8 that this cache has completed, for
// either path, or null.
reg_errcode_t strategy_path(const search_request &req, re_dfa_cache_t *cache,
                            search_path *path, const re_prefilter **folded) noexcept;
// Whether a backward search (range < 0) starts with the scan's backward
// walk (after strategy_path with the same cache).
bool strategy_backward_scan(const search_request &req, const re_dfa_cache_t *cache) noexcept;
// Whether a forward search that may scan is answered by the word-list
// automaton (wordlist/wordlist.h) instead: the pattern has one, and the
// scan's states for the list would not fit the cache budget.
bool strategy_word_list(const search_request &req) noexcept;
// The budget at or above which a thrashing scan gives up (scan_request).
size_t strategy_scan_give_up_budget() noexcept;
// Takes note of what a scan found, for the searches after it: a cache
// whose scans keep giving up sends its next searches straight to
// per-start for a while.  Counts a hand-over.
void strategy_after_scan(const search_request &req, re_dfa_cache_t *cache,
                         const scan_outcome &outcome) noexcept;
// Counts a search restarted per-start because the register run disagreed
// with the scan.
void strategy_note_restart(re_dfa_cache_t *cache) noexcept;

// --- meta/search.cpp: the search driver.  With start_only (nmatch 1)
// the caller reads only pmatch[0].rm_so: rm_eo is the end of some match
// from there, not necessarily the longest, so that the search stops once
// the start is decided.
reg_errcode_t re_search_internal(const regex_t *preg, const char *string, int length,
                                 int start, int range, int stop, size_t nmatch,
                                 regmatch_t pmatch[], int eflags, bool start_only) noexcept;

}  // namespace posre

#endif  // POSRE_META_META_H
