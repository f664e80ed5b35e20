// The search entry points: regexec, re_search, re_match, re_search_2,
// re_match_2 and re_set_registers.  They translate their arguments and
// results around the one search driver (meta/search.cpp): REG_STARTEND
// subjects, the pattern-buffer fields (not_bol, not_eol, no_sub,
// regs_allocated), joined subjects for the two-string forms, and the
// caller's registers, allocated and grown as regs_allocated says.
//
// A search that cannot finish (memory runs out, the work budget of
// back-references or of the register walk is spent, the subject is too
// long for int offsets) is refused: REG_ESPACE from regexec, -2 from the
// pattern-buffer searches, never "no match".
//
// Limits: offsets are int; the search of a regexec subject longer than
// INT_MAX bytes is refused, and two strings whose joined length exceeds it
// fail.
//
// Tested by tests/search_test.cpp (behaviour of every entry point) and
// tests/search_alloc_test.cpp (allocation failures during searches).

#include "api/api.h"

#include <assert.h>
#include <limits.h>
#include <string.h>

#include "core/alloc.h"
#include "meta/meta.h"

namespace posre {

// ---------------------------------------------------------------------------
// Pattern-buffer search entry points.
// ---------------------------------------------------------------------------

// Copies the sub-matches into the caller's registers, managing their arrays
// as `regs_allocated` says.  Returns the new regs_allocated value; REGS_NONE
// (0) after an allocation failure, when the arrays have been released and
// the record emptied.
unsigned int re_copy_regs(re_registers *regs, const regmatch_t *pmatch, size_t nregs,
                          unsigned int regs_allocated) noexcept {
  unsigned int rval = REGS_GROWABLE;
  const size_t need_regs = nregs + 1;
  if (need_regs > UINT_MAX) return REGS_NONE;

  if (regs_allocated == REGS_NONE) {
    regs->start = re_malloc<regoff_t>(need_regs);
    regs->end = regs->start ? re_malloc<regoff_t>(need_regs) : nullptr;
    if (regs->start == nullptr || regs->end == nullptr) {
      re_free(regs->start);
      re_free(regs->end);
      regs->start = regs->end = nullptr;
      regs->num_regs = 0;
      return REGS_NONE;
    }
    regs->num_regs = static_cast<unsigned int>(need_regs);
  } else if (regs_allocated == REGS_GROWABLE) {
    if (need_regs > regs->num_regs) {
      regoff_t *new_start = re_realloc<regoff_t>(regs->start, need_regs);
      if (new_start != nullptr) regs->start = new_start;
      regoff_t *new_end = new_start ? re_realloc<regoff_t>(regs->end, need_regs) : nullptr;
      if (new_end != nullptr) regs->end = new_end;
      if (new_start == nullptr || new_end == nullptr) {
        // The arrays must not be used any more; release both.
        re_free(regs->start);
        re_free(regs->end);
        regs->start = regs->end = nullptr;
        regs->num_regs = 0;
        return REGS_NONE;
      }
      regs->num_regs = static_cast<unsigned int>(need_regs);
    }
  } else {
    assert(regs_allocated == REGS_CALLER_FIXED);
    assert(regs->num_regs >= nregs);
    rval = REGS_CALLER_FIXED;
  }

  size_t i;
  for (i = 0; i < nregs; ++i) {
    regs->start[i] = pmatch[i].rm_so;
    regs->end[i] = pmatch[i].rm_eo;
  }
  for (; i < regs->num_regs; ++i) regs->start[i] = regs->end[i] = -1;
  return rval;
}

// The common part of the pattern-buffer searches.  Returns the match start
// (or its length with ret_len), -1 without a match, -2 when the search is
// refused (memory ran out, or its work budget was spent) or the result
// arrays cannot be allocated.
int re_search_stub(regex_t *bufp, const char *string, int length, int start, int range,
                   int stop, re_registers *regs, int ret_len) noexcept {
  if (length < 0 || start < 0 || start > length) return -1;
  // Matching never reads beyond the subject, whatever stop says.
  if (stop > length) stop = length;
  if (stop < 0) stop = 0;

  long long last_start = static_cast<long long>(start) + range;
  if (last_start > length)
    range = length - start;
  else if (last_start < 0)
    range = -start;

  const int eflags = (bufp->not_bol ? REG_NOTBOL : 0) | (bufp->not_eol ? REG_NOTEOL : 0);

  if (range > 0 && bufp->fastmap != nullptr && !bufp->fastmap_accurate)
    posre_re_compile_fastmap(bufp);

  if (bufp->no_sub) regs = nullptr;

  size_t nregs;
  if (regs == nullptr) {
    nregs = 1;
  } else if (bufp->regs_allocated == REGS_CALLER_FIXED) {
    if (regs->num_regs >= bufp->re_nsub + 1) {
      nregs = bufp->re_nsub + 1;
    } else if (regs->num_regs > 0) {
      nregs = regs->num_regs;
    } else {
      nregs = 1;
      regs = nullptr;
    }
  } else {
    nregs = bufp->re_nsub + 1;
  }

  // A few registers live on the stack: a search without registers, or
  // with a handful, allocates nothing here.
  regmatch_t small[8];
  regmatch_t *pmatch = nregs <= 8 ? small : re_malloc<regmatch_t>(nregs);
  if (pmatch == nullptr) return -2;

  reg_errcode_t result =
      re_search_internal(bufp, string, length, start, range, stop, nregs, pmatch, eflags,
                         regs == nullptr && !ret_len);

  int rval = 0;
  if (result == REG_NOMATCH) {
    rval = -1;
  } else if (result != REG_NOERROR) {
    rval = -2;
  } else if (regs != nullptr) {
    const unsigned int allocated = re_copy_regs(regs, pmatch, nregs, bufp->regs_allocated) & 3u;
    // Written only when it changes, so that searches with caller-fixed
    // registers never write the shared buffer.
    if (bufp->regs_allocated != allocated) bufp->regs_allocated = allocated;
    if (allocated == REGS_NONE) rval = -2;
  }

  if (rval == 0) {
    if (ret_len) {
      assert(pmatch[0].rm_so == start);
      rval = pmatch[0].rm_eo - start;
    } else {
      rval = pmatch[0].rm_so;
    }
  }
  if (pmatch != small) re_free(pmatch);
  return rval;
}

// Joins the two strings when both are non-empty and searches the result.
int re_search_2_stub(regex_t *bufp, const char *string1, int length1, const char *string2,
                     int length2, int start, int range, re_registers *regs, int stop,
                     int ret_len) noexcept {
  if (length1 < 0 || length2 < 0 || stop < 0) return -2;
  // The joined subject must be addressable with int offsets.
  if (static_cast<long long>(length1) + length2 > INT_MAX) return -2;
  const int len = length1 + length2;

  const char *str;
  char *joined = nullptr;
  if (length2 <= 0) {
    str = string1;
  } else if (length1 <= 0) {
    str = string2;
  } else {
    joined = re_malloc<char>(len);
    if (joined == nullptr) return -2;
    memcpy(joined, string1, length1);
    memcpy(joined + length1, string2, length2);
    str = joined;
  }
  int rval = re_search_stub(bufp, str, len, start, range, stop, regs, ret_len);
  re_free(joined);
  return rval;
}

}  // namespace posre

