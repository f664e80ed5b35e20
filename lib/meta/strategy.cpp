// The strategy layer: how a compiled pattern is searched, and which path
// each search takes.  Every path gives identical results; only speed
// differs.  The engines:
//
//   scan        the forward and reverse passes of scan/scan.cpp, linear in
//               the subject: one forward walk finds the end of the
//               leftmost-longest match, one reverse walk its start.  The
//               prefilter (prefilter/prefilter.cpp), when the pattern has
//               one, proposes where the forward walk resumes whenever only
//               the newest start is alive.  The scan reports a match, no
//               match, or that it gave up (with the reason, and a position
//               before which no match starts); it never decides what later
//               searches do.
//   per-start   the driver of meta/search.cpp: every candidate start in
//               turn (candidates from the prefilter or the fastmap), the
//               DFA from each, the state log, pruning and registers.  It
//               also reads the registers of a match the scan found, by
//               one run from the known start to the known end.
//
// Decision table (compile: strategy_choose; search: strategy_path):
//
//   request                                          path
//   ------------------------------------------------ -------------------------
//   back-references, or a multi-byte locale other    per-start (the compiler
//     than UTF-8, or REG_ICASE under UTF-8 folding     builds no scan program)
//     ASCII beyond ASCII, or pattern bytes that are
//     not UTF-8
//   backward range (range < 0) without a             the scan's backward walk
//     translation table, with the compiled fastmap     (scan_search_backward):
//     or none                                          the rightmost start,
//                                                      then a forward search
//                                                      of that start alone
//                                                      for the registers;
//                                                      per-start if it gives up
//   other backward ranges (translation tables, an    per-start, candidates
//     edited fastmap)                                  from the right
//   stop < length (re_search_2 / re_match_2 with an  the scan up to the stop
//     earlier stop), forward                           (the text after it
//                                                      gives the context
//                                                      there); per-start for
//                                                      the starts after it,
//                                                      which match only empty
//   stop < length, backward                          per-start
//   fastmap edited by the caller (the per-start      per-start
//     search tries only the starts it admits; the
//     scan tries every start)
//   pattern switched to the reference search (tests) per-start
//   REG_ICASE under UTF-8 in a search locale that    per-start
//     folds ASCII otherwise than the compile's
//   the cache is still skipping scans (below)        per-start, counted down
//   a list of words whose scan states would not     the word-list automaton
//     fit the budget (no translation table)            (wordlist/wordlist.cpp);
//                                                      the scan if it gives up
//   anything else                                    scan
//
//   scan outcome                      then
//   --------------------------------- ----------------------------------------
//   match, no registers beyond [0]    answered from the scan
//   match, registers wanted           per-start run from the scan's start to
//                                     its end for the registers; if that run
//                                     disagrees with the scan: abort in test
//                                     builds, else restart per-start from the
//                                     search's start (counted: `restarts`)
//   no match                          answered
//   gave up (thrash, UTF-8 text whose per-start from the scan's `low`
//     characters depend on bytes
//     the scan does not read)
//                                     (counted: `handovers`)
//
// Thresholds.  The budget is the pattern's; the counts are kept per DFA
// cache (about one per thread that searches the pattern at a time) in the
// cache's meta slot, SUB_CACHE_META, which a clear keeps and which goes
// when the cache is freed:
//
//   kScanGiveUpBudget       1 MiB   a scan that thrashes gives up at this
//                                   budget or above, else goes on uncached
//   kSkipAfterCacheClears   64      searches sent straight to per-start after
//                                   a scan that cleared its cache and gave up
//   kGiveUpScoreToSkip      8       score at which UTF-8 give-ups send the
//                                   next kSkipAfterInvalidUtf8 searches to
//                                   per-start; +2 per give-up, -1 per scan
//                                   whose forward pass ran to its end
//   kSkipAfterInvalidUtf8      16      (64 / 4)
//   kScoreAfterSkipping     4       (8 / 2) the score those searches leave
//
// The engine-internal tuning (when a scan counts as thrashing, when
// candidate jumps pay) stays with the engines, named where it is used.
//
// Cost of the choice: compile time O(nodes + byte classes x nodes) for the
// scan program; a constant per search (for a forward search that may scan,
// the comparison of its fastmap with the compiled one: 256 bytes).
//
// Tested by tests/strategy_test.cpp (every path against the reference on
// tables of patterns and generated ones, the hand-over under a large
// budget) and the prefilter fuzz targets.

