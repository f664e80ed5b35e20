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

   The work budget.  Resolving back-references, and choosing the groups
   of a match when several paths through the pattern give it, can cost
   time polynomial of high degree in the subject (nested stars around a
   referenced group over a long run of one character).  Each search of a
   pattern may spend that work up to the pattern's work budget, counted
   in units of roughly one step each: one NFA node carried by a walk from
   one subject position to the next, one cached back-reference match
   looked at, one step of the pass that removes impossible paths.  A unit
   costs a few nanoseconds; the default, 2^24 units, is some 0.05 to 0.3
   seconds of work.  On top of the budget, every search may spend 8 units
   per subject byte and NFA node, so long subjects with simple
   back-references are never cut short.  The walk that assigns the
   groups of a found match has a sixteenth of the budget, plus the same
   allowance over the match.  A search that runs out is refused, never
   answered: regexec returns REG_ESPACE and the pattern-buffer searches
   return -2, as when memory runs out.  Patterns without back-references
   rarely spend any of it.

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

/* Work units a search of one compiled pattern may spend, unless changed
   with posre_set_work_budget (see above).  */
#define POSRE_WORK_BUDGET_DEFAULT ((unsigned long long) 1 << 24)

/* Sets the compiled pattern's work budget, in units (see above); 0 leaves
   only the allowance that grows with the subject.  A budget above 2^62
   counts as 2^62 (in effect, no limit).  May be called at any time, also
   while other threads search with the pattern; searches in progress may
   follow the new budget from their next unit of work on.  Returns 0, or
   REG_BADPAT when PREG holds no compiled pattern.  */
int posre_set_work_budget (regex_t *preg, unsigned long long units);

/* Stores the compiled pattern's work budget in *UNITS.  Returns 0, or
   REG_BADPAT when PREG holds no compiled pattern.  */
int posre_work_budget (const regex_t *preg, unsigned long long *units);

/* What the compiled pattern's DFA caches hold.  */
struct posre_cache_stats
{
  size_t budget;          /* the budget in force */
  size_t bytes;           /* memory the caches hold now, all threads together */
  unsigned long resets;   /* caches cleared so far because of the budget */
  /* Searches the linear scan passes began and handed to the per-start
     search: their states kept outgrowing a budget of 1 MiB or more, or
     (under UTF-8, rarely) which characters the text held at a start
     depended on bytes before it, as at a start inside a run of bytes that
     are not valid UTF-8.  The answer is the same either way; only speed
     differs.  */
  unsigned long handovers;
  /* Searches started again on the per-start search because its run for
     the registers disagreed with the scan's match.  Expected to stay 0
     (a locale changed since the compile could cause it); the answer is
     the per-start search's.  */
  unsigned long restarts;
};

/* Fills *STATS for the compiled pattern.  Returns 0, or REG_BADPAT when
   PREG holds no compiled pattern.  Safe while other threads search; the
   figures are then a recent snapshot.  */
int posre_cache_stats (const regex_t *preg, struct posre_cache_stats *stats);

#ifdef __cplusplus
}
#endif

#endif /* POSRE_POSRE_H */
