// The strategy layer: how a compiled pattern is searched, and which path
// one call takes.  The paths give identical results:
//
//   scan        the forward and reverse passes of scan/scan.cpp, linear in
//               the subject: one forward walk finds the end of the
//               leftmost-longest match, one reverse walk its start.  The
//               prefilter (prefilter/prefilter.cpp), when the pattern has one,
//               proposes where the forward walk resumes whenever only the
//               newest start is alive.  Registers, when asked for, are
//               then read by the per-start machinery run once, from the
//               known start to the known end.
//   per-start   the driver of meta/search.cpp: every candidate start in
//               turn (candidates from the prefilter or the fastmap), the
//               DFA from each, the state log, pruning and registers.
//
// The compiler picks scan for every pattern the scan passes can run: no
// back-references (their groups are not regular), in a single-byte locale
// or under UTF-8 (where, unless REG_ICASE would fold ASCII beyond ASCII,
// the passes read ASCII and hand the search back to per-start at the
// first byte above 0x7f they need).  A search then takes scan when
//   - the range runs forwards (a backward range wants the rightmost start,
//     which one forward walk cannot give),
//   - nothing may be matched short of the subject's end (`stop` is the
//     length; re_search_2 and re_match_2 with an earlier stop go per
//     start),
//   - the fastmap the search would use is the one re_compile_fastmap
//     makes (a caller may edit it; the per-start search then tries only
//     the starts the edited map admits, and the scan passes, which try
//     every start, could find other matches),
//   - the pattern is not switched to the reference path (tests).
// Everything else is per-start: back-references, backward ranges, an
// early stop, multi-byte encodings other than UTF-8.  A scan may also hand
// its search over to per-start, from the last position before which it
// knows no match starts: under UTF-8 at a non-ASCII byte it needs, and
// when its states thrash under a large cache budget.  A cache whose scans
// keep handing over sends its next searches straight to per-start for a
// while (scan/scan.cpp).  If the machinery run for the registers ever
// disagreed with the scan, the search would start again per-start from
// its beginning.
//
// Cost of the choice: compile time O(nodes + byte classes x nodes) for the
// scan program; a constant per search.
//
// Tested by tests/strategy_test.cpp (every path against the reference on
// tables of patterns and generated ones) and the prefilter fuzz targets.

#include "meta/meta.h"

#include "dfa/dfa.h"
#include "prefilter/prefilter.h"
#include "scan/scan.h"

namespace posre {

reg_errcode_t strategy_choose(const regex_t *preg, re_dfa_t *dfa) noexcept {
  dfa->strategy = re_dfa_t::PER_START;
  reg_errcode_t err = scan_program_build(preg, dfa);
  if (err != REG_NOERROR) return err;
  if (!dfa->scan.usable) return REG_NOERROR;
  dfa->strategy = re_dfa_t::SCAN;
  // The fastmap as re_compile_fastmap makes it, from the same states.
  regex_t view = *preg;
  const re_dfastate_t *inits[] = {dfa->init_state, dfa->init_state_word, dfa->init_state_nl,
                                  dfa->init_state_begbuf};
  memset(dfa->scan.fastmap, 0, sizeof dfa->scan.fastmap);
  for (int i = 0; i < 4; ++i)
    if (i == 0 || inits[i] != inits[0]) re_compile_fastmap_iter(&view, inits[i], dfa->scan.fastmap);
  return REG_NOERROR;
}

bool strategy_use_scan(const re_dfa_t *dfa, int range, int length, int stop,
                       const char *fastmap) noexcept {
  return dfa->strategy == re_dfa_t::SCAN && !dfa->reference_search && range >= 0 &&
         stop >= length &&
         (fastmap == nullptr || memcmp(fastmap, dfa->scan.fastmap, sizeof dfa->scan.fastmap) == 0);
}

}  // namespace posre
