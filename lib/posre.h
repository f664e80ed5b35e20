/* posre extensions to the POSIX and pattern-buffer interfaces.

   The DFA cache.  Searches build DFA states and their transition tables on
   demand and keep them for later searches of the same compiled pattern.
   They live in search-time caches that belong to the compiled pattern, so
   a search never changes what regcomp or re_compile_pattern built: one
   compiled pattern may be searched by regexec from any number of threads
   at once.  All caches of one pattern share one memory budget.  When a
   search takes them past it, the search clears its cache where it holds
   none of its states, and idle caches are freed; results never depend on
   the budget, only speed does.  A search that keeps a state log (sub-match
   registers, back-references, multi-byte characters) may exceed the budget
   by the states its own subject needs, until it moves to its next start
   position.

   These functions are declared here, not in regex.h, so that the standard
   header stays as the interfaces define it.  Plain C; compiles as C11 and
   as C++.  */

#ifndef POSRE_POSRE_H
#define POSRE_POSRE_H 1

#include <stddef.h>

#include "regex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes all DFA caches of one compiled pattern may hold together, unless
   changed with posre_set_cache_budget.  */
#define POSRE_CACHE_BUDGET_DEFAULT ((size_t) 8 << 20)

/* Sets the budget of the compiled pattern's DFA caches, in bytes.  May be
   called at any time, also while other threads search with the pattern;
   the searches follow the new budget from their next growth on.  A budget
   smaller than a few states makes searches clear their cache at nearly
   every step: correct, but slow.  Returns 0, or REG_BADPAT when PREG holds
   no compiled pattern.  */
int posre_set_cache_budget (regex_t *preg, size_t bytes);

/* What the compiled pattern's DFA caches hold.  */
struct posre_cache_stats
{
  size_t budget;          /* the budget in force */
  size_t bytes;           /* memory the caches hold now, all threads together */
  unsigned long resets;   /* caches cleared so far because of the budget */
};

/* Fills *STATS for the compiled pattern.  Returns 0, or REG_BADPAT when
   PREG holds no compiled pattern.  Safe while other threads search; the
   figures are then a recent snapshot.  */
int posre_cache_stats (const regex_t *preg, struct posre_cache_stats *stats);

#ifdef __cplusplus
}
#endif

#endif /* POSRE_POSRE_H */