#include "meta/meta.h"

#include <wctype.h>

#include "dfa/dfa.h"
#include "wordlist/wordlist.h"
#include "prefilter/prefilter.h"
#include "scan/scan.h"

namespace posre {

namespace strategy_detail {
namespace {

// A scan that thrashes (scan/scan.cpp: cleared every few bytes per state
// made) gives the search up under a budget of at least this, and goes on
// uncached below it.  A budget of 1 MiB holds thousands of scan states, so
// a scan that still thrashes there has live starts that rarely line up the
// same way twice (a long counted gap such as x.{0,200}y): a new state at
// nearly every byte, each costing the state's nodes times their closures,
// which even uncached costs far more than the per-start path, whose walk
// from each candidate start ends after the gap.  Under a smaller budget
// thrashing may only mean that the budget is small, and the uncached step
// keeps the search linear whatever the pattern.
constexpr size_t kScanGiveUpBudget = size_t(1) << 20;
// After a scan that cleared its cache and gave up (a thrashing scan always
// has), the next searches with that cache go straight to per-start: the
// same pattern over the caller's next subjects (the lines of one file,
// say) would most likely give up again, after a walk that was wasted.  A
// fixed count rather than for good, because the text may change; 64
// searches bound the scans wasted to one in 65 while it does not.
constexpr unsigned kSkipAfterCacheClears = 64;
// Under UTF-8 a scan gives up where which characters the text holds
// depends on bytes it does not read (a start in a run of bytes that are
// not valid UTF-8).  One such scan says little; the score rises by 2 with each give-up and falls by 1
// with each scan whose forward pass ran to its end, so it reaches 8 only
// when more than a third of a run of recent scans gave up: the text is
// largely not UTF-8, and the next searches go straight to per-start.  A
// quarter as many as after thrashing, since such a give-up wastes only the
// walk up to that byte; the score then restarts halfway, so that a cache
// whose text stays invalid skips again after two more give-ups.
constexpr unsigned kGiveUpScoreStep = 2;
constexpr unsigned kGiveUpScoreToSkip = 8;
constexpr unsigned kSkipAfterInvalidUtf8 = kSkipAfterCacheClears / 4;
constexpr unsigned kScoreAfterSkipping = kGiveUpScoreToSkip / 2;
// Bytes a cache's scans read before a case-folded UTF-8 literal's
// prefilter is completed: learning the locale's folding costs about as
// much as scanning 1.5 MiB, so searches that read less never pay it, and
// the cost stays below what they have already spent.  A search whose range
// holds that many bytes learns it at once: without a match it reads them
// all, and one search over a large text would otherwise run without the
// prefilter to its end (at a thirtieth of the speed).
constexpr long long kFoldFormsAfter = 2ll << 20;
// A list of words gets about one scan state per node of its trie, each a
// header and a successor per byte class: when they would not fit the
// budget, the word-list automaton answers instead (strategy_word_list).
// The header and the state table's share, roughly.
constexpr size_t kScanStateBytes = 64;

// What the meta layer remembers about one cache's recent searches: the
// cache's SUB_CACHE_META slot, made on the first search that may scan.
// Owned by the cache, so by one search at a time.  A clear of the cache
// keeps it (it holds no states).
struct meta_cache {
  unsigned searches_to_skip;  // searches still to send straight to per-start
  unsigned give_up_score;     // see kGiveUpScoreToSkip
  // A case-folded UTF-8 literal's prefilter, completed from the compiled
  // one (prefilter_fold_forms) once this cache's scans have read
  // kFoldFormsAfter bytes without it; null until then (only such
  // patterns ever make one), and kind NONE for good when it cannot be
  // used.  Owned; not charged (a clear keeps it).  folded_read counts
  // those bytes; folded_tried is set once the completion has run.
  re_prefilter *folded;
  long long folded_read;
  bool folded_tried;
  // The LC_CTYPE of the searches that folded and checked below (the
  // cache's, re_dfa_cache_t::ctype, when they ran): the forms a
  // completion learnt hold in that locale only, so a search in another
  // one forgets them (and completes the record again).
  re_ctype_identity checked_ctype;
  bool ctype_checked;
  // REG_ICASE under UTF-8: the checked locale folds ASCII as the compile's
  // did (the scan's ASCII transitions assume it); otherwise its searches
  // go per-start.
  bool ascii_folds_as_compiled;
};

// Whether the search's locale folds every ASCII byte as the byte model
// (the compile's) does, within ASCII.
bool ascii_folds_as(const re_byte_model *bytes) noexcept {
  for (int b = 0; b < 0x80; ++b) {
    const wint_t up = towupper(static_cast<wint_t>(b));
    if (up >= 0x80 || static_cast<int>(up) != bytes->fold[b]) return false;
  }
  return true;
}

void meta_cache_drop(re_dfa_cache_t *) noexcept {}

void meta_cache_release(re_dfa_cache_t *cache) noexcept {
  meta_cache *mc = static_cast<meta_cache *>(cache->sub[SUB_CACHE_META].data);
  if (mc != nullptr && mc->folded != nullptr) {
    prefilter_release(mc->folded);
    re_free(mc->folded);
  }
  re_free(mc);
  cache->sub[SUB_CACHE_META].data = nullptr;
}

meta_cache *meta_cache_of(const re_dfa_cache_t *cache) noexcept {
  return static_cast<meta_cache *>(cache->sub[SUB_CACHE_META].data);
}

meta_cache *meta_cache_get(re_dfa_cache_t *cache) noexcept {
  if (meta_cache *made = meta_cache_of(cache)) return made;
  meta_cache *mc = re_calloc<meta_cache>(1);
  if (mc == nullptr) return nullptr;
  cache->sub[SUB_CACHE_META] = re_sub_cache{mc, meta_cache_drop, meta_cache_release};
  return mc;
}

// True when the scan passes may answer this request at all (the first
// part of the decision table).
bool scan_may_answer(const search_request &req) noexcept {
  const re_dfa_t *dfa = dfa_of(req.preg);
  return dfa->strategy == re_dfa_t::SCAN && !reference_search_of(dfa) && req.range >= 0 &&
         req.start <= req.stop &&
         (req.fastmap == nullptr || scan_fastmap_same(&dfa->scan, req.fastmap));
}

// True when a backward search can take the scan's backward walk: no
// translation table, and the starts the reference would try (the compiled
// fastmap, or none).
bool backward_scan_may_answer(const search_request &req) noexcept {
  const re_dfa_t *dfa = dfa_of(req.preg);
  return dfa->strategy == re_dfa_t::SCAN && !reference_search_of(dfa) && req.range < 0 &&
         req.stop >= req.length && req.translate == nullptr &&
         (req.fastmap == nullptr || scan_fastmap_same(&dfa->scan, req.fastmap));
}

void count(re_dfa_cache_t *cache, unsigned long re_cache_pool::*counter) noexcept {
  if (cache->pool != nullptr) __atomic_add_fetch(&(cache->pool->*counter), 1, __ATOMIC_RELAXED);
}

}  // namespace
}  // namespace strategy_detail

reg_errcode_t strategy_choose(const regex_t *preg, re_dfa_t *dfa) noexcept {
  dfa->strategy = re_dfa_t::PER_START;
  reg_errcode_t err = scan_program_build(preg, dfa);
  if (err != REG_NOERROR) return err;
  if (!dfa->scan.usable) return REG_NOERROR;
  dfa->strategy = re_dfa_t::SCAN;
  err = word_list_build(preg, dfa);
  if (err != REG_NOERROR) return err;
  // The fastmap as re_compile_fastmap makes it, from the same states.
  regex_t view = *preg;
  const re_dfastate_t *inits[] = {dfa->init_state, dfa->init_state_word, dfa->init_state_nl,
                                  dfa->init_state_begbuf};
  char fastmap[256];
  memset(fastmap, 0, sizeof fastmap);
  for (int i = 0; i < 4; ++i)
    if (i == 0 || inits[i] != inits[0]) re_compile_fastmap_iter(&view, inits[i], fastmap);
  scan_fastmap_set(&dfa->scan, fastmap);
  return REG_NOERROR;
}

reg_errcode_t strategy_path(const search_request &req, re_dfa_cache_t *cache,
                            search_path *path, const re_prefilter **folded) noexcept {
  using namespace strategy_detail;
  *path = search_path::PER_START;
  *folded = nullptr;
  const re_dfa_t *dfa = dfa_of(req.preg);
  if (dfa->strategy != re_dfa_t::SCAN || reference_search_of(dfa)) return REG_NOERROR;
  meta_cache *mc = meta_cache_get(cache);
  if (mc == nullptr) return REG_ESPACE;
  if (dfa->scan.utf8 && (!mc->ctype_checked || !same_ctype(mc->checked_ctype, cache->ctype))) {
    // A locale this cache has not searched in (cache_checkout cleared its
    // states): what it learnt about folding goes too.
    if (mc->folded != nullptr) prefilter_release(mc->folded);
    re_free(mc->folded);
    mc->folded = nullptr;
    mc->folded_tried = false;
    mc->checked_ctype = cache->ctype;
    mc->ctype_checked = true;
    mc->ascii_folds_as_compiled =
        (req.preg->syntax & RE_IGNORE_CASE) == 0 || ascii_folds_as(&dfa->bytes);
  }
  if (dfa->scan.utf8 && !mc->ascii_folds_as_compiled) return REG_NOERROR;
  if (!scan_may_answer(req)) return REG_NOERROR;
  // The character literal's prefilter serves both paths; it proposes
  // starts only where the compiled fastmap would (scan_may_answer compared
  // them).  The compiler completed it, or under REG_ICASE this cache does.
  if (dfa->prefilter.kind == re_prefilter::CHARS && req.translate == nullptr) {
    if (dfa->prefilter.nscan > 0) {
      *folded = &dfa->prefilter;
    } else {
      if (!mc->folded_tried &&
          (mc->folded_read >= kFoldFormsAfter || req.range >= kFoldFormsAfter ||
           eager_fold_forms_of(dfa))) {
        mc->folded = re_calloc<re_prefilter>(1);
        if (mc->folded == nullptr) return REG_ESPACE;
        mc->folded_tried = true;
        prefilter_fold_forms(&dfa->prefilter, mc->folded);
      }
      if (mc->folded != nullptr && mc->folded->kind == re_prefilter::CHARS) *folded = mc->folded;
    }
  }
  if (mc->searches_to_skip > 0) {
    --mc->searches_to_skip;
    return REG_NOERROR;
  }
  *path = search_path::SCAN;
  return REG_NOERROR;
}

bool strategy_word_list(const search_request &req) noexcept {
  const re_dfa_t *dfa = dfa_of(req.preg);
  if (dfa->word_list == nullptr || req.translate != nullptr) return false;
  const size_t state = strategy_detail::kScanStateBytes +
                       sizeof(void *) * static_cast<size_t>(dfa->scan.nclasses);
  const size_t budget = __atomic_load_n(&dfa->caches.budget, __ATOMIC_RELAXED);
  return word_list_nodes(dfa->word_list) > budget / state;
}

size_t strategy_scan_give_up_budget() noexcept { return strategy_detail::kScanGiveUpBudget; }

bool strategy_backward_scan(const search_request &req, const re_dfa_cache_t *cache) noexcept {
  using namespace strategy_detail;
  if (!backward_scan_may_answer(req)) return false;
  const meta_cache *mc = meta_cache_of(cache);  // made by strategy_path
  return mc != nullptr && (!dfa_of(req.preg)->scan.utf8 || mc->ascii_folds_as_compiled);
}

void strategy_after_scan(const search_request &req, re_dfa_cache_t *cache,
                         const scan_outcome &outcome) noexcept {
  using namespace strategy_detail;
  meta_cache *mc = meta_cache_of(cache);  // made by strategy_path
  if (outcome.forward_complete && mc->give_up_score > 0) --mc->give_up_score;
  const re_dfa_t *dfa = dfa_of(req.preg);
  if (dfa->prefilter.kind == re_prefilter::CHARS && dfa->prefilter.nscan == 0 &&
      !mc->folded_tried && req.translate == nullptr) {
    const int reached = outcome.result == scan_outcome::MATCH      ? outcome.match_end
                        : outcome.result == scan_outcome::NO_MATCH ? req.start + req.range
                                                                   : outcome.low;
    if (reached > req.start) mc->folded_read += reached - req.start;
  }
  if (outcome.result != scan_outcome::GAVE_UP) return;
  count(cache, &re_cache_pool::handovers);
  if (outcome.clears > 0) {
    mc->searches_to_skip = kSkipAfterCacheClears;
  } else if (dfa->scan.utf8 &&
             (mc->give_up_score += kGiveUpScoreStep) >= kGiveUpScoreToSkip) {
    mc->searches_to_skip = kSkipAfterInvalidUtf8;
    mc->give_up_score = kScoreAfterSkipping;
  }
}

void strategy_note_restart(re_dfa_cache_t *cache) noexcept {
  strategy_detail::count(cache, &re_cache_pool::restarts);
}

}  // namespace posre