// ---------------------------------------------------------------------------
// Public entry points.
// ---------------------------------------------------------------------------

// With REG_STARTEND the subject is the bytes [pmatch[0].rm_so,
// pmatch[0].rm_eo) of string, NUL bytes included, and no strlen is taken:
// it is searched as a string of its own (so ^ matches at rm_so unless
// REG_NOTBOL, and nothing before rm_so or from rm_eo on is read), and the
// offsets reported are relative to string.
extern "C" int posre_regexec(const regex_t *preg, const char *string, size_t nmatch,
                             regmatch_t pmatch[], int eflags) {
  regoff_t base = 0;
  size_t length;
  if (eflags & REG_STARTEND) {
    if (pmatch == nullptr || pmatch[0].rm_so < 0 || pmatch[0].rm_eo < pmatch[0].rm_so)
      return REG_NOMATCH;
    base = pmatch[0].rm_so;
    length = static_cast<size_t>(pmatch[0].rm_eo - pmatch[0].rm_so);
    string += base;
  } else {
    length = strlen(string);
  }
  // Offsets are 32-bit: a longer subject cannot be reported, so its search
  // is refused.
  if (length > static_cast<size_t>(INT_MAX)) return REG_ESPACE;
  const int len = static_cast<int>(length);
  if (preg->no_sub) nmatch = 0;
  reg_errcode_t err = posre::re_search_internal(preg, string, len, 0, len, len, nmatch,
                                                nmatch ? pmatch : nullptr, eflags & ~REG_STARTEND,
                                                false);
  // A refused search (memory, work budget) is not a "no match".
  if (err != REG_NOERROR) return err == REG_NOMATCH ? REG_NOMATCH : REG_ESPACE;
  if (base != 0) {
    for (size_t i = 0; i < nmatch; ++i) {
      if (pmatch[i].rm_so == -1) continue;
      pmatch[i].rm_so += base;
      pmatch[i].rm_eo += base;
    }
  }
  return 0;
}

extern "C" int posre_re_search(struct re_pattern_buffer *bufp, const char *string,
                               int length, int start, int range, struct re_registers *regs) {
  return posre::re_search_stub(bufp, string, length, start, range, length, regs, 0);
}

extern "C" int posre_re_match(struct re_pattern_buffer *bufp, const char *string,
                              int length, int start, struct re_registers *regs) {
  return posre::re_search_stub(bufp, string, length, start, 0, length, regs, 1);
}

extern "C" int posre_re_search_2(struct re_pattern_buffer *bufp, const char *string1,
                                 int length1, const char *string2, int length2, int start,
                                 int range, struct re_registers *regs, int stop) {
  return posre::re_search_2_stub(bufp, string1, length1, string2, length2, start, range, regs,
                                 stop, 0);
}

extern "C" int posre_re_match_2(struct re_pattern_buffer *bufp, const char *string1,
                                int length1, const char *string2, int length2, int start,
                                struct re_registers *regs, int stop) {
  return posre::re_search_2_stub(bufp, string1, length1, string2, length2, start, 0, regs,
                                 stop, 1);
}

extern "C" void posre_re_set_registers(struct re_pattern_buffer *bufp,
                                       struct re_registers *regs, unsigned num_regs,
                                       regoff_t *starts, regoff_t *ends) {
  if (num_regs) {
    bufp->regs_allocated = REGS_GROWABLE;
    regs->num_regs = num_regs;
    regs->start = starts;
    regs->end = ends;
  } else {
    bufp->regs_allocated = REGS_NONE;
    regs->num_regs = 0;
    regs->start = regs->end = nullptr;
  }
}
